#pragma once
// Absolute URLs parsed and serialised by the WHATWG URL Standard's basic URL parser (no base URL).
//
// The node names its tunnels, listeners, peers and portals by URLs with special schemes (http, https, ws, wss,
// ftp, file) and non-special ones (tcp, udp, ring, wg, quic, txt, ...). A parsed `Url` keeps its normalised
// serialisation: a text with an upper-case scheme, an upper-case host of a special scheme or the default port of
// a special scheme comes back normalised from `as_str()`. Two URLs are equal when their serialisations are.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "velmora/base/result.hpp"
#include "velmora/net/ip_addr.hpp"

namespace velmora::net {

enum class UrlParseError {
  EmptyHost,
  IdnaError,
  InvalidPort,
  InvalidIpv4Address,
  InvalidIpv6Address,
  InvalidDomainCharacter,
  RelativeUrlWithoutBase,
  RelativeUrlWithCannotBeABaseBase,
  SetHostOnCannotBeABaseUrl,
  Overflow,
};

// The fixed reason text of each error ("empty host", "relative URL without a base", ...).
std::string_view reason_text(UrlParseError error);
// The same as an owned text, so that error values can carry a URL error as their typed source.
inline std::string error_text(UrlParseError error) { return std::string(reason_text(error)); }

enum class HostKind {
  None,    // no host at all (for example "mailto:x" or "foo:/p")
  Empty,   // the empty host ("file:///p", "foo://")
  Domain,  // an ASCII domain of a special URL, lower-cased
  Ipv4,
  Ipv6,
  Opaque,  // the percent-encoded host of a non-special URL
};

class Url {
 public:
  // Parses an absolute URL. Leading and trailing C0 controls and spaces are stripped, tabs and newlines are
  // removed, as the standard prescribes.
  static velmora::Result<Url, UrlParseError> parse(std::string_view input);

  // The normalised serialisation.
  const std::string& as_str() const { return serialization_; }

  const std::string& scheme() const { return scheme_; }
  bool is_special() const;
  const std::string& username() const { return username_; }
  const std::string& password() const { return password_; }

  HostKind host_kind() const { return host_kind_; }
  // The host as serialised: a domain, a dotted IPv4 address, "[v6]" with brackets, an opaque host, or "" for the
  // empty host; nullopt when there is no host.
  std::optional<std::string> host_str() const;
  // The host as an address: an IPv4 or IPv6 host, or an opaque host (non-special schemes such as tcp://)
  // whose text is a dotted IPv4 address, since the standard leaves those hosts unparsed.
  std::optional<IpAddr> ip_host() const;

  // The port written in the URL; nullopt when none was written or when it was the scheme's default port.
  std::optional<std::uint16_t> port() const { return port_; }
  // `port()`, or the default port of a special scheme (80 for http and ws, 443 for https and wss, 21 for ftp).
  std::optional<std::uint16_t> port_or_known_default() const;

  bool has_opaque_path() const { return opaque_path_.has_value(); }
  // The serialised path: the opaque path, or "/" followed by the segments joined by "/".
  std::string path() const;
  // The path segments, nullopt for an opaque path.
  std::optional<std::vector<std::string>> path_segments() const;
  const std::optional<std::string>& query() const { return query_; }
  const std::optional<std::string>& fragment() const { return fragment_; }

  bool operator==(const Url& other) const { return serialization_ == other.serialization_; }
  auto operator<=>(const Url& other) const { return serialization_ <=> other.serialization_; }

 private:
  friend class UrlParser;
  void serialize();

  std::string scheme_;
  std::string username_;
  std::string password_;
  HostKind host_kind_ = HostKind::None;
  std::string host_;  // serialised host, brackets included for IPv6
  std::optional<IpAddr> ip_;
  std::optional<std::uint16_t> port_;
  std::optional<std::string> opaque_path_;
  std::vector<std::string> segments_;
  std::optional<std::string> query_;
  std::optional<std::string> fragment_;
  std::string serialization_;
};

std::string to_string(const Url& url);

// The default port of a special scheme, nullopt for file and every non-special scheme.
std::optional<std::uint16_t> default_port(std::string_view scheme);

// The standard's percent-decode of a byte sequence: every "%" followed by two hexadecimal digits becomes that
// byte, everything else is kept (a stray "%" included). The result need not be UTF-8.
std::string percent_decode(std::string_view input);

}  // namespace velmora::net
