// Heartbeat JSON parts from any bytes: the decoder named by HEARTBEAT_DECODER either gives a value or one
// decode error with a message, never anything else; a second decode of the same text agrees with the first.
#include <cstddef>
#include <cstdint>
#include <string>

#include "tarnwick/web_client/heartbeat_json.hpp"
#include "velmora/testing_fuzz/fuzz_check.hpp"

namespace {

using namespace tarnwick::web_client;

std::string outcome(std::string_view text) {
  auto value = parse_json_value(text);
  if (!value) return "parse";
#if HEARTBEAT_DECODER == 1
  auto r = four_part_record_from_json(std::move(*value));
  if (!r) return "error: " + r.error().message;
  return r->SerializeAsString();
#elif HEARTBEAT_DECODER == 2
  auto r = device_os_info_from_json(std::move(*value));
  if (!r) return "error: " + r.error().message;
  return *r ? (*r)->SerializeAsString() : "none";
#else
  auto r = list_from_json(std::move(*value));
  if (!r) return "error: " + r.error().message;
  return std::to_string(r->size());
#endif
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text = velmora::testing_fuzz::text_of(data, size);
  const std::string first = outcome(text);
  VELMORA_FUZZ_CHECK(first != "error: ");
  VELMORA_FUZZ_CHECK(outcome(text) == first);
  return 0;
}
