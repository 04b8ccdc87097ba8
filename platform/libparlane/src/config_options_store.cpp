#include "parlane_core/config_options_store.hpp"

#include <nlohmann/json.hpp>

#include "parlane_core/peer_config.hpp"
#include "parlane_core/service_link.hpp"
#include "parlane_core/user_default_config.hpp"
#include "service/config/config.hpp"
#include "service/config/local_config.hpp"
#include "service/config/protection.hpp"
#include "service/config/settings.hpp"

namespace velmora::platform::parlane {

namespace {

using TextMap = std::map<std::string, std::string>;

std::string text_of(const TextMap& map, const std::string& key) {
  auto found = map.find(key);
  return found == map.end() ? std::string() : found->second;
}

// Sets or removes one entry; true when the map changed.
bool put(TextMap& map, const std::string& key, const std::string& value) {
  if (value.empty()) return map.erase(key) > 0;
  auto found = map.find(key);
  if (found != map.end() && found->second == value) return false;
  map[key] = value;
  return true;
}

// The peer options that hold a password are kept in the peer's file in the protected form the service's store
// gives its own secrets (sealed under the machine key), never as typed.
bool is_secret_peer_option(const std::string& key) { return key == "password" || key == "os-password"; }

// A write to one table of a peer's file; the file is read afresh and stored only when the table changed.
void set_peer_value(const std::string& peer, TextMap PeerConfig::*table, const std::string& key,
                    const std::string& value) {
  if (peer.empty()) return;
  PeerConfig record = PeerConfig::load(peer);
  std::string stored = value;
  if (table == &PeerConfig::options && is_secret_peer_option(key) && !value.empty()) {
    stored = service::config::keep_or_protect_text(value, text_of(record.options, key));
    // A password longer than the protected form takes is refused rather than kept in the clear.
    if (stored.empty()) return;
  }
  if (put(record.*table, key, stored)) PeerConfig::store(peer, record);
}

std::string get_peer_option(const std::string& peer, const std::string& key) {
  std::string stored = text_of(PeerConfig::load(peer).options, key);
  if (stored.empty() || !is_secret_peer_option(key)) return stored;
  // A file written before passwords were protected still reads as it was written.
  auto opened = service::config::unprotect_text(stored);
  return opened.opened ? std::move(opened.text) : stored;
}

// The defaults of new sessions are display settings: the build's display overrides win, its display defaults fill
// in, and the setter refuses what it refuses for the local options.
std::string get_user_default(const std::string& key) {
  const UserDefaultConfig record = UserDefaultConfig::load();
  return service::config::lookup_option(service::config::override_display_settings(), record.options,
                                        service::config::default_display_settings(), key)
      .value_or("");
}

void set_user_default(const std::string& key, const std::string& value) {
  const bool storable = service::config::is_option_storable(service::config::override_display_settings(), key,
                                                            service::config::default_display_settings(), value);
  UserDefaultConfig record = UserDefaultConfig::load();
  if (put(record.options, key, storable ? value : std::string())) UserDefaultConfig::store(record);
}

}  // namespace

std::string ConfigOptionsStore::get(OptionFamily family, const std::string& peer, const std::string& key) const {
  switch (family) {
    case OptionFamily::kMain:
      return service::config::Config::get_option(key);
    case OptionFamily::kLocal:
      return service::config::LocalConfig::get_option(key);
    case OptionFamily::kUi:
      return service::config::LocalConfig::get_ui_option(key);
    case OptionFamily::kPeer:
      return peer.empty() ? std::string() : get_peer_option(peer, key);
    case OptionFamily::kPeerUi:
      return peer.empty() ? std::string() : text_of(PeerConfig::load(peer).ui_options, key);
    case OptionFamily::kUserDefault:
      return get_user_default(key);
  }
  return {};
}

velmora::Result<void, std::string> ConfigOptionsStore::set(OptionFamily family, const std::string& peer,
                                                           const std::string& key, const std::string& value) {
  switch (family) {
    case OptionFamily::kMain: {
      auto stored = service::config::Config::set_option_reported(key, value);
      // The service takes the record from memory, which holds the change even when the file does not.
      push_records_to_service_later();
      return stored;
    }
    case OptionFamily::kLocal:
      service::config::LocalConfig::set_option(key, value);
      return {};
    case OptionFamily::kUi:
      service::config::LocalConfig::set_ui_option(key, value);
      return {};
    case OptionFamily::kPeer:
      set_peer_value(peer, &PeerConfig::options, key, value);
      return {};
    case OptionFamily::kPeerUi:
      set_peer_value(peer, &PeerConfig::ui_options, key, value);
      return {};
    case OptionFamily::kUserDefault:
      set_user_default(key, value);
      return {};
  }
  return {};
}

std::map<std::string, std::string> ConfigOptionsStore::main_options() const {
  return service::config::Config::get_options();
}

std::string ConfigOptionsStore::buildin_option(const std::string& key) const {
  return service::config::builtin_settings().get(key).value_or("");
}

bool ConfigOptionsStore::is_option_fixed(const std::string& key) const {
  return service::config::override_settings().contains(key) ||
         service::config::local_override_settings().contains(key) ||
         service::config::override_display_settings().contains(key);
}

void ConfigOptionsStore::set_buildin_option(const std::string& key, const std::string& value) {
  service::config::builtin_settings().set(key, value);
}

void ConfigOptionsStore::fix_option(const std::string& key, const std::string& value) {
  // As a build's override settings would: the key's class decides which override map holds it.
  nlohmann::json settings = nlohmann::json::object();
  settings[key] = value;
  service::config::apply_settings_object(settings, service::config::SettingsKind::Override);
}

}  // namespace velmora::platform::parlane
