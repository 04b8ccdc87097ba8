#include "tarnwick/core/listener_specs.hpp"

#include <optional>
#include <string_view>

#include "tarnwick/core/option_kinds.hpp"
#include "velmora/net/ip_addr.hpp"
#include "velmora/net/socket_addr.hpp"
#include "velmora/net/url.hpp"

namespace tarnwick::core {
namespace {

constexpr std::uint16_t kDefaultListenerPort = 11010;
constexpr std::string_view kProtocols[] = {"tcp", "udp"};

std::optional<std::uint16_t> port_of(std::string_view text) {
  auto value = parse_unsigned(text, 65535);
  if (!value) return std::nullopt;
  return static_cast<std::uint16_t>(*value);
}

void add_both(std::vector<std::string>& out, const std::string& address) {
  for (std::string_view protocol : kProtocols) out.push_back(std::string(protocol) + "://" + address);
}

common::Error invalid(std::string_view text) {
  return common::Error::from_text("invalid listener: " + std::string(text));
}

velmora::Result<void, common::Error> expand_one(std::string_view text, std::vector<std::string>& out) {
  if (auto port = port_of(text)) {
    add_both(out, "0.0.0.0:" + std::to_string(*port));
    return {};
  }
  std::string_view bare = text;
  while (!bare.empty() && (bare.front() == '[' || bare.front() == ']')) bare.remove_prefix(1);
  while (!bare.empty() && (bare.back() == '[' || bare.back() == ']')) bare.remove_suffix(1);
  if (auto address = velmora::net::parse_ip_addr(bare)) {
    add_both(out, velmora::net::to_string(velmora::net::SocketAddr{*address, kDefaultListenerPort}));
    return {};
  }
  if (auto socket = velmora::net::parse_socket_addr(text)) {
    add_both(out, velmora::net::to_string(*socket));
    return {};
  }
  const std::size_t colon = text.find(':');
  const std::string_view protocol = text.substr(0, colon);
  const std::string_view rest = colon == std::string_view::npos ? std::string_view() : text.substr(colon + 1);
  if (protocol != "tcp" && protocol != "udp") return velmora::err(invalid(text));
  if (rest.empty()) {
    out.push_back(std::string(protocol) + "://0.0.0.0:" + std::to_string(kDefaultListenerPort));
    return {};
  }
  if (auto port = port_of(rest)) {
    out.push_back(std::string(protocol) + "://0.0.0.0:" + std::to_string(*port));
    return {};
  }
  auto url = velmora::net::Url::parse(text);
  if (!url) return velmora::err(common::Error::from_source(url.error()));
  if (!rest.starts_with("//")) return velmora::err(invalid(text));
  out.emplace_back(text);
  return {};
}

}  // namespace

velmora::Result<std::vector<std::string>, common::Error> expand_listener_specs(bool no_listener,
                                                                               std::vector<std::string> specs) {
  std::vector<std::string> listeners;
  if (no_listener) return listeners;
  for (const std::string& spec : specs) {
    auto expanded = expand_one(spec, listeners);
    if (!expanded) return velmora::err(std::move(expanded).error());
  }
  return listeners;
}

}  // namespace tarnwick::core
