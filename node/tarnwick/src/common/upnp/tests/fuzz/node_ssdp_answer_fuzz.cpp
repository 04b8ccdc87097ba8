// Fuzz target of the SSDP answer reader and of the description URL read from its LOCATION.

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "tarnwick/upnp/igd_wire.hpp"
#include "velmora/testing_fuzz/fuzz_check.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const auto answer = tarnwick::upnp::parse_ssdp_answer(text);
  if (answer) {
    VELMORA_FUZZ_CHECK(!answer->location.empty());
    VELMORA_FUZZ_CHECK(answer->location.size() <= size);
    if (const auto target = tarnwick::upnp::parse_http_target(answer->location)) {
      VELMORA_FUZZ_CHECK(!target->path.empty() && target->path.front() == '/');
      VELMORA_FUZZ_CHECK(target->path.find_first_of("\r\n ") == std::string::npos);
      VELMORA_FUZZ_CHECK(target->port != 0);
    }
  }
  return 0;
}
