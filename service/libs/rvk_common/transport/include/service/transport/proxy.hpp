#pragma once
// Reaching the rendezvous server through the configured proxy: the proxy setting as the service reads it, the
// handshakes for HTTP proxies (CONNECT), HTTPS proxies (TLS to the proxy, then CONNECT, with fallbacks between the
// two TLS backends) and SOCKS5 proxies, and the proxied connect that ends in a framed stream.
//
// Credentials: the user name and password of a proxy URL are taken percent-decoded (an "@" written "%40" is an
// "@"); neither appears in any error text, log line or debug form, and the CONNECT request is never logged.
// Basic authorisation to a plain HTTP proxy travels unencrypted, as that protocol has it.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "service/config/config2.hpp"
#include "service/config/servers.hpp"
#include "service/transport/buffered_stream.hpp"
#include "service/transport/framed_stream.hpp"
#include "service/transport/proxy_error.hpp"
#include "velmora/async/clock.hpp"
#include "velmora/base/result.hpp"

namespace service::transport {

// Where the proxy is asked to connect: an IP address or a host name, and a port.
struct ProxyTarget {
  std::variant<asio::ip::address, std::string> host;
  std::uint16_t port = 0;
};

// A "host:port" target ("[v6]:port" for IPv6). The port must be 1-65535; a host holding a control character (CR
// and LF among them) or a space is refused, so that nothing can be slipped into the CONNECT request's lines.
velmora::Result<ProxyTarget, ProxyError> parse_proxy_target(std::string_view text);
// The host as the CONNECT request writes it: a name as given, an IPv4 address dotted, an IPv6 address in brackets.
std::string connect_host_text(const ProxyTarget& target);

struct Proxy {
  config::Proxy endpoint;    // kind, address, credentials
  std::uint64_t timeout_ms = 0;  // bound on each network step

  // Reads a proxy setting: "http://", "https://" or "socks5://" URLs, and a bare address with port as SOCKS5. A
  // SOCKS5 host name is resolved at once through the system resolver.
  static velmora::Result<Proxy, ProxyError> parse_url(std::string_view setting, std::uint64_t timeout_ms);
  // The same with the resolver of SOCKS5 host names given (tests and the fuzz target pass one that touches no
  // network).
  using NameResolver =
      std::function<velmora::Result<std::vector<asio::ip::tcp::endpoint>, IoError>(const std::string&, std::uint16_t)>;
  static velmora::Result<Proxy, ProxyError> parse_url(std::string_view setting, std::uint64_t timeout_ms,
                                                      const NameResolver& resolve_name);

  // The proxy's socket address: the stored one for SOCKS5; for HTTP and HTTPS the address text's host, resolved
  // on the blocking pool, with its port or 80 (HTTP) / 443 (HTTPS).
  asio::awaitable<velmora::Result<asio::ip::tcp::endpoint, ProxyError>> resolve_target() const;

  // A reusable socket bound to `local`, connected to `proxy_address` within the timeout, with TCP_NODELAY set.
  asio::awaitable<velmora::Result<asio::ip::tcp::socket, IoError>> connect_tcp_timeout(
      const asio::ip::tcp::endpoint& proxy_address, const asio::ip::tcp::endpoint& local,
      velmora::async::Clock& clock) const;

  // The CONNECT exchange over `connection` (no time limit of its own). On success the buffered stream is the
  // tunnel; bytes the proxy sent after its reply are delivered as stream data.
  asio::awaitable<velmora::Result<std::unique_ptr<BufferedStream>, ProxyError>> http_connect(
      std::unique_ptr<ByteStream> connection, const ProxyTarget& target) const;

  // TLS to an HTTPS proxy, then the CONNECT exchange, each attempt on a new connection from `local` and under the
  // timeout (the first attempt on `first_connection` when one is given). The backend and certificate choice come
  // from the TLS cache for "https://" + the address text: a recorded native choice is used alone; otherwise the
  // built-in backend verifying, then (when the certificate choice is undecided) accepting invalid certificates, then
  // the native backend, as far as the cache allows. What worked is recorded. The second value is the local address
  // of the tunnel's TCP connection.
  asio::awaitable<velmora::Result<std::pair<std::unique_ptr<BufferedStream>, asio::ip::tcp::endpoint>, ProxyError>>
  https_connect(const asio::ip::tcp::endpoint& proxy_address, const asio::ip::tcp::endpoint& local,
                const ProxyTarget& target, velmora::async::Clock& clock,
                std::optional<asio::ip::tcp::socket> first_connection = std::nullopt) const;

  // The host part of the address text: up to its first ":" ("[v6]" literals without their brackets).
  std::string host_text() const;
  // "Proxy { endpoint: Http(\"192.0.2.7:3128\"), credentials: Some(<hidden>), timeout: 3000 }".
  std::string debug() const;
};

// The five steps of a proxied connect to `target` ("host:port"): read the setting (the configured user name and
// password replace the URL's when both are non-empty), find the proxy's address, connect to it from `local` (or
// the unspecified address of its family), run the proxy's handshake under the timeout, and wrap the tunnel in a
// framed stream with no cipher and send timeout 0.
asio::awaitable<velmora::Result<FramedStream, ProxyError>> connect_through_proxy(
    const config::Socks5Server& settings, std::string_view target, std::optional<asio::ip::tcp::endpoint> local,
    std::uint64_t timeout_ms, velmora::async::Clock& clock = velmora::async::real_clock());

// The DNS-echo service whose names made of an IPv4 address resolve to that address: the build setting
// VELMORA_IPV6_ECHO_DOMAIN.
std::string_view public_ipv6_echo_domain();

// The first IPv6 address that the name "<ip>.<echo domain>" resolves to, with the address's port; none: "Failed to
// get ipv6 from <echo domain>". A resolver error is returned as it is.
asio::awaitable<velmora::Result<asio::ip::tcp::endpoint, IoError>> lookup_public_ipv6(
    const asio::ip::tcp::endpoint& address, std::string echo_domain = std::string(public_ipv6_echo_domain()));

}  // namespace service::transport
