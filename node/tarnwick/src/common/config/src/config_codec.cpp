#include "config_codec.hpp"

#include <algorithm>
#include <functional>

#include "config_sections.hpp"
#include "tarnwick/config/acl_table.hpp"
#include "tarnwick/config/flags_table.hpp"
#include "tarnwick/config/toml_writer.hpp"
#include "velmora/base/utf8.hpp"

namespace tarnwick::config {
namespace {

using KeyReader = std::function<Decoded<void>(NodeConfig&, const toml::node&, const std::string&)>;

template <class T, class Reader>
KeyReader into(std::optional<T> NodeConfig::*member, Reader reader) {
  return [member, reader](NodeConfig& config, const toml::node& node, const std::string& path) -> Decoded<void> {
    auto value = reader(node, path);
    if (!value) return velmora::err(std::move(value).error());
    config.*member = std::move(value).value();
    return {};
  };
}

Decoded<std::filesystem::path> read_path(const toml::node& node, const std::string& path) {
  VELMORA_TRY(std::string text, read_text(node, path));
  return std::filesystem::path(text);
}

const std::vector<std::pair<std::string_view, KeyReader>>& key_readers() {
  static const std::vector<std::pair<std::string_view, KeyReader>> readers = {
      {"netns", into(&NodeConfig::netns, read_text)},
      {"hostname", into(&NodeConfig::hostname, read_text)},
      {"instance_name", into(&NodeConfig::instance_name, read_text)},
      {"instance_id", into(&NodeConfig::instance_id, read_instance_id)},
      {"ipv4", into(&NodeConfig::ipv4, read_text)},
      {"ipv6", into(&NodeConfig::ipv6, read_text)},
      {"ipv6_public_addr_provider", into(&NodeConfig::ipv6_public_addr_provider, read_boolean)},
      {"ipv6_public_addr_auto", into(&NodeConfig::ipv6_public_addr_auto, read_boolean)},
      {"ipv6_public_addr_prefix", into(&NodeConfig::ipv6_public_addr_prefix, read_text)},
      {"dhcp", into(&NodeConfig::dhcp, read_boolean)},
      {"network_identity", into(&NodeConfig::network_identity, read_network_identity)},
      {"listeners", into(&NodeConfig::listeners, read_url_list)},
      {"mapped_listeners", into(&NodeConfig::mapped_listeners, read_url_list)},
      {"exit_nodes", into(&NodeConfig::exit_nodes, read_exit_nodes)},
      {"peer", into(&NodeConfig::peer, read_peers)},
      {"proxy_network", into(&NodeConfig::proxy_network, read_proxy_networks)},
      {"vpn_portal_config", into(&NodeConfig::vpn_portal_config, read_vpn_portal)},
      {"routes", into(&NodeConfig::routes, read_routes)},
      {"socks5_proxy", into(&NodeConfig::socks5_proxy, read_url)},
      {"port_forward", into(&NodeConfig::port_forward, read_port_forwards)},
      {"secure_mode", into(&NodeConfig::secure_mode, read_secure_mode)},
      {"flags", into(&NodeConfig::flags, read_generic_table)},
      {"acl", into(&NodeConfig::acl, read_acl)},
      {"tcp_whitelist", into(&NodeConfig::tcp_whitelist, read_text_list)},
      {"udp_whitelist", into(&NodeConfig::udp_whitelist, read_text_list)},
      {"stun_servers", into(&NodeConfig::stun_servers, read_text_list)},
      {"stun_servers_v6", into(&NodeConfig::stun_servers_v6, read_text_list)},
      {"credential_file", into(&NodeConfig::credential_file, read_path)},
      {"source", into(&NodeConfig::source, read_config_source)},
  };
  return readers;
}

TomlItem url_list(const std::vector<velmora::net::Url>& urls) {
  TomlItem item = TomlItem::empty_array();
  for (const auto& url : urls) item.push(TomlItem::string(url.as_str()));
  return item;
}

}  // namespace

Decoded<NodeConfig> decode_node_config(const toml::table& root) {
  NodeConfig config;
  const auto& readers = key_readers();
  for (const auto& [key, node] : entries_in_text_order(root)) {
    for (const auto& [name, reader] : readers) {
      if (name == key) {
        VELMORA_TRY_VOID(reader(config, *node, key));
        break;
      }
    }
  }
  for (auto&& entry : root) {
    const bool known = std::any_of(readers.begin(), readers.end(),
                                   [&](const auto& reader) { return reader.first == entry.first.str(); });
    if (!known) SkippedKeyRecorder::report(std::string(), entry.first);
  }
  return config;
}

std::string encode_node_config(const NodeConfig& c) {
  TomlItem root;
  auto text = [&](std::string_view key, const std::optional<std::string>& value) {
    if (value) root.add(std::string(key), TomlItem::string(*value));
  };
  auto boolean = [&](std::string_view key, const std::optional<bool>& value) {
    if (value) root.add(std::string(key), TomlItem::boolean_value(*value));
  };
  auto texts = [&](std::string_view key, const std::optional<std::vector<std::string>>& value) {
    if (value) root.add(std::string(key), TomlItem::string_array(*value));
  };
  text("netns", c.netns);
  text("hostname", c.hostname);
  text("instance_name", c.instance_name);
  if (c.instance_id) root.add("instance_id", TomlItem::string(to_string(*c.instance_id)));
  text("ipv4", c.ipv4);
  text("ipv6", c.ipv6);
  boolean("ipv6_public_addr_provider", c.ipv6_public_addr_provider);
  boolean("ipv6_public_addr_auto", c.ipv6_public_addr_auto);
  text("ipv6_public_addr_prefix", c.ipv6_public_addr_prefix);
  boolean("dhcp", c.dhcp);
  if (c.network_identity) root.add("network_identity", write_network_identity(*c.network_identity));
  if (c.listeners) root.add("listeners", url_list(*c.listeners));
  if (c.mapped_listeners) root.add("mapped_listeners", url_list(*c.mapped_listeners));
  if (c.exit_nodes) root.add("exit_nodes", write_exit_nodes(*c.exit_nodes));
  if (c.peer) root.add("peer", write_peers(*c.peer));
  if (c.proxy_network) root.add("proxy_network", write_proxy_networks(*c.proxy_network));
  if (c.vpn_portal_config) root.add("vpn_portal_config", write_vpn_portal(*c.vpn_portal_config));
  if (c.routes) root.add("routes", write_routes(*c.routes));
  if (c.socks5_proxy) root.add("socks5_proxy", TomlItem::string(c.socks5_proxy->as_str()));
  if (c.port_forward) root.add("port_forward", write_port_forwards(*c.port_forward));
  if (c.secure_mode) root.add("secure_mode", write_secure_mode(*c.secure_mode));
  if (c.flags) root.add("flags", generic_to_toml(*c.flags));
  if (c.acl) root.add("acl", write_acl(*c.acl));
  texts("tcp_whitelist", c.tcp_whitelist);
  texts("udp_whitelist", c.udp_whitelist);
  texts("stun_servers", c.stun_servers);
  texts("stun_servers_v6", c.stun_servers_v6);
  if (c.credential_file) {
    root.add("credential_file", TomlItem::string(velmora::to_utf8_lossy(c.credential_file->string())));
  }
  if (c.source) root.add("source", write_config_source(*c.source));
  return write_toml_document(root);
}

}  // namespace tarnwick::config
