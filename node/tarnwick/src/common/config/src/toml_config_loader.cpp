/*
 * Loads a node configuration from TOML text, serves it through accessors that lock one mutex and
 * hand out copies, and turns it back into text. Loading parses the text, decodes the table,
 * completes the flags and the identity and then gathers notes; a failure in one of the first steps
 * ends in an error built from masked text. Setters change the record in memory, and dump() encodes
 * a copy of it. Address settings are kept as text and parsed on each read, so an unreadable one
 * reads as absent instead of failing the load.
 */
#include "tarnwick/config/toml_config_loader.hpp"

#include <unistd.h>

#include <algorithm>
#include <climits>

#include "config_codec.hpp"
#include "tarnwick/common/error_constructors.hpp"
#include "tarnwick/config/flags_table.hpp"
#include "tarnwick/config/secret_mask.hpp"
#include "tarnwick/config/stun_defaults.hpp"
#include "velmora/base/debug_quote.hpp"
#include "velmora/base/utf8.hpp"

namespace tarnwick::config {
namespace {

// Three bytes long, so body_offset is 3 for a text that starts with it and 0 otherwise.
constexpr std::string_view kByteOrderMark = "\xEF\xBB\xBF";

// The error of a failed load: the whole text as the caller passed it, with the reader's report as the cause. The
// text holds network and group secrets and private keys, and error texts reach the logs, so it is masked first,
// once, and the excerpt of the report is cut from the masked text too. A fault inside a secret (a secret of the
// wrong type, a bad escape in it) may quote a piece of it in its reason, so that reason's quoted parts are
// masked as well. `body_offset` is the length of a skipped byte-order mark: positions count from after it, and
// masking leaves it in place.
common::Error load_error(std::string_view text, std::size_t body_offset, const toml::source_region& where,
                         std::string reason, std::string path) {
  const std::string masked = mask_secret_values(text);
  const std::string_view masked_body = std::string_view(masked).substr(body_offset);
  // Both bodies are cut at the same offset, so the reported line and column name the same
  // character in each. If the two characters differ, the fault lies in masked text.
  if (is_masked_position(text.substr(body_offset), masked_body, where.begin.line, where.begin.column)) {
    reason = mask_quoted_parts(reason);
  }
  const TomlError cause = TomlError::from_region(masked_body, where, std::move(reason), std::move(path));
  return common::toml_error_with_context(cause, "failed to parse config file: " + masked);
}

// Control characters dropped, at most 32 characters kept.
std::string sanitize_hostname(std::string_view stored) {
  // Decoding first makes the limit count characters, not bytes, so a multi-byte character is never
  // cut in half.
  std::u32string characters = velmora::decode_utf8(stored);
  std::string out;
  std::size_t kept = 0;
  for (char32_t c : characters) {
    if (kept == 32) break;
    // Dropped characters do not use up the limit, because `kept` grows only on append: two tabs
    // followed by 40 letters give 32 letters. A text of control characters alone gives an empty
    // result, which get_hostname() treats as no name.
    if (c < 32 || (c >= 127 && c <= 159)) continue;
    velmora::append_utf8(out, c);
    ++kept;
  }
  return out;
}

// The notes of a load that succeeded: the keys the readers skipped, the [flags] keys that name no flag, and the
// address texts that the accessors will read as absent. In line order.
std::vector<LoadNote> notes_of_load(std::vector<SkippedKey> skipped, const toml::table& root,
                                    TomlConfigLoader& loader) {
  std::vector<LoadNote> notes;
  for (SkippedKey& key : skipped) {
    notes.push_back(LoadNote{key.line, "unknown key `" + key.path + "` is ignored"});
  }
  // Without a [flags] table the pointer is null and this step adds nothing.
  if (const toml::table* flags = root.get_as<toml::table>("flags")) {
    const auto* descriptor = ::common::FlagsInConfig::descriptor();
    for (auto&& entry : *flags) {
      // The field names of the protobuf message are the list of known flags, so a flag added there
      // is recognised here without a change.
      if (descriptor->FindFieldByName(std::string(entry.first.str())) != nullptr) continue;
      notes.push_back(LoadNote{entry.first.source().begin.line,
                               "unknown key `" + child_path("flags", entry.first.str()) + "` is ignored"});
    }
  }
  // Adds a note only when the key holds a string and its accessor returned nothing. An absent key
  // and a readable address both stay silent.
  auto unreadable = [&](std::string_view key, bool reads_as_absent, std::string_view what, std::string_view effect) {
    const toml::node* node = root.get(key);
    const auto* text = node == nullptr ? nullptr : node->as_string();
    if (text == nullptr || !reads_as_absent) return;
    notes.push_back(LoadNote{node->source().begin.line, std::string(key) + " text " +
                                                            velmora::quote_debug(text->get()) + " is not " +
                                                            std::string(what) + ": " + std::string(effect)});
  };
  // These accessors lock config_mutex_ themselves, so the caller must not be holding it.
  unreadable("ipv4", !loader.get_ipv4(), "an address", "no virtual IPv4");
  unreadable("ipv6", !loader.get_ipv6(), "an address", "no virtual IPv6");
  unreadable("ipv6_public_addr_prefix", !loader.get_ipv6_public_addr_prefix(), "an IPv6 prefix",
             "the subnet is taken from the system's routes");
  // Notes on the same line keep the order in which they were gathered: skipped keys, then flags,
  // then addresses.
  std::stable_sort(notes.begin(), notes.end(), [](const LoadNote& a, const LoadNote& b) { return a.line < b.line; });
  return notes;
}

}  // namespace

std::string system_host_name() {
  // The buffer is zeroed and one byte is held back from the call, so the name stays terminated
  // even when it fills all the space offered.
  char buffer[HOST_NAME_MAX + 1] = {};
  // A failed lookup gives an empty string, which get_hostname() passes on to its caller.
  if (::gethostname(buffer, sizeof buffer - 1) != 0) return std::string();
  return velmora::to_utf8_lossy(buffer);
}

velmora::Result<std::shared_ptr<TomlConfigLoader>, common::Error> TomlConfigLoader::new_from_str(
    std::string_view text) {
  const std::size_t body_offset = text.starts_with(kByteOrderMark) ? kByteOrderMark.size() : 0;
  const std::string_view body = text.substr(body_offset);
  // The three failures below (syntax, decoding, flags) all leave through here, so each gets the
  // masked text and positions counted from after the byte-order mark.
  auto refuse = [&](DecodeFailure failure) {
    return velmora::err(load_error(text, body_offset, failure.where, std::move(failure.message),
                                   std::move(failure.path)));
  };

  toml::table root;
  try {
    // The reader is handed the text as given: it skips one leading byte-order mark itself (and counts lines and
    // columns after it, as `body` does). Handed the body, it would skip a second mark that follows the first,
    // and that mark is no TOML.
    root = toml::parse(text);
  } catch (const toml::parse_error& error) {
    // A syntax fault belongs to no decoded key, so the path is left empty.
    return refuse(DecodeFailure{std::string(error.description()),
                                redefined_key_region(body, error.description(), error.source()), std::string()});
  }

  // Gathers the keys that the readers skip, without being passed to them. It has to exist before
  // decoding starts, and take() empties it only after the flags are completed.
  SkippedKeyRecorder skipped;
  auto decoded = decode_node_config(root);
  if (!decoded) return refuse(std::move(decoded).error());
  NodeConfig config = std::move(decoded).value();

  // Effective flags: the table as read, completed from the defaults.
  GenericValue empty_table;
  // When the text has no flags, an empty map is completed instead, so the result comes from the
  // defaults alone.
  empty_table.kind = GenericValue::Kind::Map;
  auto flags = complete_flags(config.flags ? *config.flags : empty_table, root.get("flags"), "flags");
  if (!flags) return refuse(std::move(flags).error());
  // get_flags() and dump() work from this completed message, not from the table in config.flags.
  config.flags_struct = std::move(flags).value();

  // Only a webhook source survives loading.
  if (config.source && config.source->source != ConfigSourceKind::Webhook) config.source.reset();

  // `config` is moved from here on. The remaining steps use the loader's own accessors, which is
  // why it is created before the identity and the notes are done.
  auto loader = std::make_shared<TomlConfigLoader>(Private{}, std::move(config));

  // Complete the identity: default name when absent, empty secret when absent, digest of the two.
  NetworkIdentity identity = loader->get_network_identity();
  // A digest that came with the decoded identity is not carried over: make() derives it anew from
  // the name and the secret. A text naming network "lab" without a secret ends up with "lab", an
  // empty secret and the digest of those two.
  loader->set_network_identity(
      NetworkIdentity::make(std::move(identity.network_name), identity.network_secret.value_or(std::string())));
  // Comes last because it asks the finished loader which addresses it can read. No lock is taken
  // for load_notes_, as no other thread can know the loader yet.
  loader->load_notes_ = notes_of_load(skipped.take(), root, *loader);
  return loader;
}

// A missing id is generated on the first call and stored, so later calls return the same one. Test
// and store share one lock; otherwise two threads could each hand out a different id.
common::Uuid TomlConfigLoader::get_id() {
  std::lock_guard lock(config_mutex_);
  if (!config_.instance_id) config_.instance_id = common::Uuid::new_v4();
  return *config_.instance_id;
}

void TomlConfigLoader::set_id(common::Uuid id) {
  std::lock_guard lock(config_mutex_);
  config_.instance_id = id;
}

// This getter may change the record: the sanitized name replaces the stored one, so a later dump()
// carries the cleaned form. The system name, used as the fallback, is not stored.
std::string TomlConfigLoader::get_hostname() {
  {
    std::lock_guard lock(config_mutex_);
    if (config_.hostname) {
      std::string sanitized = sanitize_hostname(*config_.hostname);
      if (!sanitized.empty()) {
        config_.hostname = sanitized;
        return sanitized;
      }
      // Nothing was left after sanitizing, so the setting is dropped and later calls go straight
      // to the system name.
      config_.hostname.reset();
    }
  }
  // Looked up outside the lock: the system call may take its time.
  return system_host_name();
}

// The name is stored as given; sanitizing waits for the next get_hostname(), so a dump() before
// that holds the raw text.
void TomlConfigLoader::set_hostname(std::optional<std::string> hostname) {
  std::lock_guard lock(config_mutex_);
  config_.hostname = std::move(hostname);
}

std::string TomlConfigLoader::get_inst_name() {
  std::lock_guard lock(config_mutex_);
  // The fallback name is returned but not stored, so dump() still sees the setting as absent.
  return config_.instance_name.value_or("default");
}

void TomlConfigLoader::set_inst_name(std::string name) {
  std::lock_guard lock(config_mutex_);
  config_.instance_name = std::move(name);
}

std::optional<std::string> TomlConfigLoader::get_netns() {
  std::lock_guard lock(config_mutex_);
  return config_.netns;
}

void TomlConfigLoader::set_netns(std::optional<std::string> netns) {
  std::lock_guard lock(config_mutex_);
  config_.netns = std::move(netns);
}

// Copies the text under the lock and parses it after release, so parsing holds up no other
// accessor. Absent and unreadable text both give nullopt.
std::optional<velmora::net::Ipv4Inet> TomlConfigLoader::get_ipv4() {
  std::optional<std::string> text;
  {
    std::lock_guard lock(config_mutex_);
    text = config_.ipv4;
  }
  if (!text) return std::nullopt;
  auto inet = velmora::net::parse_ipv4_inet(*text);
  if (!inet) return std::nullopt;
  // A single-address length (written or implied) reads as the usual /24 of a virtual network.
  if (inet->prefix_len == 32) inet->prefix_len = 24;
  return *inet;
}

// The address is kept as text and parsed again on reading, so one set with length 32 comes back
// from get_ipv4() with length 24.
void TomlConfigLoader::set_ipv4(std::optional<velmora::net::Ipv4Inet> address) {
  std::lock_guard lock(config_mutex_);
  if (address) {
    config_.ipv4 = velmora::net::to_string(*address);
  } else {
    config_.ipv4.reset();
  }
}

// Works like get_ipv4(), except that the prefix length is returned as parsed, with no
// single-address length widened.
std::optional<velmora::net::Ipv6Inet> TomlConfigLoader::get_ipv6() {
  std::optional<std::string> text;
  {
    std::lock_guard lock(config_mutex_);
    text = config_.ipv6;
  }
  if (!text) return std::nullopt;
  auto inet = velmora::net::parse_ipv6_inet(*text);
  if (!inet) return std::nullopt;
  return *inet;
}

void TomlConfigLoader::set_ipv6(std::optional<velmora::net::Ipv6Inet> address) {
  std::lock_guard lock(config_mutex_);
  if (address) {
    config_.ipv6 = velmora::net::to_string(*address);
  } else {
    config_.ipv6.reset();
  }
}

bool TomlConfigLoader::get_ipv6_public_addr_provider() {
  std::lock_guard lock(config_mutex_);
  return config_.ipv6_public_addr_provider.value_or(false);
}

void TomlConfigLoader::set_ipv6_public_addr_provider(bool value) {
  std::lock_guard lock(config_mutex_);
  config_.ipv6_public_addr_provider = value;
}

bool TomlConfigLoader::get_ipv6_public_addr_auto() {
  std::lock_guard lock(config_mutex_);
  return config_.ipv6_public_addr_auto.value_or(false);
}

void TomlConfigLoader::set_ipv6_public_addr_auto(bool value) {
  std::lock_guard lock(config_mutex_);
  config_.ipv6_public_addr_auto = value;
}

// The result does not tell an absent prefix from an unreadable one; the notes made at load time
// do.
std::optional<velmora::net::Ipv6Network> TomlConfigLoader::get_ipv6_public_addr_prefix() {
  std::optional<std::string> text;
  {
    std::lock_guard lock(config_mutex_);
    text = config_.ipv6_public_addr_prefix;
  }
  if (!text) return std::nullopt;
  auto network = velmora::net::parse_ipv6_network(*text);
  if (!network) return std::nullopt;
  return *network;
}

void TomlConfigLoader::set_ipv6_public_addr_prefix(std::optional<velmora::net::Ipv6Network> prefix) {
  std::lock_guard lock(config_mutex_);
  if (prefix) {
    config_.ipv6_public_addr_prefix = velmora::net::to_string(*prefix);
  } else {
    config_.ipv6_public_addr_prefix.reset();
  }
}

bool TomlConfigLoader::get_dhcp() {
  std::lock_guard lock(config_mutex_);
  return config_.dhcp.value_or(false);
}

void TomlConfigLoader::set_dhcp(bool value) {
  std::lock_guard lock(config_mutex_);
  config_.dhcp = value;
}

velmora::Result<void, common::Error> TomlConfigLoader::add_proxy_cidr(velmora::net::Ipv4Network cidr,
                                                              std::optional<velmora::net::Ipv4Network> mapped) {
  std::lock_guard lock(config_mutex_);
  if (!config_.proxy_network) config_.proxy_network.emplace();
  if (mapped && mapped->prefix_len() != cidr.prefix_len()) {
    return velmora::err(common::error_from_text("Mapped CIDR must have the same network length as the original CIDR: " +
                                        std::to_string(cidr.prefix_len()) + " != " +
                                        std::to_string(mapped->prefix_len())));
  }
  // Only a match of both network and mapping counts as a duplicate, and adding it again succeeds
  // without a change. The same network with another mapping becomes a second entry.
  for (const auto& entry : *config_.proxy_network) {
    if (entry.cidr == cidr && entry.mapped_cidr == mapped) return {};
  }
  config_.proxy_network->push_back(ProxyNetworkConfig{cidr, mapped, std::nullopt});
  return {};
}

// Removes all entries of this network, whatever their mapping; finding none is not an error. The
// list stays present even when it ends up empty, unlike after clear_proxy_cidrs().
void TomlConfigLoader::remove_proxy_cidr(velmora::net::Ipv4Network cidr) {
  std::lock_guard lock(config_mutex_);
  if (!config_.proxy_network) return;
  std::erase_if(*config_.proxy_network, [&](const ProxyNetworkConfig& entry) { return entry.cidr == cidr; });
}

void TomlConfigLoader::clear_proxy_cidrs() {
  std::lock_guard lock(config_mutex_);
  config_.proxy_network.reset();
}

std::vector<ProxyNetworkConfig> TomlConfigLoader::get_proxy_cidrs() {
  std::lock_guard lock(config_mutex_);
  if (!config_.proxy_network) return {};
  return clone_proxy_network_configs(*config_.proxy_network);
}

// new_from_str() relies on this fallback to get a name for a text without an identity.
NetworkIdentity TomlConfigLoader::get_network_identity() {
  std::lock_guard lock(config_mutex_);
  if (config_.network_identity) return *config_.network_identity;
  return NetworkIdentity::default_identity();
}

// The identity is stored as it is, with no new digest computed, so a changed name or secret calls
// for a fresh NetworkIdentity::make() first.
void TomlConfigLoader::set_network_identity(NetworkIdentity identity) {
  std::lock_guard lock(config_mutex_);
  config_.network_identity = std::move(identity);
}

// An absent setting and an empty list look the same here; get_listeners() keeps them apart.
std::vector<velmora::net::Url> TomlConfigLoader::get_listener_uris() {
  std::lock_guard lock(config_mutex_);
  return config_.listeners.value_or(std::vector<velmora::net::Url>{});
}

std::vector<PeerConfig> TomlConfigLoader::get_peers() {
  std::lock_guard lock(config_mutex_);
  return config_.peer.value_or(std::vector<PeerConfig>{});
}

// Even an empty vector is stored as a present setting, so this call cannot make the setting absent
// again.
void TomlConfigLoader::set_peers(std::vector<PeerConfig> peers) {
  std::lock_guard lock(config_mutex_);
  config_.peer = std::move(peers);
}

std::optional<std::vector<velmora::net::Url>> TomlConfigLoader::get_listeners() {
  std::lock_guard lock(config_mutex_);
  return config_.listeners;
}

void TomlConfigLoader::set_listeners(std::vector<velmora::net::Url> listeners) {
  std::lock_guard lock(config_mutex_);
  config_.listeners = std::move(listeners);
}

std::vector<velmora::net::Url> TomlConfigLoader::get_mapped_listeners() {
  std::lock_guard lock(config_mutex_);
  return config_.mapped_listeners.value_or(std::vector<velmora::net::Url>{});
}

void TomlConfigLoader::set_mapped_listeners(std::optional<std::vector<velmora::net::Url>> listeners) {
  std::lock_guard lock(config_mutex_);
  config_.mapped_listeners = std::move(listeners);
}

std::optional<VpnPortalConfig> TomlConfigLoader::get_vpn_portal_config() {
  std::lock_guard lock(config_mutex_);
  return config_.vpn_portal_config;
}

void TomlConfigLoader::set_vpn_portal_config(std::optional<VpnPortalConfig> config) {
  std::lock_guard lock(config_mutex_);
  config_.vpn_portal_config = std::move(config);
}

::common::FlagsInConfig TomlConfigLoader::get_flags() {
  std::lock_guard lock(config_mutex_);
  // The plain message default serves only a record without flags_struct; new_from_str() returns a
  // loader only after filling it.
  return config_.flags_struct.value_or(::common::FlagsInConfig{});
}

// Replaces the whole message. Changing one flag means get_flags(), an edit and this call, and
// since the two calls lock separately, a change made by another thread in between is overwritten.
void TomlConfigLoader::set_flags(::common::FlagsInConfig flags) {
  std::lock_guard lock(config_mutex_);
  config_.flags_struct = std::move(flags);
}

std::vector<velmora::net::IpAddr> TomlConfigLoader::get_exit_nodes() {
  std::lock_guard lock(config_mutex_);
  return config_.exit_nodes.value_or(std::vector<velmora::net::IpAddr>{});
}

void TomlConfigLoader::set_exit_nodes(std::vector<velmora::net::IpAddr> nodes) {
  std::lock_guard lock(config_mutex_);
  config_.exit_nodes = std::move(nodes);
}

// Absent and empty are different answers here, and the caller has to handle both.
std::optional<std::vector<velmora::net::Ipv4Network>> TomlConfigLoader::get_routes() {
  std::lock_guard lock(config_mutex_);
  return config_.routes;
}

void TomlConfigLoader::set_routes(std::optional<std::vector<velmora::net::Ipv4Network>> routes) {
  std::lock_guard lock(config_mutex_);
  config_.routes = std::move(routes);
}

std::optional<velmora::net::Url> TomlConfigLoader::get_socks5_portal() {
  std::lock_guard lock(config_mutex_);
  return config_.socks5_proxy;
}

void TomlConfigLoader::set_socks5_portal(std::optional<velmora::net::Url> url) {
  std::lock_guard lock(config_mutex_);
  config_.socks5_proxy = std::move(url);
}

std::vector<PortForwardConfig> TomlConfigLoader::get_port_forwards() {
  std::lock_guard lock(config_mutex_);
  return config_.port_forward.value_or(std::vector<PortForwardConfig>{});
}

void TomlConfigLoader::set_port_forwards(std::vector<PortForwardConfig> forwards) {
  std::lock_guard lock(config_mutex_);
  config_.port_forward = std::move(forwards);
}

std::optional<::acl::Acl> TomlConfigLoader::get_acl() {
  std::lock_guard lock(config_mutex_);
  return config_.acl;
}

void TomlConfigLoader::set_acl(std::optional<::acl::Acl> acl) {
  std::lock_guard lock(config_mutex_);
  config_.acl = std::move(acl);
}

std::vector<std::string> TomlConfigLoader::get_tcp_whitelist() {
  std::lock_guard lock(config_mutex_);
  return config_.tcp_whitelist.value_or(std::vector<std::string>{});
}

void TomlConfigLoader::set_tcp_whitelist(std::vector<std::string> whitelist) {
  std::lock_guard lock(config_mutex_);
  config_.tcp_whitelist = std::move(whitelist);
}

std::vector<std::string> TomlConfigLoader::get_udp_whitelist() {
  std::lock_guard lock(config_mutex_);
  return config_.udp_whitelist.value_or(std::vector<std::string>{});
}

void TomlConfigLoader::set_udp_whitelist(std::vector<std::string> whitelist) {
  std::lock_guard lock(config_mutex_);
  config_.udp_whitelist = std::move(whitelist);
}

// The built-in list is not filled in for an absent setting; nullopt is passed on to the caller.
std::optional<std::vector<std::string>> TomlConfigLoader::get_stun_servers() {
  std::lock_guard lock(config_mutex_);
  return config_.stun_servers;
}

void TomlConfigLoader::set_stun_servers(std::optional<std::vector<std::string>> servers) {
  std::lock_guard lock(config_mutex_);
  config_.stun_servers = std::move(servers);
}

std::optional<std::vector<std::string>> TomlConfigLoader::get_stun_servers_v6() {
  std::lock_guard lock(config_mutex_);
  return config_.stun_servers_v6;
}

void TomlConfigLoader::set_stun_servers_v6(std::optional<std::vector<std::string>> servers) {
  std::lock_guard lock(config_mutex_);
  config_.stun_servers_v6 = std::move(servers);
}

std::optional<::common::SecureModeConfig> TomlConfigLoader::get_secure_mode() {
  std::lock_guard lock(config_mutex_);
  return config_.secure_mode;
}

void TomlConfigLoader::set_secure_mode(std::optional<::common::SecureModeConfig> config) {
  std::lock_guard lock(config_mutex_);
  config_.secure_mode = std::move(config);
}

std::optional<std::filesystem::path> TomlConfigLoader::get_credential_file() {
  std::lock_guard lock(config_mutex_);
  return config_.credential_file;
}

void TomlConfigLoader::set_credential_file(std::optional<std::filesystem::path> path) {
  std::lock_guard lock(config_mutex_);
  config_.credential_file = std::move(path);
}

bool TomlConfigLoader::get_origin_flag() {
  std::lock_guard lock(config_mutex_);
  return config_.source && config_.source->source == ConfigSourceKind::Webhook;
}

// False removes the source whatever its kind, not just a webhook one.
void TomlConfigLoader::set_origin_flag(bool from_webhook) {
  std::lock_guard lock(config_mutex_);
  if (from_webhook) {
    config_.source = ConfigSourceConfig{ConfigSourceKind::Webhook};
  } else {
    config_.source.reset();
  }
}

// Works on a copy, so the settings left out below stay in the loader.
std::string TomlConfigLoader::dump() {
  // The flags are read in one locked step and the record copied in a second; the text is built unlocked.
  GenericValue flags_to_dump = flags_to_write(get_flags());
  NodeConfig copy;
  {
    std::lock_guard lock(config_mutex_);
    copy = config_;
  }
  if (copy.source && copy.source->source != ConfigSourceKind::Webhook) copy.source.reset();
  // The table read from the text is replaced here because set_flags() updates only flags_struct,
  // and the old table would miss such changes.
  copy.flags = std::move(flags_to_dump);
  // A list equal to the built-in one is left out, so loading the dumped text gives an absent
  // setting. The comparison includes order: the same servers rearranged are kept.
  if (copy.stun_servers && *copy.stun_servers == builtin_stun_servers()) copy.stun_servers.reset();
  if (copy.stun_servers_v6 && *copy.stun_servers_v6 == builtin_stun_servers_v6()) copy.stun_servers_v6.reset();
  return encode_node_config(copy);
}

}  // namespace tarnwick::config
