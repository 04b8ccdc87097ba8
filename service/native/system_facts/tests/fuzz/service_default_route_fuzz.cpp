// The parsers of the route and networksetup outputs with any bytes: a found interface is one word of the text, a
// found address is 17 characters of it in the six-group form.
#include <cstdint>
#include <string_view>

#include "service/system_facts/system_facts.hpp"
#include "velmora/testing_fuzz/fuzz_check.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text = velmora::testing_fuzz::text_of(data, size);
  if (auto name = service::system_facts::default_route_interface(text)) {
    VELMORA_FUZZ_CHECK(!name->empty() && text.find(*name) != std::string_view::npos);
  }
  if (auto mac = service::system_facts::mac_address_in(text)) {
    VELMORA_FUZZ_CHECK(mac->size() == 17 && text.find(*mac) != std::string_view::npos);
  }
  return 0;
}
