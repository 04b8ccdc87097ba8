// Rendezvous server choice, proxy settings, the WebSocket URL rule and the proxy endpoint text operations.
#include "service/config/servers.hpp"

#include <algorithm>

#include "service/config/config_file.hpp"
#include "service/config/protection.hpp"
#include "service/config/settings.hpp"
#include "state.hpp"
#include "velmora/base/base64.hpp"
#include "velmora/base/decimal.hpp"

namespace service::config {

namespace {

bool is_decimal_digit(char c) { return c >= '0' && c <= '9'; }

bool is_hex_digit(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

// "([a-fA-F0-9]{1,4}:{1,2})+[a-fA-F0-9]{1,4}": at least two groups of one to four hexadecimal digits, each pair
// separated by one or two colons, nothing before the first group or after the last.
bool is_ipv6_groups(std::string_view text) {
  std::size_t groups = 0;
  std::size_t i = 0;
  while (true) {
    const std::size_t start = i;
    while (i < text.size() && is_hex_digit(text[i])) ++i;
    const std::size_t digits = i - start;
    if (digits < 1 || digits > 4) return false;
    ++groups;
    if (i == text.size()) return groups >= 2;
    const std::size_t colons_start = i;
    while (i < text.size() && text[i] == ':') ++i;
    const std::size_t colons = i - colons_start;
    if (colons < 1 || colons > 2) return false;
  }
}

std::vector<std::string> split_all(std::string_view text, std::string_view separator) {
  std::vector<std::string> pieces;
  std::size_t start = 0;
  while (true) {
    const auto at = text.find(separator, start);
    if (at == std::string_view::npos) {
      pieces.emplace_back(text.substr(start));
      return pieces;
    }
    pieces.emplace_back(text.substr(start, at - start));
    start = at + separator.size();
  }
}

// A decimal port (optional leading "+", leading zeros allowed) that fits a signed 32-bit value and is greater
// than 0.
std::optional<std::int32_t> positive_port(std::string_view text) {
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  auto value = velmora::parse_decimal<std::int32_t>(text);
  if (!value || *value <= 0) return std::nullopt;
  return value;
}

}  // namespace

// The pattern "^((([a-fA-F0-9]{1,4}:{1,2})+[a-fA-F0-9]{1,4})|(\[([a-fA-F0-9]{1,4}:{1,2})+[a-fA-F0-9]{1,4}\]:\d+))$",
// matched by hand: a backtracking regular-expression engine recurses once a character and runs out of stack on a
// long address.
bool is_ipv6_address_text(std::string_view text) {
  if (is_ipv6_groups(text)) return true;
  if (!text.starts_with("[")) return false;
  const auto close = text.find("]:");
  if (close == std::string_view::npos || !is_ipv6_groups(text.substr(1, close - 1))) return false;
  const std::string_view port = text.substr(close + 2);
  return !port.empty() && std::all_of(port.begin(), port.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// The pattern
// "^(?:25[0-5]|2[0-4][0-9]|[01]?[0-9][0-9]?)\.(?:25[0-5]|2[0-4][0-9]|[01]?[0-9][0-9]?)\.(?:25[0-5]|2[0-4][0-9]|[01]?[0-9][0-9]?)\.(?:25[0-5]|2[0-4][0-9]|[01]?[0-9][0-9]?)(:\d+)?$"
// matched by hand, for the same reason: four numbers of one to three digits up to 255 (leading zeros allowed),
// separated by dots, then optionally a colon and a port of any number of digits. Each number is the whole run of
// digits before its dot, colon or end, since none of those is a digit.
bool is_ipv4_address_text(std::string_view text) {
  std::size_t i = 0;
  for (int part = 0; part < 4; ++part) {
    if (part > 0) {
      if (i == text.size() || text[i] != '.') return false;
      ++i;
    }
    const std::size_t start = i;
    int value = 0;
    while (i < text.size() && i - start < 3 && is_decimal_digit(text[i])) value = value * 10 + (text[i++] - '0');
    if (i == start || value > 255) return false;
  }
  if (i == text.size()) return true;
  if (text[i] != ':') return false;
  const std::string_view port = text.substr(i + 1);
  return !port.empty() && std::all_of(port.begin(), port.end(), is_decimal_digit);
}

std::optional<std::pair<std::string, std::int32_t>> address_with_port(std::string_view address) {
  std::string host;
  std::string port_text;
  if (is_ipv6_address_text(address)) {
    if (address.empty() || address.front() != '[') return std::nullopt;
    auto pieces = split_all(address, "]:");
    if (pieces.size() != 2) return std::nullopt;
    host = pieces[0] + "]";
    port_text = pieces[1];
  } else {
    if (address.find(':') == std::string_view::npos) return std::nullopt;
    auto pieces = split_all(address, ":");
    if (pieces.size() != 2) return std::nullopt;
    host = pieces[0];
    port_text = pieces[1];
  }
  auto port = positive_port(port_text);
  if (!port) return std::nullopt;
  return std::make_pair(host, *port);
}

std::string Config::get_rendezvous_server() {
  std::string chosen = Config::get_option("custom-rendezvous-server");
  if (chosen.empty()) chosen = Config2::get().rendezvous_server;
  if (chosen.empty()) chosen = Config::get_rendezvous_servers().front();
  if (chosen.find(':') == std::string::npos) chosen += ":" + std::to_string(kRendezvousPort);
  return chosen;
}

std::vector<std::string> Config::get_rendezvous_servers() {
  const std::string custom = Config::get_option("custom-rendezvous-server");
  if (!custom.empty()) return {custom};
  if (Config2::get().serial > 3) {
    std::vector<std::string> kept;
    for (auto& piece : split_all(Config::get_option("rendezvous-servers"), ",")) {
      if (piece.find('.') != std::string::npos) kept.push_back(std::move(piece));
    }
    if (!kept.empty()) return kept;
  }
  return {std::string(kBuiltinRendezvousServer)};
}

std::optional<Socks5Server> socks_from_settings(const std::map<std::string, std::string>& settings) {
  auto url = settings.find("proxy-url");
  if (url == settings.end()) return std::nullopt;
  Socks5Server socks;
  socks.proxy = url->second;
  if (auto it = settings.find("proxy-username"); it != settings.end()) socks.username = it->second;
  if (auto it = settings.find("proxy-password"); it != settings.end()) socks.password = it->second;
  return socks;
}

bool equals_default_setting(std::string_view key, std::string_view value) {
  auto stored = default_settings().get(key);
  return stored && *stored == value;
}

std::optional<Socks5Server> Config::get_socks() {
  // Each source is read under its own lock alone: get_option holds CONFIG2's lock while it reads the overrides, so
  // holding the overrides' lock here while taking CONFIG2's would take the two in the opposite order.
  {
    auto& overrides = override_settings();
    std::shared_lock override_lock(overrides.mutex);
    if (auto socks = socks_from_settings(overrides.values)) return socks;
  }
  {
    auto& cell = detail::live_config2();
    std::shared_lock config_lock(cell.lock);
    if (cell.value.socks) return cell.value.socks;
  }
  auto& defaults = default_settings();
  std::shared_lock default_lock(defaults.mutex);
  return socks_from_settings(defaults.values);
}

void Config::set_socks(std::optional<Socks5Server> socks) {
  if (socks && !storable_texts("2", {socks->proxy, socks->username, socks->password})) return;
  if (override_settings().contains("proxy-url")) return;
  auto& cell = detail::live_config2();
  std::unique_lock lock(cell.lock);
  detail::change_live(
      cell, "2",
      [socks = std::move(socks)](Config2& live) {
        if (live.socks == socks) return false;
        if (!live.socks && socks && default_settings().contains("proxy-url") &&
            equals_default_setting("proxy-url", socks->proxy) &&
            equals_default_setting("proxy-username", socks->username) &&
            equals_default_setting("proxy-password", socks->password)) {
          return false;  // the defaults already give these settings
        }
        live.socks = socks;
        return true;
      },
      Config2::store);
}

bool is_websocket_allowed() { return Config::get_option("allow-websocket") == "Y"; }

std::string get_websocket_url(std::string_view address) {
  if (!is_websocket_allowed()) return std::string(address);
  if (address.empty() || address.starts_with("ws://") || address.starts_with("wss://")) {
    return std::string(address);
  }
  auto parts = address_with_port(address);
  if (!parts) return std::string(address);
  const auto& [host, port] = *parts;
  std::int64_t rendezvous_port = kRendezvousPort;
  if (auto rendezvous = address_with_port(Config::get_rendezvous_server())) rendezvous_port = rendezvous->second;
  const bool id_endpoint = port == rendezvous_port || port == rendezvous_port - 1;
  const std::int64_t ws_port = id_endpoint ? rendezvous_port + 2 : std::int64_t{port} + 2;
  if (is_ipv4_address_text(address) || is_ipv6_address_text(address)) {
    return "ws://" + host + ":" + std::to_string(ws_port);
  }
  const std::string api = Config::get_option("api-server");
  const std::string scheme = api.starts_with("https") ? "wss" : "ws";
  return scheme + "://" + host + (id_endpoint ? "/ws/id" : "/ws/relay");
}

std::string display_to_string(const Proxy& proxy) {
  if (proxy.kind == Proxy::Kind::Socks5) return proxy.socket_address;
  return proxy.host.substr(0, proxy.host.find(':'));
}

std::string host_with_default_port(std::string_view host, std::uint16_t port) {
  if (host.find(':') != std::string_view::npos) return std::string(host);
  return std::string(host) + ":" + std::to_string(port);
}

std::string url_authority_with_default_port(const Proxy& proxy) {
  switch (proxy.kind) {
    case Proxy::Kind::Http: return host_with_default_port(proxy.host, 80);
    case Proxy::Kind::Https: return host_with_default_port(proxy.host, 443);
    case Proxy::Kind::Socks5: {
      const bool v6 = proxy.socket_address.find(':') != std::string::npos;
      return (v6 ? "[" + proxy.socket_address + "]" : proxy.socket_address) + ":" + std::to_string(proxy.socket_port);
    }
  }
  return {};
}

void proxy_set_credentials(Proxy& proxy, std::string_view username, std::string_view password) {
  proxy.credentials = ProxyCredentials{std::string(username), std::string(password)};
}

std::string build_http_connect_request(const Proxy& proxy, std::string_view host, std::uint16_t port) {
  const std::string target = std::string(host) + ":" + std::to_string(port);
  std::string request = "CONNECT " + target + " HTTP/1.1\r\nHost: " + target + "\r\n";
  if (proxy.credentials) {
    const std::string pair = proxy.credentials->username + ":" + proxy.credentials->password;
    request += "Proxy-Authorization: Basic " + velmora::base64_encode(velmora::bytes_of(pair)) + "\r\n";
  }
  return request + "\r\n";
}

}  // namespace service::config
