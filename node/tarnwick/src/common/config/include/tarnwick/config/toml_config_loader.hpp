#pragma once
// The one implementation of ConfigLoader: a shared object that owns one NodeConfig behind one mutex. It is made
// only by new_from_str; every handle (std::shared_ptr) refers to the same record, which lives as long as the
// last handle.

#include <memory>
#include <mutex>
#include <string_view>
#include <vector>

#include "tarnwick/config/config_loader.hpp"
#include "tarnwick/config/node_config.hpp"

namespace tarnwick::config {

// What a load accepted but the user most likely did not mean, to be shown as a warning: a key that nothing reads
// (a misspelt one leaves its setting at the default), or an address text that reads as no address. `line` counts
// from 1 (0 when unknown); `text` names the key or the text and what it means for the node.
struct LoadNote {
  std::size_t line = 0;
  std::string text;
};

class TomlConfigLoader final : public ConfigLoader {
 public:
  // Loads UTF-8 TOML text (a leading byte-order mark is skipped). The empty text gives the default record. A
  // fault fails with "failed to parse config file: " and the text (secret values masked), the TOML reader's
  // error (line, column, the offending line and the reason) as its cause.
  static velmora::Result<std::shared_ptr<TomlConfigLoader>, common::Error> new_from_str(std::string_view text);

  // The notes of the load that made this loader, in line order; fixed once new_from_str has returned.
  const std::vector<LoadNote>& load_notes() const { return load_notes_; }

  common::Uuid get_id() override;
  void set_id(common::Uuid id) override;
  std::string get_hostname() override;
  void set_hostname(std::optional<std::string> hostname) override;
  std::string get_inst_name() override;
  void set_inst_name(std::string name) override;
  std::optional<std::string> get_netns() override;
  void set_netns(std::optional<std::string> netns) override;
  std::optional<velmora::net::Ipv4Inet> get_ipv4() override;
  void set_ipv4(std::optional<velmora::net::Ipv4Inet> address) override;
  std::optional<velmora::net::Ipv6Inet> get_ipv6() override;
  void set_ipv6(std::optional<velmora::net::Ipv6Inet> address) override;
  bool get_ipv6_public_addr_provider() override;
  void set_ipv6_public_addr_provider(bool value) override;
  bool get_ipv6_public_addr_auto() override;
  void set_ipv6_public_addr_auto(bool value) override;
  std::optional<velmora::net::Ipv6Network> get_ipv6_public_addr_prefix() override;
  void set_ipv6_public_addr_prefix(std::optional<velmora::net::Ipv6Network> prefix) override;
  bool get_dhcp() override;
  void set_dhcp(bool value) override;
  velmora::Result<void, common::Error> add_proxy_cidr(velmora::net::Ipv4Network cidr,
                                              std::optional<velmora::net::Ipv4Network> mapped) override;
  void remove_proxy_cidr(velmora::net::Ipv4Network cidr) override;
  void clear_proxy_cidrs() override;
  std::vector<ProxyNetworkConfig> get_proxy_cidrs() override;
  NetworkIdentity get_network_identity() override;
  void set_network_identity(NetworkIdentity identity) override;
  std::vector<velmora::net::Url> get_listener_uris() override;
  std::vector<PeerConfig> get_peers() override;
  void set_peers(std::vector<PeerConfig> peers) override;
  std::optional<std::vector<velmora::net::Url>> get_listeners() override;
  void set_listeners(std::vector<velmora::net::Url> listeners) override;
  std::vector<velmora::net::Url> get_mapped_listeners() override;
  void set_mapped_listeners(std::optional<std::vector<velmora::net::Url>> listeners) override;
  std::optional<VpnPortalConfig> get_vpn_portal_config() override;
  void set_vpn_portal_config(std::optional<VpnPortalConfig> config) override;
  ::common::FlagsInConfig get_flags() override;
  void set_flags(::common::FlagsInConfig flags) override;
  std::vector<velmora::net::IpAddr> get_exit_nodes() override;
  void set_exit_nodes(std::vector<velmora::net::IpAddr> nodes) override;
  std::optional<std::vector<velmora::net::Ipv4Network>> get_routes() override;
  void set_routes(std::optional<std::vector<velmora::net::Ipv4Network>> routes) override;
  std::optional<velmora::net::Url> get_socks5_portal() override;
  void set_socks5_portal(std::optional<velmora::net::Url> url) override;
  std::vector<PortForwardConfig> get_port_forwards() override;
  void set_port_forwards(std::vector<PortForwardConfig> forwards) override;
  std::optional<::acl::Acl> get_acl() override;
  void set_acl(std::optional<::acl::Acl> acl) override;
  std::vector<std::string> get_tcp_whitelist() override;
  void set_tcp_whitelist(std::vector<std::string> whitelist) override;
  std::vector<std::string> get_udp_whitelist() override;
  void set_udp_whitelist(std::vector<std::string> whitelist) override;
  std::optional<std::vector<std::string>> get_stun_servers() override;
  void set_stun_servers(std::optional<std::vector<std::string>> servers) override;
  std::optional<std::vector<std::string>> get_stun_servers_v6() override;
  void set_stun_servers_v6(std::optional<std::vector<std::string>> servers) override;
  std::optional<::common::SecureModeConfig> get_secure_mode() override;
  void set_secure_mode(std::optional<::common::SecureModeConfig> config) override;
  std::optional<std::filesystem::path> get_credential_file() override;
  void set_credential_file(std::optional<std::filesystem::path> path) override;
  bool get_origin_flag() override;
  void set_origin_flag(bool from_webhook) override;
  std::string dump() override;

 private:
  struct Private {};

 public:
  TomlConfigLoader(Private, NodeConfig config) : config_(std::move(config)) {}

 private:
  std::mutex config_mutex_;  // guards config_
  NodeConfig config_;
  std::vector<LoadNote> load_notes_;
};

// The host name the operating system reports, invalid UTF-8 replaced by U+FFFD.
std::string system_host_name();

}  // namespace tarnwick::config
