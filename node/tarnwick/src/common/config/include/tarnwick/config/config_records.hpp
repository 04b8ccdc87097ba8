#pragma once
// The plain records of the node configuration that have no protobuf form of their own: configured peers, the
// configuration source, port forwards, the VPN portal and proxied networks. Readers get copies; the records
// hold parsed values (URLs, socket addresses, networks), so a record in memory is always well formed.

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "velmora/net/ip_network.hpp"
#include "velmora/net/socket_addr.hpp"
#include "velmora/net/url.hpp"

namespace tarnwick::config {

struct PeerConfig {
  velmora::net::Url uri;
  // Base64 of the peer's 32-byte static public key; stored and written back unchecked.
  std::optional<std::string> peer_public_key;

  bool operator==(const PeerConfig&) const = default;
};

enum class ConfigSourceKind { User, Webhook };

struct ConfigSourceConfig {
  ConfigSourceKind source = ConfigSourceKind::User;
  bool operator==(const ConfigSourceConfig&) const = default;
};

struct PortForwardConfig {
  velmora::net::SocketAddr bind_addr;
  velmora::net::SocketAddr dst_addr;
  std::string proto;  // kept exactly as written; the forwarder compares it lower-cased with "tcp" and "udp"

  // PortForwardConfig { bind_addr: 0.0.0.0:80, dst_addr: 10.0.0.1:80, proto: "tcp" }
  std::string debug() const;
  bool operator==(const PortForwardConfig&) const = default;
};

struct VpnPortalConfig {
  velmora::net::Ipv4Network client_cidr;
  velmora::net::SocketAddr wireguard_listen;

  bool operator==(const VpnPortalConfig&) const = default;
};

struct ProxyNetworkConfig {
  velmora::net::Ipv4Network cidr;
  std::optional<velmora::net::Ipv4Network> mapped_cidr;
  // Carried, compared and written back unchanged; nothing in the node gives these texts a meaning.
  std::optional<std::vector<std::string>> allow;

  bool operator==(const ProxyNetworkConfig&) const = default;
};

// An independent copy of a proxied-network list, same entries in the same order.
std::vector<ProxyNetworkConfig> clone_proxy_network_configs(const std::vector<ProxyNetworkConfig>& configs);

}  // namespace tarnwick::config

template <>
struct std::hash<tarnwick::config::PortForwardConfig> {
  std::size_t operator()(const tarnwick::config::PortForwardConfig& config) const noexcept;
};
