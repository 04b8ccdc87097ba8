/*
 * Turns a tunnel URL into socket addresses and picks one of them. The scheme supplies a default
 * port where the URL has none, then a literal address is used directly while a name goes to the
 * system's lookup first and to the global DNS resolver if that fails. Both lookup paths pass their
 * addresses through coordinator_dns_fallback before returning. pick_url_socket_addr sits on top,
 * filtering by IP version and choosing at random among what is left.
 */
#include "tarnwick/tunnel/resolve.hpp"

#include <random>

#include <fmt/format.h>

#include "tarnwick/common/error_constructors.hpp"
#include "tarnwick/coordinator_dns/coordinator_dns.hpp"
#include "tarnwick/dns/dns_resolver.hpp"
#include "tarnwick/dns/system_lookup.hpp"
#include "velmora/log/log.hpp"

namespace tarnwick::tunnel {
namespace {

using common::CommonError;
using Level = velmora::log::Level;
constexpr std::string_view kDnsTarget = "tarnwick::common::dns";
constexpr std::string_view kTunnelTarget = "tarnwick::tunnel";

std::string endpoint_text(const SocketAddr& a) {
  return a.address().is_v6() ? fmt::format("[{}]:{}", a.address().to_string(), a.port())
                             : fmt::format("{}:{}", a.address().to_string(), a.port());
}

bool wanted(const asio::ip::address& ip, IpVersion v) {
  return v == IpVersion::Both || (v == IpVersion::V4 && ip.is_v4()) || (v == IpVersion::V6 && ip.is_v6());
}

}  // namespace

std::string_view debug_name(SchemeKind kind) {
  switch (kind) {
    case SchemeKind::Tcp: return "Ip(Tcp)";
    case SchemeKind::Udp: return "Ip(Udp)";
    case SchemeKind::Unix: return "Unix";
    case SchemeKind::Http: return "Http";
    case SchemeKind::Https: return "Https";
    case SchemeKind::Ring: return "Ring";
    case SchemeKind::Txt: return "Txt";
    case SchemeKind::Srv: return "Srv";
  }
  return "Unknown";
}

std::string_view scheme_text(IpScheme scheme) { return scheme == IpScheme::Tcp ? "tcp" : "udp"; }
std::string_view debug_name(IpScheme scheme) { return scheme == IpScheme::Tcp ? "Tcp" : "Udp"; }

// Only tcp and udp have an IpScheme; this is also what limits the default port to those two.
std::optional<IpScheme> ip_scheme(SchemeKind kind) {
  if (kind == SchemeKind::Tcp) return IpScheme::Tcp;
  if (kind == SchemeKind::Udp) return IpScheme::Udp;
  return std::nullopt;
}

// The comparison is exact, and any scheme outside the table is an InvalidUrl error carrying the
// whole URL.
velmora::Result<SchemeKind, CommonError> parse_url_scheme(const Url& url) {
  const std::string& s = url.scheme();
  static constexpr std::pair<std::string_view, SchemeKind> kKinds[] = {
      {"tcp", SchemeKind::Tcp},   {"udp", SchemeKind::Udp},     {"unix", SchemeKind::Unix},
      {"http", SchemeKind::Http}, {"https", SchemeKind::Https}, {"ring", SchemeKind::Ring},
      {"txt", SchemeKind::Txt},   {"srv", SchemeKind::Srv}};
  for (const auto& [text, kind] : kKinds) {
    if (s == text) return kind;
  }
  return velmora::err(CommonError(CommonError::InvalidUrl{url.to_string()}));
}

// An explicit port wins, even for a scheme the table does not know. Without one, tcp and udp get
// DEFAULT_TUNNEL_PORT and the rest get nullopt, which resolve_url_socket_addrs reports as an
// invalid URL.
std::optional<std::uint16_t> url_port_or_default(const Url& url) {
  if (url.port()) return url.port();
  auto kind = parse_url_scheme(url);
  if (kind && ip_scheme(*kind)) return DEFAULT_TUNNEL_PORT;
  return std::nullopt;
}

std::string debug_string(const std::vector<SocketAddr>& addrs) {
  std::string out = "[";
  for (std::size_t i = 0; i < addrs.size(); ++i) out += (i ? ", " : "") + endpoint_text(addrs[i]);
  return out + "]";
}

// Takes the URL by reference and reads it when it starts, so the caller must keep it alive until
// the awaited result is there.
asio::awaitable<velmora::Result<std::vector<SocketAddr>, CommonError>> resolve_url_socket_addrs(const Url& url) {
  const auto& value = url.value();
  if (value.host_kind() == velmora::net::HostKind::None || value.host_kind() == velmora::net::HostKind::Empty) {
    co_return velmora::err(CommonError(CommonError::InvalidUrl{url.to_string()}));
  }
  auto port = url_port_or_default(url);
  if (!port) co_return velmora::err(CommonError(CommonError::InvalidUrl{url.to_string()}));
  std::string host = url.host();
  if (value.host_kind() == velmora::net::HostKind::Ipv6 || value.host_kind() == velmora::net::HostKind::Ipv4) {
    boost::system::error_code ec;
    auto ip = asio::ip::make_address(host, ec);
    // A literal address needs no lookup and gives a list of one. If it does not parse, it is
    // looked up like a name.
    if (!ec) co_return std::vector<SocketAddr>{SocketAddr(ip, *port)};
  }
  std::string scheme = url.scheme();
  auto system = co_await dns::system_lookup(host, *port);
  // Any successful answer ends here, even an empty list; only an error leads on to the global
  // resolver.
  if (system) {
    auto repairing = coordinator_dns::coordinator_dns_fallback(scheme, host, *port, std::move(*system));
    auto addrs = co_await std::move(repairing);
    velmora::log::event(Level::Debug, kDnsTarget, "system dns lookup done", {{"a", debug_string(addrs)}});
    co_return addrs;
  }
  velmora::log::event(Level::Error, kDnsTarget, "system dns lookup failed", {{"e", system.error().text}});
  auto resolver = dns::force_global_dns_resolver();
  auto answer = co_await resolver->lookup_ip(host);
  if (!answer) {
    co_return velmora::err(CommonError(CommonError::DynamicError{common::resolve_error_with_formatted_context(
        answer.error(), fmt::format("failed to lookup ip of {}:{} with the dns resolver", host, *port))}));
  }
  // The resolver returns bare addresses, so the port is added to each here.
  std::vector<SocketAddr> addrs;
  for (const auto& ip : *answer) addrs.emplace_back(ip, *port);
  auto repairing = coordinator_dns::coordinator_dns_fallback(scheme, host, *port, std::move(addrs));
  co_return co_await std::move(repairing);
}

// The URL is taken by value: the coroutine's frame then owns it across the suspension, and the
// reference handed to the resolving call stays valid.
asio::awaitable<TunnelResult<SocketAddr>> pick_url_socket_addr(Url url, IpVersion version) {
  auto resolved = co_await resolve_url_socket_addrs(url);
  if (!resolved) {
    co_return velmora::err(invalid_addr(fmt::format("failed to resolve socket addr, url: {}, error: {}",
                                                    url.to_string(), resolved.error().message())));
  }
  velmora::log::event(Level::Debug, kTunnelTarget, "convert url to socket addrs",
                      {{"addrs", debug_string(*resolved)},
                       {"ip_version", std::string(to_string(version))},
                       {"url", url.to_string()}});
  std::vector<SocketAddr> kept;
  for (const auto& a : *resolved) {
    if (wanted(a.address(), version)) kept.push_back(a);
  }
  // Besides giving a clear error, this keeps kept.size() - 1 below from wrapping around at zero.
  if (kept.empty()) co_return velmora::err(no_dns_record(version));
  // One generator per thread, seeded on first use, so that threads need no lock for it.
  thread_local std::mt19937_64 rng{std::random_device{}()};
  // The distribution includes both ends: three addresses give an index from 0 to 2. An address
  // listed twice is twice as likely to be chosen.
  co_return kept[std::uniform_int_distribution<std::size_t>(0, kept.size() - 1)(rng)];
}

}  // namespace tarnwick::tunnel
