#pragma once
// Server addresses, the proxy endpoint operations of the transport and the WebSocket URL rule.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "service/config/config.hpp"

namespace service::config {

inline constexpr std::uint16_t kRendezvousPort = 21116;
// The family's public rendezvous service; used when no server is configured.
inline constexpr std::string_view kBuiltinRendezvousServer = "rendezvous.parlane.net";

// The proxy endpoint the network transport builds from the proxy settings.
struct ProxyCredentials {
  std::string username;
  std::string password;
  bool operator==(const ProxyCredentials&) const = default;
};

struct Proxy {
  enum class Kind { Http, Https, Socks5 };
  Kind kind = Kind::Http;
  std::string host;            // http, https: the host, followed by ":" and the port when the URL gave one
  std::string socket_address;  // socks5: the IP address ("192.0.2.1" or "2001:db8::1"), without brackets
  std::uint16_t socket_port = 0;
  std::optional<ProxyCredentials> credentials;
};

// http/https: the host text up to its first ":"; socks5: the IP address (IPv6 without brackets).
std::string display_to_string(const Proxy& proxy);
// http: host with default port 80, https: 443; socks5: address ":" port (IPv6 in brackets).
std::string url_authority_with_default_port(const Proxy& proxy);
// The host unchanged when it holds a ":" anywhere, else host ":" port.
std::string host_with_default_port(std::string_view host, std::uint16_t port);
void proxy_set_credentials(Proxy& proxy, std::string_view username, std::string_view password);
// "CONNECT H:P HTTP/1.1\r\nHost: H:P\r\n[Proxy-Authorization: Basic b64(user:pass)\r\n]\r\n"; H as given.
std::string build_http_connect_request(const Proxy& proxy, std::string_view host, std::uint16_t port);

// Proxy settings from a settings map: present only when it holds "proxy-url".
std::optional<Socks5Server> socks_from_settings(const std::map<std::string, std::string>& settings);
// `default_settings` holds the key with exactly this value.
bool equals_default_setting(std::string_view key, std::string_view value);

bool is_websocket_allowed();
// The ws:// or wss:// URL of a rendezvous or relay address when WebSockets are allowed; else, and for every
// address that cannot be taken apart, the address unchanged.
std::string get_websocket_url(std::string_view address);

// The whole text is a bare IPv6 address, or one in brackets followed by ":" and a port.
bool is_ipv6_address_text(std::string_view text);
// The whole text is an IPv4 address, optionally with ":" and a port.
bool is_ipv4_address_text(std::string_view text);
// Host and positive port of "host:port" or "[v6]:port"; none when any requirement fails.
std::optional<std::pair<std::string, std::int32_t>> address_with_port(std::string_view address);

}  // namespace service::config
