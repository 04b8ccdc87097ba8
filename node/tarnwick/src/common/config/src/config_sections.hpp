#pragma once
// Readers and writers of the configuration's structured keys: network_identity, peer, source, instance_id,
// exit_nodes, secure_mode, port_forward, vpn_portal_config and proxy_network. (acl and flags have their own
// files.) A reader returns the key's value or the first failure; a writer returns the TOML item of a set key.

#include <vector>

#include "tarnwick/common/uuid.hpp"
#include "tarnwick/config/config_records.hpp"
#include "tarnwick/config/network_identity.hpp"
#include "tarnwick/config/toml_reader.hpp"
#include "tarnwick/config/toml_writer.hpp"
#include "tarnwick/proto/messages.hpp"

namespace tarnwick::config {

// Without digest; the loader completes it.
Decoded<NetworkIdentity> read_network_identity(const toml::node& node, const std::string& path);
TomlItem write_network_identity(const NetworkIdentity& identity);

Decoded<std::vector<PeerConfig>> read_peers(const toml::node& node, const std::string& path);
TomlItem write_peers(const std::vector<PeerConfig>& peers);

Decoded<ConfigSourceConfig> read_config_source(const toml::node& node, const std::string& path);
TomlItem write_config_source(const ConfigSourceConfig& source);

Decoded<common::Uuid> read_instance_id(const toml::node& node, const std::string& path);

Decoded<std::vector<velmora::net::IpAddr>> read_exit_nodes(const toml::node& node, const std::string& path);
TomlItem write_exit_nodes(const std::vector<velmora::net::IpAddr>& nodes);

Decoded<std::vector<velmora::net::Ipv4Network>> read_routes(const toml::node& node, const std::string& path);
TomlItem write_routes(const std::vector<velmora::net::Ipv4Network>& routes);

Decoded<::common::SecureModeConfig> read_secure_mode(const toml::node& node, const std::string& path);
TomlItem write_secure_mode(const ::common::SecureModeConfig& config);

Decoded<std::vector<PortForwardConfig>> read_port_forwards(const toml::node& node, const std::string& path);
TomlItem write_port_forwards(const std::vector<PortForwardConfig>& forwards);

Decoded<VpnPortalConfig> read_vpn_portal(const toml::node& node, const std::string& path);
TomlItem write_vpn_portal(const VpnPortalConfig& portal);

Decoded<std::vector<ProxyNetworkConfig>> read_proxy_networks(const toml::node& node, const std::string& path);
TomlItem write_proxy_networks(const std::vector<ProxyNetworkConfig>& networks);

}  // namespace tarnwick::config
