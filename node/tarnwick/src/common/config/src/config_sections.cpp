#include "config_sections.hpp"

#include "tarnwick/common/fixed_text.hpp"
#include "velmora/base/decode_messages.hpp"

namespace tarnwick::config {
namespace {

using velmora::net::Ipv4Network;
using velmora::net::SocketAddr;
using velmora::net::Url;

// Field readers that store into a record under construction.
template <class T, class Reader>
RecordField field(std::string_view name, bool required, T& target, Reader reader) {
  return RecordField{name, required, [&target, reader](const toml::node& node, const std::string& path) -> Decoded<void> {
                       auto value = reader(node, path);
                       if (!value) return velmora::err(std::move(value).error());
                       target = std::move(value).value();
                       return {};
                     }};
}

TomlItem list_item(std::vector<TomlItem> elements) {
  TomlItem item = TomlItem::empty_array();
  item.array = std::move(elements);
  return item;
}

}  // namespace

// ---- network_identity ----------------------------------------------------------------------------------------

Decoded<NetworkIdentity> read_network_identity(const toml::node& node, const std::string& path) {
  NetworkIdentity identity;
  std::optional<std::string> secret;
  VELMORA_TRY_VOID(read_record(node, path,
                               {field("network_name", true, identity.network_name, read_text),
                                field("network_secret", false, secret, read_text)},
                               {"NetworkIdentity", 2, true}));
  identity.network_secret = std::move(secret);
  return identity;
}

TomlItem write_network_identity(const NetworkIdentity& identity) {
  TomlItem table;
  table.add("network_name", TomlItem::string(identity.network_name));
  if (identity.network_secret) table.add("network_secret", TomlItem::string(*identity.network_secret));
  return table;
}

// ---- peer ----------------------------------------------------------------------------------------------------

Decoded<std::vector<PeerConfig>> read_peers(const toml::node& node, const std::string& path) {
  return read_list<PeerConfig>(node, path, [](const toml::node& element, const std::string& at) -> Decoded<PeerConfig> {
    std::optional<Url> uri;
    std::optional<std::string> key;
    VELMORA_TRY_VOID(read_record(element, at,
                                 {field("uri", true, uri, read_url), field("peer_public_key", false, key, read_text)},
                                 {"PeerConfig", 2, true}));
    return PeerConfig{std::move(*uri), std::move(key)};
  });
}

TomlItem write_peers(const std::vector<PeerConfig>& peers) {
  std::vector<TomlItem> tables;
  for (const auto& peer : peers) {
    TomlItem table;
    table.add("uri", TomlItem::string(peer.uri.as_str()));
    if (peer.peer_public_key) table.add("peer_public_key", TomlItem::string(*peer.peer_public_key));
    tables.push_back(std::move(table));
  }
  return list_item(std::move(tables));
}

// ---- source --------------------------------------------------------------------------------------------------

namespace {

Decoded<ConfigSourceKind> read_source_kind(const toml::node& node, const std::string& path) {
  auto by_name = [&](std::string_view name) -> Decoded<ConfigSourceKind> {
    if (name == "user") return ConfigSourceKind::User;
    if (name == "webhook") return ConfigSourceKind::Webhook;
    return velmora::err(failure_at(node, velmora::unknown_variant(name, {"user", "webhook"}), path));
  };
  if (const auto* text = node.as_string()) return by_name(text->get());
  if (const auto* table = node.as_table()) {
    if (table->size() != 1) return velmora::err(failure_at(node, common::wanted_one_element(table->size()), path));
    std::string key;
    const toml::node* value = nullptr;
    for (auto&& [k, v] : *table) {
      key = std::string(k.str());
      value = &v;
    }
    VELMORA_TRY(ConfigSourceKind kind, by_name(key));
    // A variant without data is written as an empty table or an empty array.
    bool empty = (value->as_table() != nullptr && value->as_table()->empty()) ||
                 (value->as_array() != nullptr && value->as_array()->empty());
    if (!empty) return velmora::err(type_failure(*value, "unit variant", child_path(path, key)));
    return kind;
  }
  return velmora::err(failure_at(node, std::string(common::kWantedStringOrTable), path));
}

}  // namespace

Decoded<ConfigSourceConfig> read_config_source(const toml::node& node, const std::string& path) {
  ConfigSourceConfig config;
  VELMORA_TRY_VOID(read_record(node, path, {field("source", true, config.source, read_source_kind)},
                               {"ConfigSourceConfig", 1, true}));
  return config;
}

TomlItem write_config_source(const ConfigSourceConfig& source) {
  TomlItem table;
  table.add("source", TomlItem::string(source.source == ConfigSourceKind::Webhook ? "webhook" : "user"));
  return table;
}

// ---- instance_id ---------------------------------------------------------------------------------------------

Decoded<common::Uuid> read_instance_id(const toml::node& node, const std::string& path) {
  if (const auto* text = node.as_string()) {
    auto uuid = common::Uuid::parse(text->get());
    if (!uuid) return velmora::err(failure_at(node, uuid.error().message(), path));
    return *uuid;
  }
  if (const auto* array = node.as_array()) {
    if (array->size() < 16) {
      return velmora::err(failure_at(node, velmora::invalid_length(array->size(), "a UUID string"), path));
    }
    common::Uuid uuid;
    for (std::size_t i = 0; i < 16; ++i) {
      const toml::node& element = (*array)[i];
      const auto* number = element.as_integer();
      if (number == nullptr) return velmora::err(type_failure(element, "u8", index_path(path, i)));
      if (number->get() < 0 || number->get() > 255) {
        return velmora::err(failure_at(element, velmora::invalid_value(velmora::found_integer(number->get()), "u8"),
                                       index_path(path, i)));
      }
      uuid.bytes[i] = static_cast<std::uint8_t>(number->get());
    }
    return uuid;
  }
  return velmora::err(type_failure(node, "a UUID string", path));
}

// ---- exit_nodes and routes -----------------------------------------------------------------------------------

Decoded<std::vector<velmora::net::IpAddr>> read_exit_nodes(const toml::node& node, const std::string& path) {
  return read_list<velmora::net::IpAddr>(node, path,
                                  [](const toml::node& element, const std::string& at) -> Decoded<velmora::net::IpAddr> {
                                    const auto* text = element.as_string();
                                    if (text == nullptr) return velmora::err(type_failure(element, "IP address", at));
                                    auto addr = velmora::net::parse_ip_addr(text->get());
                                    if (!addr) return velmora::err(failure_at(element, addr.error().message(), at));
                                    return *addr;
                                  });
}

TomlItem write_exit_nodes(const std::vector<velmora::net::IpAddr>& nodes) {
  TomlItem item = TomlItem::empty_array();
  for (const auto& addr : nodes) item.push(TomlItem::string(velmora::net::to_string(addr)));
  return item;
}

Decoded<std::vector<Ipv4Network>> read_routes(const toml::node& node, const std::string& path) {
  return read_list<Ipv4Network>(node, path, read_ipv4_network);
}

TomlItem write_routes(const std::vector<Ipv4Network>& routes) {
  TomlItem item = TomlItem::empty_array();
  for (const auto& route : routes) item.push(TomlItem::string(velmora::net::to_string(route)));
  return item;
}

// ---- secure_mode ---------------------------------------------------------------------------------------------

Decoded<::common::SecureModeConfig> read_secure_mode(const toml::node& node, const std::string& path) {
  bool enabled = false;
  std::optional<std::string> private_key;
  std::optional<std::string> public_key;
  VELMORA_TRY_VOID(read_record(node, path,
                               {field("enabled", true, enabled, read_boolean),
                                field("local_private_key", false, private_key, read_text),
                                field("local_public_key", false, public_key, read_text)},
                               {"SecureModeConfig", 3, true}));
  ::common::SecureModeConfig config;
  config.set_enabled(enabled);
  if (private_key) config.set_local_private_key(*private_key);
  if (public_key) config.set_local_public_key(*public_key);
  return config;
}

TomlItem write_secure_mode(const ::common::SecureModeConfig& config) {
  TomlItem table;
  table.add("enabled", TomlItem::boolean_value(config.enabled()));
  if (config.has_local_private_key()) table.add("local_private_key", TomlItem::string(config.local_private_key()));
  if (config.has_local_public_key()) table.add("local_public_key", TomlItem::string(config.local_public_key()));
  return table;
}

// ---- port_forward --------------------------------------------------------------------------------------------

Decoded<std::vector<PortForwardConfig>> read_port_forwards(const toml::node& node, const std::string& path) {
  return read_list<PortForwardConfig>(
      node, path, [](const toml::node& element, const std::string& at) -> Decoded<PortForwardConfig> {
        PortForwardConfig config;
        VELMORA_TRY_VOID(read_record(element, at,
                                     {field("bind_addr", true, config.bind_addr, read_socket_addr),
                                      field("dst_addr", true, config.dst_addr, read_socket_addr),
                                      field("proto", true, config.proto, read_text)},
                                     {"PortForwardConfig", 3, true}));
        return config;
      });
}

TomlItem write_port_forwards(const std::vector<PortForwardConfig>& forwards) {
  std::vector<TomlItem> tables;
  for (const auto& forward : forwards) {
    TomlItem table;
    table.add("bind_addr", TomlItem::string(velmora::net::to_string(forward.bind_addr)));
    table.add("dst_addr", TomlItem::string(velmora::net::to_string(forward.dst_addr)));
    table.add("proto", TomlItem::string(forward.proto));
    tables.push_back(std::move(table));
  }
  return list_item(std::move(tables));
}

// ---- vpn_portal_config ---------------------------------------------------------------------------------------

Decoded<VpnPortalConfig> read_vpn_portal(const toml::node& node, const std::string& path) {
  VpnPortalConfig config;
  VELMORA_TRY_VOID(read_record(node, path,
                               {field("client_cidr", true, config.client_cidr, read_ipv4_network),
                                field("wireguard_listen", true, config.wireguard_listen, read_socket_addr)},
                               {"VpnPortalConfig", 2, true}));
  return config;
}

TomlItem write_vpn_portal(const VpnPortalConfig& portal) {
  TomlItem table;
  table.add("client_cidr", TomlItem::string(velmora::net::to_string(portal.client_cidr)));
  table.add("wireguard_listen", TomlItem::string(velmora::net::to_string(portal.wireguard_listen)));
  return table;
}

// ---- proxy_network -------------------------------------------------------------------------------------------

Decoded<std::vector<ProxyNetworkConfig>> read_proxy_networks(const toml::node& node, const std::string& path) {
  return read_list<ProxyNetworkConfig>(
      node, path, [](const toml::node& element, const std::string& at) -> Decoded<ProxyNetworkConfig> {
        ProxyNetworkConfig config;
        VELMORA_TRY_VOID(read_record(element, at,
                                     {field("cidr", true, config.cidr, read_ipv4_network),
                                      field("mapped_cidr", false, config.mapped_cidr, read_ipv4_network),
                                      field("allow", false, config.allow, read_text_list)},
                                     {"ProxyNetworkConfig", 3, true}));
        return config;
      });
}

TomlItem write_proxy_networks(const std::vector<ProxyNetworkConfig>& networks) {
  std::vector<TomlItem> tables;
  for (const auto& network : networks) {
    TomlItem table;
    table.add("cidr", TomlItem::string(velmora::net::to_string(network.cidr)));
    if (network.mapped_cidr) table.add("mapped_cidr", TomlItem::string(velmora::net::to_string(*network.mapped_cidr)));
    if (network.allow) table.add("allow", TomlItem::string_array(*network.allow));
    tables.push_back(std::move(table));
  }
  return list_item(std::move(tables));
}

}  // namespace tarnwick::config
