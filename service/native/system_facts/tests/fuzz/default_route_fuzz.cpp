// The parsers of the route and networksetup outputs with any bytes: a found interface is one word of the text, a
// found address is 17 characters of it in the six-group form.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "service/system_facts/system_facts.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  if (auto name = service::system_facts::default_route_interface(text)) {
    if (name->empty() || text.find(*name) == std::string_view::npos) std::abort();
  }
  if (auto mac = service::system_facts::mac_address_in(text)) {
    if (mac->size() != 17 || text.find(*mac) == std::string_view::npos) std::abort();
  }
  return 0;
}
