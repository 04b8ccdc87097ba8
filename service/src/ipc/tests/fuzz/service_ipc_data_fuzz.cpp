// The IPC message decoder over any frame: a message it reads writes out to a text that reads back to a message
// written alike (except where a float out of range was read, see below).

#include <cstddef>
#include <cstdint>
#include <string>

#include "service/ipc/data.hpp"
#include "velmora/testing_fuzz/fuzz_check.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto message = service::ipc::read_data(velmora::testing_fuzz::text_of(data, size));
  if (!message) {
    VELMORA_FUZZ_CHECK(!message.error().message.empty());
    return 0;
  }
  const std::string written = service::ipc::write_data(*message);
  auto again = service::ipc::read_data(written);
  // The one way back that is closed by design: a 32-bit float read from a number beyond its range is infinite, and
  // the writer writes a float that is not finite as null, which no float field reads.
  if (!again) {
    VELMORA_FUZZ_CHECK(written.find("null") != std::string::npos);
    return 0;
  }
  VELMORA_FUZZ_CHECK(again->index() == message->index());
  VELMORA_FUZZ_CHECK(service::ipc::write_data(*again) == written);
  return 0;
}
