#pragma once
// The configuration record of one network instance: one optional member per top-level key of the TOML file,
// in the declaration order that a dump writes, plus the effective flags record that loading computes.
//
// A member is unset exactly when its key was missing. Nobody but the TomlConfigLoader that owns a record touches
// it; everyone else goes through ConfigLoader.

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "tarnwick/common/uuid.hpp"
#include "tarnwick/config/config_records.hpp"
#include "tarnwick/config/generic_value.hpp"
#include "tarnwick/config/network_identity.hpp"
#include "tarnwick/proto/messages.hpp"
#include "velmora/net/ip_addr.hpp"
#include "velmora/net/ip_network.hpp"
#include "velmora/net/url.hpp"

namespace tarnwick::config {

struct NodeConfig {
  std::optional<std::string> netns;                                   // 1
  std::optional<std::string> hostname;                                // 2
  std::optional<std::string> instance_name;                           // 3
  std::optional<common::Uuid> instance_id;                                    // 4
  std::optional<std::string> ipv4;                                    // 5, interpreted on read
  std::optional<std::string> ipv6;                                    // 6, interpreted on read
  std::optional<bool> ipv6_public_addr_provider;                      // 7
  std::optional<bool> ipv6_public_addr_auto;                          // 8
  std::optional<std::string> ipv6_public_addr_prefix;                 // 9, interpreted on read
  std::optional<bool> dhcp;                                           // 10
  std::optional<NetworkIdentity> network_identity;                    // 11
  std::optional<std::vector<velmora::net::Url>> listeners;                   // 12
  std::optional<std::vector<velmora::net::Url>> mapped_listeners;            // 13
  std::optional<std::vector<velmora::net::IpAddr>> exit_nodes;               // 14
  std::optional<std::vector<PeerConfig>> peer;                        // 15
  std::optional<std::vector<ProxyNetworkConfig>> proxy_network;       // 16
  std::optional<VpnPortalConfig> vpn_portal_config;                   // 17
  std::optional<std::vector<velmora::net::Ipv4Network>> routes;              // 18
  std::optional<velmora::net::Url> socks5_proxy;                             // 19
  std::optional<std::vector<PortForwardConfig>> port_forward;         // 20
  std::optional<::common::SecureModeConfig> secure_mode;              // 21
  std::optional<GenericValue> flags;                                  // 22, the [flags] table as read
  std::optional<::acl::Acl> acl;                                      // 23
  std::optional<std::vector<std::string>> tcp_whitelist;              // 24
  std::optional<std::vector<std::string>> udp_whitelist;              // 25
  std::optional<std::vector<std::string>> stun_servers;               // 26
  std::optional<std::vector<std::string>> stun_servers_v6;            // 27
  std::optional<std::filesystem::path> credential_file;               // 28
  std::optional<ConfigSourceConfig> source;                           // 29

  // The effective flags computed from `flags` and the defaults at load; no key of its own.
  std::optional<::common::FlagsInConfig> flags_struct;
};

}  // namespace tarnwick::config
