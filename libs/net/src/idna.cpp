// Domain to ASCII for the URL host parser and the connectors' host normalisation.
//
// The ASCII case (no label starting with "xn--") is plain lower-casing, which the standard allows without
// running UTS #46. Anything else goes through ICU's UTS #46 processing with the URL standard's options:
// non-transitional, bidi and joiner rules checked, STD3 rules, hyphen and DNS length checks off.
#include "velmora/net/idna.hpp"

#include <unicode/uidna.h>

#include <array>
#include <memory>

#include "url_internal.hpp"
#include "velmora/base/utf8.hpp"

namespace velmora::net {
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

std::string lower_ascii(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

}  // namespace

velmora::Result<std::string, IdnaError> domain_to_ascii(std::string_view utf8_domain) {
  if (velmora::is_ascii(utf8_domain) && !label_starts_with_ace_prefix(utf8_domain)) {
    if (utf8_domain.empty()) return velmora::err(IdnaError{"empty domain"});
    return lower_ascii(utf8_domain);
  }
  UErrorCode status = U_ZERO_ERROR;
  // One converter per thread: ICU's UTS #46 object is immutable once opened but cheap to keep per thread.
  thread_local std::unique_ptr<UIDNA, void (*)(UIDNA*)> idna(
      uidna_openUTS46(UIDNA_NONTRANSITIONAL_TO_ASCII | UIDNA_CHECK_BIDI | UIDNA_CHECK_CONTEXTJ, &status), uidna_close);
  if (!idna) return velmora::err(IdnaError{u_errorName(status)});
  if (utf8_domain.size() > 1 << 20) return velmora::err(IdnaError{"domain too long"});
  std::string ascii(utf8_domain.size() * 4 + 64, '\0');
  UIDNAInfo info = UIDNA_INFO_INITIALIZER;
  status = U_ZERO_ERROR;
  int32_t length = uidna_nameToASCII_UTF8(idna.get(), utf8_domain.data(), static_cast<int32_t>(utf8_domain.size()),
                                          ascii.data(), static_cast<int32_t>(ascii.size()), &info, &status);
  if (status == U_BUFFER_OVERFLOW_ERROR) {
    ascii.assign(static_cast<std::size_t>(length) + 1, '\0');
    status = U_ZERO_ERROR;
    info = UIDNA_INFO_INITIALIZER;
    length = uidna_nameToASCII_UTF8(idna.get(), utf8_domain.data(), static_cast<int32_t>(utf8_domain.size()),
                                    ascii.data(), static_cast<int32_t>(ascii.size()), &info, &status);
  }
  if (U_FAILURE(status)) return velmora::err(IdnaError{u_errorName(status)});
  // The URL standard checks neither hyphens nor DNS lengths.
  constexpr uint32_t kIgnored = UIDNA_ERROR_EMPTY_LABEL | UIDNA_ERROR_LABEL_TOO_LONG | UIDNA_ERROR_DOMAIN_NAME_TOO_LONG |
                                UIDNA_ERROR_LEADING_HYPHEN | UIDNA_ERROR_TRAILING_HYPHEN | UIDNA_ERROR_HYPHEN_3_4;
  if ((info.errors & ~kIgnored) != 0) {
    return velmora::err(IdnaError{"invalid international domain name"});
  }
  ascii.resize(static_cast<std::size_t>(length));
  if (ascii.empty()) return velmora::err(IdnaError{"empty domain"});
  return ascii;
}

namespace url_detail {

velmora::Result<std::string, UrlParseError> domain_to_ascii(std::u32string_view domain) {
  std::string utf8;
  for (char32_t c : domain) velmora::append_utf8(utf8, c);
  auto ascii = velmora::net::domain_to_ascii(utf8);
  if (!ascii) return velmora::err(UrlParseError::IdnaError);
  return std::move(*ascii);
}

}  // namespace url_detail
}  // namespace velmora::net
