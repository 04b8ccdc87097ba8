#include "tarnwick/launcher/network_config.hpp"

#include <sodium.h>

#include "tarnwick/common/uuid.hpp"
#include "tarnwick/config/flags_table.hpp"
#include "velmora/base/base64.hpp"
#include "velmora/base/debug_quote.hpp"

namespace tarnwick::launcher {
namespace {

using common::Error;
using velmora::err;

template <class Source>
Error caused(Source source, std::string message) {
  return Error::wrap_formatted(std::move(source), std::move(message));
}

std::string debug_optional(const std::optional<std::string>& text) {
  return text ? "Some(" + velmora::quote_debug(*text) + ")" : "None";
}

template <class T>
std::string debug_optional_number(bool present, T value) {
  return present ? "Some(" + std::to_string(value) + ")" : "None";
}

velmora::Result<velmora::net::Url, Error> parse_url(const std::string& text, std::string_view what) {
  auto url = velmora::net::Url::parse(text);
  if (!url) return err(caused(url.error(), std::string(what) + text));
  return std::move(url).value();
}

velmora::Result<::common::SecureModeConfig, Error> secure_mode_of(const ::api::manage::NetworkConfig& request,
                                                                 const std::optional<std::string>& key_only) {
  if (key_only) {
    ::common::SecureModeConfig settings;
    settings.set_enabled(true);
    settings.set_local_private_key(*key_only);
    return fill_secure_mode_keys(std::move(settings));
  }
  return fill_secure_mode_keys(request.secure_mode());
}

velmora::Result<std::array<std::uint8_t, 32>, Error> decode_key(const std::string& text, std::string_view which) {
  auto bytes = velmora::base64_decode(text);
  if (!bytes) {
    // A private key is a secret, and a text that misses decoding by one character is nearly the key itself: the
    // failure names the key, not its text, since it reaches the log and the management caller.
    const bool secret = which == "private";
    return err(caused(bytes.error(), "failed to decode " + std::string(which) + " key" + (secret ? "" : ": " + text)));
  }
  if (bytes->size() != 32) {
    return err(Error::from_text("invalid " + std::string(which) + " key length: " + std::to_string(bytes->size())));
  }
  std::array<std::uint8_t, 32> key{};
  std::copy(bytes->begin(), bytes->end(), key.begin());
  return key;
}

void apply_flags(const ::api::manage::NetworkConfig& r, ::common::FlagsInConfig& f) {
  if (r.has_latency_first()) f.set_latency_first(r.latency_first());
  if (r.has_dev_name()) f.set_dev_name(r.dev_name());
  if (r.has_use_smoltcp()) f.set_use_smoltcp(r.use_smoltcp());
  if (r.has_disable_ipv6()) f.set_enable_ipv6(!r.disable_ipv6());
  if (r.has_enable_kcp_proxy()) f.set_enable_kcp_proxy(r.enable_kcp_proxy());
  if (r.has_disable_kcp_input()) f.set_disable_kcp_input(r.disable_kcp_input());
  if (r.has_disable_p2p()) f.set_disable_p2p(r.disable_p2p());
  if (r.has_bind_device()) f.set_bind_device(r.bind_device());
  if (r.has_no_tun()) f.set_no_tun(r.no_tun());
  if (r.has_enable_exit_node()) f.set_enable_exit_node(r.enable_exit_node());
  if (r.has_relay_all_peer_rpc()) f.set_relay_all_peer_rpc(r.relay_all_peer_rpc());
  if (r.has_multi_thread()) f.set_multi_thread(r.multi_thread());
  if (r.has_enable_relay_network_whitelist() && r.enable_relay_network_whitelist()) {
    std::string joined;
    for (int i = 0; i < r.relay_network_whitelist_size(); ++i) {
      if (i > 0) joined += ' ';
      joined += r.relay_network_whitelist(i);
    }
    f.set_relay_network_whitelist(joined);
  }
  if (r.has_proxy_forward_by_system()) f.set_proxy_forward_by_system(r.proxy_forward_by_system());
  if (r.has_disable_encryption()) f.set_enable_encryption(!r.disable_encryption());
  if (r.has_disable_udp_hole_punching()) f.set_disable_udp_hole_punching(r.disable_udp_hole_punching());
  if (r.has_mtu()) f.set_mtu(static_cast<std::uint32_t>(r.mtu()));
  if (r.has_enable_magic_dns()) f.set_accept_dns(r.enable_magic_dns());
  if (r.has_enable_private_mode()) f.set_private_mode(r.enable_private_mode());
  if (r.has_enable_quic_proxy()) f.set_enable_quic_proxy(r.enable_quic_proxy());
  if (r.has_disable_quic_input()) f.set_disable_quic_input(r.disable_quic_input());
  if (r.has_disable_sym_hole_punching()) f.set_disable_sym_hole_punching(r.disable_sym_hole_punching());
  if (r.has_p2p_only()) f.set_p2p_only(r.p2p_only());
  if (r.has_data_compress_algo()) {
    const int algo = r.data_compress_algo();
    f.set_data_compress_algo(algo < 2 ? ::common::CompressionAlgoPb::None
                                      : static_cast<::common::CompressionAlgoPb>(algo));
  }
  if (r.has_encryption_algorithm()) f.set_encryption_algorithm(r.encryption_algorithm());
  if (r.has_disable_tcp_hole_punching()) f.set_disable_tcp_hole_punching(r.disable_tcp_hole_punching());
  if (r.has_lazy_p2p()) f.set_lazy_p2p(r.lazy_p2p());
  if (r.has_need_p2p()) f.set_need_p2p(r.need_p2p());
  if (r.has_instance_recv_bps_limit()) f.set_instance_recv_bps_limit(r.instance_recv_bps_limit());
  if (r.has_disable_upnp()) f.set_disable_upnp(r.disable_upnp());
  if (r.has_disable_relay_data()) f.set_disable_relay_data(r.disable_relay_data());
  if (r.has_enable_udp_broadcast_relay()) f.set_enable_udp_broadcast_relay(r.enable_udp_broadcast_relay());
}

bool acl_has_content(const ::acl::Acl& acl) {
  if (!acl.has_acl_v1()) return false;
  const auto& v1 = acl.acl_v1();
  if (v1.chains_size() > 0) return true;
  return v1.has_group() && (v1.group().declares_size() > 0 || v1.group().members_size() > 0);
}

}  // namespace

velmora::Result<void, Error> parse_mapped_network(std::string_view text, config::ConfigLoader& config) {
  std::vector<std::string_view> pieces;
  std::size_t start = 0;
  for (;;) {
    const auto arrow = text.find("->", start);
    pieces.push_back(text.substr(start, arrow == std::string_view::npos ? std::string_view::npos : arrow - start));
    if (arrow == std::string_view::npos) break;
    start = arrow + 2;
  }
  auto real = velmora::net::parse_ipv4_network(pieces[0]);
  if (!real) return err(caused(real.error(), "failed to parse proxy network: " + std::string(pieces[0])));
  if (pieces.size() > 2) {
    return err(Error::from_text("invalid proxy network format: " + std::string(text) +
                                ", support format: <real_cidr> or <real_cidr>-><mapped_cidr>, example:\n"
                                "                    10.0.0.0/24 or 10.0.0.0/24->192.168.0.0/24"));
  }
  std::optional<velmora::net::Ipv4Network> mapped;
  if (pieces.size() == 2) {
    auto parsed = velmora::net::parse_ipv4_network(pieces[1]);
    if (!parsed) return err(caused(parsed.error(), "failed to parse mapped network: " + std::string(pieces[1])));
    mapped = parsed.value();
  }
  return config.add_proxy_cidr(real.value(), mapped);
}

velmora::Result<velmora::net::Url, Error> parse_mapped_listener(std::string_view text) {
  auto url = velmora::net::Url::parse(text);
  if (!url) return err(caused(url.error(), "mapped listener is not a valid url: " + std::string(text)));
  if (url->port()) return std::move(url).value();
  if (url->scheme() == "tcp" || url->scheme() == "udp") return std::move(url).value();
  return err(Error::from_text("mapped listener port is missing: " + url->as_str()));
}

velmora::Result<std::vector<velmora::net::Url>, Error> parse_mapped_listeners(const std::vector<std::string>& texts) {
  std::vector<velmora::net::Url> out;
  for (const auto& text : texts) {
    VELMORA_TRY(auto url, parse_mapped_listener(text));
    out.push_back(std::move(url));
  }
  return out;
}

std::vector<config::PortForwardConfig> port_forward_from_request(
    const google::protobuf::RepeatedPtrField<::api::manage::PortForwardConfig>& forwards) {
  std::vector<config::PortForwardConfig> out;
  for (const auto& f : forwards) {
    if (f.bind_ip().empty() || f.dst_ip().empty()) continue;
    auto bind = velmora::net::parse_socket_addr(f.bind_ip() + ":" + std::to_string(f.bind_port()));
    auto dst = velmora::net::parse_socket_addr(f.dst_ip() + ":" + std::to_string(f.dst_port()));
    if (!bind || !dst) continue;
    out.push_back(config::PortForwardConfig{bind.value(), dst.value(), f.proto()});
  }
  return out;
}

velmora::Result<::common::SecureModeConfig, Error> fill_secure_mode_keys(::common::SecureModeConfig settings) {
  if (!settings.enabled()) return settings;
  if (sodium_init() < 0) return err(Error::from_static("the cryptographic library failed to start"));
  std::array<std::uint8_t, 32> private_key{};
  if (!settings.has_local_private_key()) {
    randombytes_buf(private_key.data(), private_key.size());
    settings.set_local_private_key(velmora::base64_encode(private_key));
  } else {
    VELMORA_TRY(private_key, decode_key(settings.local_private_key(), "private"));
  }
  std::array<std::uint8_t, 32> public_key{};
  if (crypto_scalarmult_base(public_key.data(), private_key.data()) != 0) {
    return err(Error::from_static("failed to derive the public key"));
  }
  sodium_memzero(private_key.data(), private_key.size());
  const std::string derived = velmora::base64_encode(public_key);
  if (!settings.has_local_public_key()) {
    settings.set_local_public_key(derived);
    return settings;
  }
  VELMORA_TRY_VOID(decode_key(settings.local_public_key(), "public"));
  if (settings.local_public_key() != derived) {
    return err(Error::from_text("local public key " + settings.local_public_key() +
                                " does not match generated public key " + derived));
  }
  return settings;
}

velmora::Result<std::shared_ptr<config::TomlConfigLoader>, Error> network_config_to_toml(
    const ::api::manage::NetworkConfig& r) {
  VELMORA_TRY(auto cfg, config::TomlConfigLoader::new_from_str(""));

  // 1. Instance id.
  const std::optional<std::string> id_text =
      r.has_instance_id() ? std::optional<std::string>(r.instance_id()) : std::nullopt;
  const std::string id_source = id_text ? *id_text : common::to_string(common::Uuid::new_v4());
  auto id = common::Uuid::parse(id_source);
  if (!id) return err(caused(id.error(), "failed to parse instance id: " + debug_optional(id_text)));
  cfg->set_id(id.value());

  // 2-4. Host name, dhcp, instance name.
  cfg->set_hostname(r.has_hostname() ? std::optional<std::string>(r.hostname()) : std::nullopt);
  cfg->set_dhcp(r.has_dhcp() && r.dhcp());
  const std::string name = r.has_network_name() ? r.network_name() : std::string();
  cfg->set_inst_name(name);

  // 5. Network identity; a private key without a secret makes a key-only identity.
  std::optional<std::string> key_only;
  if (!r.has_network_secret() && r.has_secure_mode() && r.secure_mode().has_local_private_key() &&
      !r.secure_mode().local_private_key().empty()) {
    key_only = r.secure_mode().local_private_key();
    cfg->set_network_identity(config::NetworkIdentity{name, std::nullopt, std::nullopt});
  } else {
    cfg->set_network_identity(config::NetworkIdentity::make(name, r.has_network_secret() ? r.network_secret() : ""));
  }

  // 6. Virtual IPv4.
  if (!cfg->get_dhcp() && r.has_virtual_ipv4() && !r.virtual_ipv4().empty()) {
    const int length = r.has_network_length() ? r.network_length() : 24;
    auto inet = velmora::net::parse_ipv4_inet(r.virtual_ipv4() + "/" + std::to_string(length));
    if (!inet) {
      return err(caused(inet.error(), "failed to parse ipv4 inet address: " + r.virtual_ipv4() + ", " +
                                          debug_optional_number(r.has_network_length(), r.network_length())));
    }
    cfg->set_ipv4(inet.value());
  }

  // 7. Peers.
  const int method = r.has_networking_method() ? static_cast<int>(r.networking_method()) : 0;
  if (method == ::api::manage::Manual) {
    std::vector<config::PeerConfig> peers;
    for (const auto& text : r.peer_urls()) {
      if (text.empty()) continue;
      VELMORA_TRY(auto url, parse_url(text, "failed to parse peer uri: "));
      peers.push_back(config::PeerConfig{std::move(url), std::nullopt});
    }
    if (!peers.empty()) cfg->set_peers(std::move(peers));
  } else if (method != ::api::manage::Standalone) {
    VELMORA_TRY(auto url, parse_url(r.public_server_url(), "failed to parse public server uri: "));
    cfg->set_peers({config::PeerConfig{std::move(url), std::nullopt}});
  }

  // 8. Listeners, also an empty list.
  std::vector<velmora::net::Url> listeners;
  for (const auto& text : r.listener_urls()) {
    if (text.empty()) continue;
    VELMORA_TRY(auto url, parse_url(text, "failed to parse listener uri: "));
    listeners.push_back(std::move(url));
  }
  cfg->set_listeners(std::move(listeners));

  // 9-10. Proxied networks and port forwards.
  for (const auto& text : r.proxy_cidrs()) {
    VELMORA_TRY_VOID(parse_mapped_network(text, *cfg));
  }
  if (r.port_forwards_size() > 0) cfg->set_port_forwards(port_forward_from_request(r.port_forwards()));

  // 11. VPN portal.
  if (r.has_enable_vpn_portal() && r.enable_vpn_portal()) {
    const std::string cidr_text = r.vpn_portal_client_network_addr() + "/" +
                                  std::to_string(r.has_vpn_portal_client_network_len()
                                                     ? r.vpn_portal_client_network_len()
                                                     : 24);
    auto cidr = velmora::net::parse_ipv4_network(cidr_text);
    if (!cidr) return err(caused(cidr.error(), "failed to parse vpn portal client cidr: " + cidr_text));
    auto listen = velmora::net::parse_socket_addr("0.0.0.0:" + std::to_string(r.vpn_portal_listen_port()));
    if (!listen) {
      return err(caused(listen.error(),
                        "failed to parse vpn portal wireguard listen port. " +
                            debug_optional_number(r.has_vpn_portal_listen_port(), r.vpn_portal_listen_port())));
    }
    cfg->set_vpn_portal_config(config::VpnPortalConfig{cidr.value(), listen.value()});
  }

  // 12. Manual routes, also an empty list.
  if (r.has_enable_manual_routes() && r.enable_manual_routes()) {
    std::vector<velmora::net::Ipv4Network> routes;
    for (const auto& text : r.routes()) {
      auto route = velmora::net::parse_ipv4_network(text);
      if (!route) return err(caused(route.error(), "failed to parse route: " + text));
      routes.push_back(route.value());
    }
    cfg->set_routes(std::move(routes));
  }

  // 13. Exit nodes.
  if (r.exit_nodes_size() > 0) {
    std::vector<velmora::net::IpAddr> nodes;
    for (const auto& text : r.exit_nodes()) {
      auto node = velmora::net::parse_ip_addr(text);
      if (!node) return err(caused(node.error(), "failed to parse exit node: " + text));
      nodes.push_back(node.value());
    }
    cfg->set_exit_nodes(std::move(nodes));
  }

  // 14. SOCKS5 portal; a port outside 0..65535 would make no valid URL.
  if (r.has_enable_socks5() && r.enable_socks5() && r.has_socks5_port()) {
    if (r.socks5_port() < 0 || r.socks5_port() > 65535) {
      return err(Error::from_text("invalid socks5 port: " + std::to_string(r.socks5_port())));
    }
    VELMORA_TRY(auto url, parse_url("socks5://0.0.0.0:" + std::to_string(r.socks5_port()),
                                    "failed to parse socks5 portal url: "));
    cfg->set_socks5_portal(std::move(url));
  }

  // 15-16. Mapped listeners, credential file.
  if (r.mapped_listeners_size() > 0) {
    VELMORA_TRY(auto mapped, parse_mapped_listeners({r.mapped_listeners().begin(), r.mapped_listeners().end()}));
    cfg->set_mapped_listeners(std::move(mapped));
  }
  if (r.has_credential_file() && !r.credential_file().empty()) cfg->set_credential_file(r.credential_file());

  // 17. Secure mode.
  if (key_only || r.has_secure_mode()) {
    VELMORA_TRY(auto secure, secure_mode_of(r, key_only));
    cfg->set_secure_mode(std::move(secure));
  } else {
    cfg->set_secure_mode(std::nullopt);
  }

  // 18. Flags and the remaining top-level settings.
  auto flags = config::default_flags();
  apply_flags(r, flags);
  if (r.has_ipv6_public_addr_provider()) cfg->set_ipv6_public_addr_provider(r.ipv6_public_addr_provider());
  if (r.has_ipv6_public_addr_auto()) cfg->set_ipv6_public_addr_auto(r.ipv6_public_addr_auto());
  if (r.has_ipv6_public_addr_prefix() && !r.ipv6_public_addr_prefix().empty()) {
    auto prefix = velmora::net::parse_ipv6_network(r.ipv6_public_addr_prefix());
    if (!prefix) {
      return err(caused(prefix.error(), "failed to parse ipv6 public address prefix: " + r.ipv6_public_addr_prefix()));
    }
    cfg->set_ipv6_public_addr_prefix(prefix.value());
  }
  if (r.has_acl() && acl_has_content(r.acl())) cfg->set_acl(r.acl());
  cfg->set_flags(std::move(flags));
  return cfg;
}

}  // namespace tarnwick::launcher
