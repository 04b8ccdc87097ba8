#include "tarnwick/core/network_merge.hpp"

#include <string>
#include <string_view>
#include <vector>

#include "tarnwick/core/listener_specs.hpp"
#include "tarnwick/launcher/network_config.hpp"
#include "velmora/base/debug_quote.hpp"
#include "velmora/net/ip_network.hpp"
#include "velmora/net/socket_addr.hpp"
#include "velmora/net/url.hpp"

namespace tarnwick::core {
namespace {

using common::Error;
using velmora::err;
using Status = velmora::Result<void, Error>;

constexpr std::string_view kPortForwardExample = ", example: udp://0.0.0.0:12345/10.126.126.1:12345";

template <class Source>
Error caused(Source source, std::string message) {
  return Error::wrap_formatted(std::move(source), std::move(message));
}

velmora::Result<velmora::net::Url, Error> parse_url(const std::string& text, std::string_view what) {
  auto url = velmora::net::Url::parse(text);
  if (!url) return err(caused(url.error(), std::string(what) + text));
  return std::move(url).value();
}

// ["a", "b\n"]: each text quoted with the usual escapes.
std::string list_notation(const std::vector<std::string>& texts) {
  std::string out = "[";
  for (std::size_t i = 0; i < texts.size(); ++i) {
    if (i > 0) out += ", ";
    velmora::append_quote_debug(out, texts[i]);
  }
  return out + "]";
}

// A host that can stand in a socket address: present and not empty.
std::optional<std::string> usable_host(const velmora::net::Url& url) {
  auto host = url.host_str();
  if (!host || host->empty()) return std::nullopt;
  return host;
}

void merge_identity(const NetworkOptions& o, config::ConfigLoader& config) {
  const config::NetworkIdentity current = config.get_network_identity();
  std::string name = o.network_name.value_or(current.network_name);
  if (o.credential) {
    // A credential replaces the shared secret: the identity carries neither secret nor digest.
    config.set_network_identity(config::NetworkIdentity{std::move(name), std::nullopt, std::nullopt});
    return;
  }
  std::string secret = o.network_secret ? *o.network_secret : current.network_secret.value_or("");
  config.set_network_identity(config::NetworkIdentity::make(std::move(name), std::move(secret)));
}

Status merge_addresses(const NetworkOptions& o, config::ConfigLoader& config) {
  if (o.ipv4) {
    auto inet = velmora::net::parse_ipv4_inet(*o.ipv4);
    if (!inet) return err(caused(inet.error(), "failed to parse ipv4 address: " + *o.ipv4));
    config.set_ipv4(inet.value());
  }
  if (o.ipv6) {
    auto inet = velmora::net::parse_ipv6_inet(*o.ipv6);
    if (!inet) return err(caused(inet.error(), "failed to parse ipv6 address: " + *o.ipv6));
    config.set_ipv6(inet.value());
  }
  if (o.ipv6_public_addr_provider) config.set_ipv6_public_addr_provider(*o.ipv6_public_addr_provider);
  if (o.ipv6_public_addr_auto) config.set_ipv6_public_addr_auto(*o.ipv6_public_addr_auto);
  if (o.ipv6_public_addr_prefix) {
    auto prefix = velmora::net::parse_ipv6_network(*o.ipv6_public_addr_prefix);
    if (!prefix) {
      return err(caused(prefix.error(), "failed to parse ipv6 public address prefix: " + *o.ipv6_public_addr_prefix));
    }
    config.set_ipv6_public_addr_prefix(prefix.value());
  }
  return {};
}

Status merge_peers(const NetworkOptions& o, config::ConfigLoader& config) {
  if (o.peers.empty()) return {};
  auto peers = config.get_peers();
  for (const auto& text : o.peers) {
    VELMORA_TRY(auto url, parse_url(text, "failed to parse peer uri: "));
    peers.push_back(config::PeerConfig{std::move(url), std::nullopt});
  }
  config.set_peers(std::move(peers));
  return {};
}

Status merge_listeners(const NetworkOptions& o, config::ConfigLoader& config) {
  std::vector<std::string> texts;
  if (!o.no_listener) {
    if (!o.listeners.empty()) {
      texts = o.listeners;
    } else if (config.get_listeners()) {
      return {};  // the configuration's own list, even an empty one, stays
    } else {
      texts = {"11010"};
    }
  }
  auto expanded = expand_listener_specs(o.no_listener, texts);
  if (!expanded) return err(expanded.error().context_formatted("failed to parse listeners: " + list_notation(texts)));
  std::vector<velmora::net::Url> listeners;
  for (const auto& text : *expanded) {
    VELMORA_TRY(auto url, parse_url(text, "failed to parse listener uri: "));
    listeners.push_back(std::move(url));
  }
  config.set_listeners(std::move(listeners));
  return {};
}

Status merge_external_node(const NetworkOptions& o, config::ConfigLoader& config) {
  if (!o.external_node) return {};
  VELMORA_TRY(auto url, parse_url(*o.external_node, "failed to parse external node uri: "));
  auto peers = config.get_peers();
  peers.push_back(config::PeerConfig{std::move(url), std::nullopt});
  config.set_peers(std::move(peers));
  return {};
}

Status merge_vpn_portal(const NetworkOptions& o, config::ConfigLoader& config) {
  if (!o.vpn_portal) return {};
  VELMORA_TRY(auto url, parse_url(*o.vpn_portal, "failed to parse vpn portal url: "));
  const auto host = usable_host(url);
  if (!host) return err(Error::from_static("vpn portal url missing host"));
  if (!url.port()) return err(Error::from_static("vpn portal url missing port"));
  const std::string path = url.path();
  const std::string cidr_text = path.empty() ? std::string() : path.substr(1);
  auto cidr = velmora::net::parse_ipv4_network(cidr_text);
  if (!cidr) return err(caused(cidr.error(), "failed to parse vpn portal client cidr: " + path));
  const std::string listen_text = *host + ":" + std::to_string(*url.port());
  auto listen = velmora::net::parse_socket_addr(listen_text);
  if (!listen) {
    // A host name cannot be a WireGuard listen address; only an IP address can.
    return err(caused(listen.error(), "vpn portal url host must be an ip address: " + listen_text));
  }
  config.set_vpn_portal_config(config::VpnPortalConfig{cidr.value(), listen.value()});
  return {};
}

Status merge_routes(const NetworkOptions& o, config::ConfigLoader& config) {
  if (!o.manual_routes) return {};
  std::vector<velmora::net::Ipv4Network> routes;
  for (const auto& text : *o.manual_routes) {
    auto route = velmora::net::parse_ipv4_network(text);
    if (!route) return err(caused(route.error(), "failed to parse route: " + text));
    routes.push_back(route.value());
  }
  config.set_routes(std::move(routes));
  return {};
}

velmora::Result<config::PortForwardConfig, Error> port_forward_of(const velmora::net::Url& url) {
  const auto host = usable_host(url);
  if (!host) return err(Error::from_static("local bind host is missing"));
  if (!url.port()) return err(Error::from_static("local bind port is missing"));
  auto bind = velmora::net::parse_socket_addr(*host + ":" + std::to_string(*url.port()));
  if (!bind) return err(Error::from_text("failed to parse local bind addr " + std::string(kPortForwardExample)));
  const std::string path = url.path();
  if (path.empty() || path.front() != '/') {
    return err(Error::from_text("remote destination addr is missing " + std::string(kPortForwardExample)));
  }
  const std::string_view rest = std::string_view(path).substr(1);
  auto dst = velmora::net::parse_socket_addr(rest.substr(0, rest.find('/')));
  if (!dst) return err(Error::from_text("failed to parse remote destination addr " + std::string(kPortForwardExample)));
  return config::PortForwardConfig{bind.value(), dst.value(), url.scheme()};
}

Status merge_port_forwards(const NetworkOptions& o, config::ConfigLoader& config) {
  for (const auto& url : o.port_forward) {
    VELMORA_TRY(auto forward, port_forward_of(url));
    auto forwards = config.get_port_forwards();
    forwards.push_back(std::move(forward));
    config.set_port_forwards(std::move(forwards));
  }
  return {};
}

Status merge_secure_mode(const NetworkOptions& o, config::ConfigLoader& config) {
  ::common::SecureModeConfig settings;
  if (o.credential) {
    settings.set_enabled(true);
    settings.set_local_private_key(*o.credential);
  } else if (o.secure_mode.value_or(false)) {
    settings.set_enabled(true);
    if (o.local_private_key) settings.set_local_private_key(*o.local_private_key);
    if (o.local_public_key) settings.set_local_public_key(*o.local_public_key);
  } else {
    return {};
  }
  VELMORA_TRY(auto completed, launcher::fill_secure_mode_keys(std::move(settings)));
  config.set_secure_mode(std::move(completed));
  return {};
}

template <class Setter>
void set_if(const std::optional<bool>& value, Setter setter) {
  if (value) setter(*value);
}

Status merge_flags(const NetworkOptions& o, config::ConfigLoader& config) {
  ::common::FlagsInConfig f = config.get_flags();
  if (o.default_protocol) f.set_default_protocol(*o.default_protocol);
  if (o.dev_name) f.set_dev_name(*o.dev_name);
  if (o.disable_encryption) f.set_enable_encryption(!*o.disable_encryption);
  if (o.encryption_algorithm) f.set_encryption_algorithm(std::string(to_string(*o.encryption_algorithm)));
  if (o.disable_ipv6) f.set_enable_ipv6(!*o.disable_ipv6);
  if (o.mtu) f.set_mtu(*o.mtu);
  if (o.multi_thread_count) f.set_multi_thread_count(*o.multi_thread_count);
  if (o.foreign_relay_bps_limit) f.set_foreign_relay_bps_limit(*o.foreign_relay_bps_limit);
  if (o.instance_recv_bps_limit) f.set_instance_recv_bps_limit(*o.instance_recv_bps_limit);
  if (o.compression) {
    if (*o.compression == "none") {
      f.set_data_compress_algo(::common::CompressionAlgoPb::None);
    } else if (*o.compression == "zstd") {
      f.set_data_compress_algo(::common::CompressionAlgoPb::Zstd);
    } else {
      return err(Error::from_text("unknown compression algorithm: " + *o.compression + ", supported: none, zstd"));
    }
  }
  if (o.relay_network_whitelist) {
    std::string joined;
    for (std::size_t i = 0; i < o.relay_network_whitelist->size(); ++i) {
      if (i > 0) joined += ' ';
      joined += (*o.relay_network_whitelist)[i];
    }
    f.set_relay_network_whitelist(std::move(joined));
  }
  if (o.tld_dns_zone) f.set_tld_dns_zone(*o.tld_dns_zone);
  // A command-line instance never makes a TUN device, whatever --no-tun says.
  f.set_no_tun(true);
  set_if(o.use_user_stack, [&](bool v) { f.set_use_smoltcp(v); });
  set_if(o.latency_first, [&](bool v) { f.set_latency_first(v); });
  set_if(o.enable_exit_node, [&](bool v) { f.set_enable_exit_node(v); });
  set_if(o.proxy_forward_by_system, [&](bool v) { f.set_proxy_forward_by_system(v); });
  set_if(o.multi_thread, [&](bool v) { f.set_multi_thread(v); });
  set_if(o.p2p_only, [&](bool v) { f.set_p2p_only(v); });
  set_if(o.lazy_p2p, [&](bool v) { f.set_lazy_p2p(v); });
  set_if(o.disable_p2p, [&](bool v) { f.set_disable_p2p(v); });
  set_if(o.disable_udp_hole_punching, [&](bool v) { f.set_disable_udp_hole_punching(v); });
  set_if(o.disable_tcp_hole_punching, [&](bool v) { f.set_disable_tcp_hole_punching(v); });
  set_if(o.disable_sym_hole_punching, [&](bool v) { f.set_disable_sym_hole_punching(v); });
  set_if(o.disable_upnp, [&](bool v) { f.set_disable_upnp(v); });
  set_if(o.enable_udp_broadcast_relay, [&](bool v) { f.set_enable_udp_broadcast_relay(v); });
  set_if(o.relay_all_peer_rpc, [&](bool v) { f.set_relay_all_peer_rpc(v); });
  set_if(o.need_p2p, [&](bool v) { f.set_need_p2p(v); });
  set_if(o.bind_device, [&](bool v) { f.set_bind_device(v); });
  set_if(o.enable_kcp_proxy, [&](bool v) { f.set_enable_kcp_proxy(v); });
  set_if(o.disable_kcp_input, [&](bool v) { f.set_disable_kcp_input(v); });
  set_if(o.enable_quic_proxy, [&](bool v) { f.set_enable_quic_proxy(v); });
  set_if(o.disable_quic_input, [&](bool v) { f.set_disable_quic_input(v); });
  set_if(o.accept_dns, [&](bool v) { f.set_accept_dns(v); });
  set_if(o.private_mode, [&](bool v) { f.set_private_mode(v); });
  set_if(o.disable_relay_kcp, [&](bool v) { f.set_disable_relay_kcp(v); });
  set_if(o.disable_relay_quic, [&](bool v) { f.set_disable_relay_quic(v); });
  set_if(o.enable_relay_foreign_network_kcp, [&](bool v) { f.set_enable_relay_foreign_network_kcp(v); });
  set_if(o.enable_relay_foreign_network_quic, [&](bool v) { f.set_enable_relay_foreign_network_quic(v); });
  config.set_flags(std::move(f));
  return {};
}

std::vector<std::string> extended(std::vector<std::string> list, const std::vector<std::string>& more) {
  list.insert(list.end(), more.begin(), more.end());
  return list;
}

}  // namespace

std::shared_ptr<config::TomlConfigLoader> default_config_loader() {
  auto loader = config::TomlConfigLoader::new_from_str("");
  // Empty text is valid TOML and holds no key that could be refused.
  return std::move(loader).value();
}

Status merge_network_options(const NetworkOptions& o, config::ConfigLoader& config) {
  if (o.hostname) config.set_hostname(*o.hostname);
  merge_identity(o, config);
  if (o.dhcp) config.set_dhcp(*o.dhcp);
  VELMORA_TRY_VOID(merge_addresses(o, config));
  VELMORA_TRY_VOID(merge_peers(o, config));
  VELMORA_TRY_VOID(merge_listeners(o, config));
  if (!o.mapped_listeners.empty()) {
    VELMORA_TRY(auto mapped, launcher::parse_mapped_listeners(o.mapped_listeners));
    config.set_mapped_listeners(std::move(mapped));
  }
  for (const auto& text : o.proxy_networks) {
    VELMORA_TRY_VOID(launcher::parse_mapped_network(text, config));
  }
  VELMORA_TRY_VOID(merge_external_node(o, config));
  if (o.instance_name) config.set_inst_name(*o.instance_name);
  VELMORA_TRY_VOID(merge_vpn_portal(o, config));
  VELMORA_TRY_VOID(merge_routes(o, config));
  if (o.socks5) {
    VELMORA_TRY(auto url, parse_url("socks5://0.0.0.0:" + std::to_string(*o.socks5), "failed to parse socks5 portal url: "));
    config.set_socks5_portal(std::move(url));
  }
  VELMORA_TRY_VOID(merge_port_forwards(o, config));
  if (o.credential_file) config.set_credential_file(std::filesystem::path(*o.credential_file));
  VELMORA_TRY_VOID(merge_secure_mode(o, config));
  VELMORA_TRY_VOID(merge_flags(o, config));
  if (!o.exit_nodes.empty()) config.set_exit_nodes(o.exit_nodes);
  config.set_tcp_whitelist(extended(config.get_tcp_whitelist(), o.tcp_whitelist));
  config.set_udp_whitelist(extended(config.get_udp_whitelist(), o.udp_whitelist));
  if (o.stun_servers) config.set_stun_servers(extended(config.get_stun_servers().value_or(std::vector<std::string>{}), *o.stun_servers));
  if (o.stun_servers_v6) {
    config.set_stun_servers_v6(extended(config.get_stun_servers_v6().value_or(std::vector<std::string>{}), *o.stun_servers_v6));
  }
  return {};
}

}  // namespace tarnwick::core
