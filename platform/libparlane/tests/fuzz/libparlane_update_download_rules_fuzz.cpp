// An update host's response header lines and the addresses a release download is asked for come from outside.
// Input: a host, a line break, then a text read both as a header line and as an address. A length read is the
// value's own decimal digits; an address on the host begins with one of the two schemes, the host and "/".

#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "velmora/platform/parlane/update_download_rules.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  const std::size_t cut = input.find('\n');
  const std::string_view host = cut == std::string_view::npos ? std::string_view() : input.substr(0, cut);
  const std::string_view text = cut == std::string_view::npos ? input : input.substr(cut + 1);
  using namespace velmora::platform::parlane;
  if (auto length = content_length_of(text)) {
    if (*length < 0) std::abort();
    const std::string digits = std::to_string(*length);
    if (text.find(digits.back()) == std::string_view::npos) std::abort();
  }
  if (on_update_host(text, host)) {
    if (host.empty()) std::abort();
    const std::string plain = "http://" + std::string(host) + "/";
    const std::string secure = "https://" + std::string(host) + "/";
    if (text.substr(0, plain.size()) != plain && text.substr(0, secure.size()) != secure) std::abort();
  }
  return 0;
}
