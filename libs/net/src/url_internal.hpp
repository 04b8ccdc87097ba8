#pragma once
// Pieces of the URL parser shared by url.cpp, url_host.cpp and idna.cpp; not part of the module's interface.

#include <optional>
#include <string>
#include <string_view>

#include "velmora/base/result.hpp"
#include "velmora/base/utf8.hpp"
#include "velmora/net/ip_addr.hpp"
#include "velmora/net/url.hpp"

namespace velmora::net::url_detail {

using velmora::append_utf8;
using velmora::decode_utf8;

enum class EncodeSet { C0Control, Fragment, Query, SpecialQuery, Path, Userinfo };

// Appends `c` as UTF-8, each byte in `set` written as "%XX" with upper-case hex.
void percent_encode(std::string& out, char32_t c, EncodeSet set);

struct ParsedHost {
  HostKind kind = HostKind::None;
  std::string serialized;
  std::optional<IpAddr> ip;
};

// The host parser: "[v6]", an opaque host (non-special schemes) or a domain / IPv4 host.
velmora::Result<ParsedHost, UrlParseError> parse_host(std::u32string_view input, bool is_opaque);

// The standard's "domain to ASCII" with beStrict false.
velmora::Result<std::string, UrlParseError> domain_to_ascii(std::u32string_view domain);

}  // namespace velmora::net::url_detail
