// Fuzz target of the SOAP answer reader: a 200 answer gives its out argument or says it has none; any other status
// is an error, a UPnP one only with a readable code.

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "tarnwick/upnp/igd_wire.hpp"
#include "velmora/testing_fuzz/fuzz_check.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  for (const int status : {200, 500}) {
    const auto answer = tarnwick::upnp::read_soap_answer(status, text, "NewReservedPort");
    if (answer) {
      VELMORA_FUZZ_CHECK(status == 200 && answer->has_value());
    } else {
      VELMORA_FUZZ_CHECK(!answer.error().message().empty());
      if (answer.error().kind == tarnwick::upnp::IgdError::Kind::UpnpError) VELMORA_FUZZ_CHECK(status == 500);
    }
  }
  return 0;
}
