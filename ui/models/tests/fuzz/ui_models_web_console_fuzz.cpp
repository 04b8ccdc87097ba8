// The account server's API address as the address book's web console opens it (the server's text): nothing may
// crash, and an address let through is the text itself with an http or https scheme in front.

#include <cstdint>
#include <string>

#include "velmora/testing_fuzz/fuzz_check.hpp"
#include "velmora/ui/models/ab_page_rules.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  const auto address = velmora::ui::models::web_console_address(text);
  if (address) {
    VELMORA_FUZZ_CHECK(*address == text);
    std::string lower;
    for (char c : text.substr(0, 8)) lower.push_back(static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c));
    VELMORA_FUZZ_CHECK(lower.rfind("http://", 0) == 0 || lower.rfind("https://", 0) == 0);
  }
  return 0;
}
