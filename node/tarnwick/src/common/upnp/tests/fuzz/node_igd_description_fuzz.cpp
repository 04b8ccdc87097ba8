// Fuzz target of the device description reader and of the control URL read against the description's place.

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "tarnwick/upnp/igd_wire.hpp"
#include "velmora/testing_fuzz/fuzz_check.hpp"

// Input that yields no service passes without further checks, since arbitrary bytes are mostly not
// a description.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const auto description = tarnwick::upnp::parse_device_description(text);
  if (description.service) {
    VELMORA_FUZZ_CHECK(!description.service->control_url.empty());
    VELMORA_FUZZ_CHECK(description.service->service_type.starts_with("urn:schemas-upnp-org:service:WAN"));
    // A fixed base lets relative control URLs resolve too.
    const tarnwick::upnp::HttpTarget base{"192.168.1.1", 5000, "/rootDesc.xml"};
    // Failing to resolve is an accepted outcome. A resolved path must hold no space, CR or LF,
    // which would break up an HTTP request line.
    if (const auto control = tarnwick::upnp::resolve_http_reference(base, description.service->control_url)) {
      VELMORA_FUZZ_CHECK(!control->path.empty());
      VELMORA_FUZZ_CHECK(control->path.find_first_of("\r\n ") == std::string::npos);
    }
  }
  return 0;
}
