#pragma once
// From a URL to the socket address a tunnel binds or connects: the scheme kinds every URL is sorted by, the
// default port, and the resolution itself (the operating system's lookup first, the process DNS resolver when it
// fails).

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "tarnwick/common/error_enums.hpp"
#include "tarnwick/tunnel/tunnel.hpp"

namespace tarnwick::tunnel {

enum class IpScheme : std::uint8_t { Tcp = 0, Udp = 1 };
// The kinds share their values with the IP transports for tcp and udp.
enum class SchemeKind : std::uint8_t { Tcp = 0, Udp = 1, Unix = 2, Http = 3, Https = 4, Ring = 5, Txt = 6, Srv = 7 };

inline constexpr std::uint16_t DEFAULT_TUNNEL_PORT = 11010;

// "Ip(Tcp)", "Ip(Udp)", "Unix", "Http", "Https", "Ring", "Txt", "Srv".
std::string_view debug_name(SchemeKind kind);
// "tcp" / "udp".
std::string_view scheme_text(IpScheme scheme);
std::string_view debug_name(IpScheme scheme);
std::optional<IpScheme> ip_scheme(SchemeKind kind);

// The kind of the URL's scheme, or InvalidUrl carrying the URL's text.
velmora::Result<SchemeKind, common::CommonError> parse_url_scheme(const Url& url);
// The explicit port; else 11010 for tcp and udp; else none.
std::optional<std::uint16_t> url_port_or_default(const Url& url);

// Every socket address the URL names: a bracketed IPv6 host as it is, a name through the system lookup and,
// when that fails, the process DNS resolver. InvalidUrl (no host, no port) or DynamicError (resolver failure).
boost::asio::awaitable<velmora::Result<std::vector<SocketAddr>, common::CommonError>> resolve_url_socket_addrs(
    const Url& url);

// One address of the wanted version, chosen at random afresh on every call. InvalidAddr or NoDnsRecordFound.
boost::asio::awaitable<TunnelResult<SocketAddr>> pick_url_socket_addr(Url url, IpVersion version);

// "[192.0.2.1:11010, [2001:db8::1]:11010]"
std::string debug_string(const std::vector<SocketAddr>& addrs);

}  // namespace tarnwick::tunnel
