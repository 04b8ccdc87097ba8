#include "tarnwick/config/config_export.hpp"

#include <limits>

#include "tarnwick/config/toml_config_loader.hpp"
#include "velmora/base/utf8.hpp"

namespace tarnwick::config {
namespace {

// The flag's words: the text split at runs of white space.
std::vector<std::string> split_words(const std::string& text) {
  std::vector<std::string> words;
  std::string current;
  for (char c : text) {
    if (c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v') {
      if (!current.empty()) words.push_back(std::move(current));
      current.clear();
    } else {
      current += c;
    }
  }
  if (!current.empty()) words.push_back(std::move(current));
  return words;
}

}  // namespace

::api::manage::NetworkConfig config_to_network_config(ConfigLoader& config) {
  // The host name is exported only when it differs from the one a default record reports. A record without a
  // host name reports the machine's, so that is asked for directly rather than by loading a default record.
  const std::string default_hostname = system_host_name();

  ::api::manage::NetworkConfig out;
  out.set_instance_id(to_string(config.get_id()));
  out.set_dhcp(config.get_dhcp());
  if (auto ipv4 = config.get_ipv4()) {
    out.set_virtual_ipv4(velmora::net::to_string(ipv4->address));
    out.set_network_length(ipv4->prefix_len);
  }
  if (std::string hostname = config.get_hostname(); hostname != default_hostname) out.set_hostname(hostname);

  NetworkIdentity identity = config.get_network_identity();
  out.set_network_name(identity.network_name);
  if (identity.network_secret) out.set_network_secret(*identity.network_secret);
  out.set_networking_method(::api::manage::Manual);

  for (const auto& peer : config.get_peers()) out.add_peer_urls(peer.uri.as_str());
  for (const auto& network : config.get_proxy_cidrs()) {
    std::string text = velmora::net::to_string(network.cidr);
    if (network.mapped_cidr) text += "->" + velmora::net::to_string(*network.mapped_cidr);
    out.add_proxy_cidrs(std::move(text));
  }
  if (auto portal = config.get_vpn_portal_config()) {
    out.set_enable_vpn_portal(true);
    out.set_vpn_portal_listen_port(portal->wireguard_listen.port);
    out.set_vpn_portal_client_network_addr(velmora::net::to_string(portal->client_cidr.address()));
    out.set_vpn_portal_client_network_len(portal->client_cidr.prefix_len());
  }
  for (const auto& url : config.get_listener_uris()) out.add_listener_urls(url.as_str());

  const ::common::FlagsInConfig flags = config.get_flags();
  out.set_latency_first(flags.latency_first());
  out.set_dev_name(flags.dev_name());
  out.set_use_smoltcp(flags.use_smoltcp());
  out.set_disable_ipv6(!flags.enable_ipv6());
  out.set_enable_kcp_proxy(flags.enable_kcp_proxy());
  out.set_disable_kcp_input(flags.disable_kcp_input());
  out.set_disable_p2p(flags.disable_p2p());
  out.set_bind_device(flags.bind_device());
  out.set_no_tun(flags.no_tun());
  out.set_enable_exit_node(flags.enable_exit_node());
  out.set_relay_all_peer_rpc(flags.relay_all_peer_rpc());
  out.set_multi_thread(flags.multi_thread());
  if (flags.relay_network_whitelist() == "*") {
    out.set_enable_relay_network_whitelist(false);
  } else {
    out.set_enable_relay_network_whitelist(true);
    for (auto& word : split_words(flags.relay_network_whitelist())) out.add_relay_network_whitelist(std::move(word));
  }

  if (auto routes = config.get_routes()) {
    if (!routes->empty()) out.set_enable_manual_routes(true);
    for (const auto& route : *routes) out.add_routes(velmora::net::to_string(route));
  }
  for (const auto& node : config.get_exit_nodes()) out.add_exit_nodes(velmora::net::to_string(node));
  out.set_proxy_forward_by_system(flags.proxy_forward_by_system());
  out.set_disable_encryption(!flags.enable_encryption());
  if (auto socks5 = config.get_socks5_portal()) {
    out.set_enable_socks5(true);
    if (socks5->port()) out.set_socks5_port(*socks5->port());
  }
  out.set_disable_udp_hole_punching(flags.disable_udp_hole_punching());
  out.set_mtu(static_cast<std::int32_t>(flags.mtu()));
  for (const auto& url : config.get_mapped_listeners()) out.add_mapped_listeners(url.as_str());
  out.set_enable_magic_dns(flags.accept_dns());
  out.set_enable_private_mode(flags.private_mode());
  out.set_enable_quic_proxy(flags.enable_quic_proxy());
  out.set_disable_quic_input(flags.disable_quic_input());
  for (const auto& forward : config.get_port_forwards()) {
    auto* entry = out.add_port_forwards();
    entry->set_bind_ip(velmora::net::to_string(forward.bind_addr.ip));
    entry->set_bind_port(forward.bind_addr.port);
    entry->set_dst_ip(velmora::net::to_string(forward.dst_addr.ip));
    entry->set_dst_port(forward.dst_addr.port);
    entry->set_proto(forward.proto);
  }
  out.set_disable_sym_hole_punching(flags.disable_sym_hole_punching());
  out.set_p2p_only(flags.p2p_only());
  out.set_disable_tcp_hole_punching(flags.disable_tcp_hole_punching());
  if (auto secure = config.get_secure_mode()) *out.mutable_secure_mode() = *secure;
  if (auto acl = config.get_acl()) *out.mutable_acl() = *acl;
  if (auto path = config.get_credential_file()) out.set_credential_file(velmora::to_utf8_lossy(path->string()));
  out.set_lazy_p2p(flags.lazy_p2p());
  out.set_need_p2p(flags.need_p2p());
  if (flags.instance_recv_bps_limit() != std::numeric_limits<std::uint64_t>::max()) {
    out.set_instance_recv_bps_limit(flags.instance_recv_bps_limit());
  }
  out.set_disable_upnp(flags.disable_upnp());
  if (config.get_ipv6_public_addr_provider()) out.set_ipv6_public_addr_provider(true);
  if (config.get_ipv6_public_addr_auto()) out.set_ipv6_public_addr_auto(true);
  if (auto prefix = config.get_ipv6_public_addr_prefix()) out.set_ipv6_public_addr_prefix(velmora::net::to_string(*prefix));
  out.set_disable_relay_data(flags.disable_relay_data());
  out.set_enable_udp_broadcast_relay(flags.enable_udp_broadcast_relay());
  return out;
}

}  // namespace tarnwick::config
