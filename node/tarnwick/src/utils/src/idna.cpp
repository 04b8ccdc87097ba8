// Domain to ASCII for the URL host parser.
//
// The ASCII case (no label starting with "xn--") is plain lower-casing, which the standard allows without
// running UTS #46. Anything else needs UTS #46 processing, which this build does not carry yet: such domains
// fail with the IDNA error, so they are refused rather than passed through unchecked.
#include "url_internal.hpp"

namespace tarnwick::utils::url_detail {
namespace {

bool label_starts_with_ace_prefix(std::string_view domain) {
  std::size_t start = 0;
  while (start <= domain.size()) {
    std::size_t dot = domain.find('.', start);
    std::string_view label = domain.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start);
    if (label.size() >= 4 && (label[0] | 0x20) == 'x' && (label[1] | 0x20) == 'n' && label[2] == '-' &&
        label[3] == '-') {
      return true;
    }
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  return false;
}

}  // namespace

velmora::Result<std::string, UrlParseError> domain_to_ascii(std::u32string_view domain) {
  std::string ascii;
  ascii.reserve(domain.size());
  for (char32_t c : domain) {
    if (c >= 0x80) return velmora::err(UrlParseError::IdnaError);
    char b = static_cast<char>(c);
    if (b >= 'A' && b <= 'Z') b = static_cast<char>(b - 'A' + 'a');
    ascii += b;
  }
  if (label_starts_with_ace_prefix(ascii)) return velmora::err(UrlParseError::IdnaError);
  if (ascii.empty()) return velmora::err(UrlParseError::IdnaError);
  return ascii;
}

}  // namespace tarnwick::utils::url_detail
