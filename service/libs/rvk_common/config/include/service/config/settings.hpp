#pragma once
// The process-wide settings maps filled once from the signed custom client configuration, the key classes that
// decide which map an entry enters, and the lookup and refusal rules shared by the options and the local options.
//
// The maps are filled before the IPC server and the other threads start and never change afterwards; each has its
// own reader-writer lock all the same.

#include <map>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

namespace service::config {

// A text-to-text map behind its own reader-writer lock.
struct SettingsMap {
  mutable std::shared_mutex mutex;  // guards values
  std::map<std::string, std::string> values;

  std::optional<std::string> get(std::string_view key) const;
  bool contains(std::string_view key) const;
  std::map<std::string, std::string> copy() const;
  void set(std::string key, std::string value);
  void clear();
};

SettingsMap& override_settings();
SettingsMap& default_settings();
SettingsMap& builtin_settings();
SettingsMap& local_override_settings();
SettingsMap& local_default_settings();
SettingsMap& override_display_settings();
SettingsMap& default_display_settings();
// The custom client configuration's top-level text entries; read here only for "password" and "salt".
SettingsMap& preset_settings();

extern const std::vector<std::string_view> settings_keys;          // 61 keys
extern const std::vector<std::string_view> local_settings_keys;    // 49 keys
extern const std::vector<std::string_view> display_settings_keys;  // 29 keys
extern const std::vector<std::string_view> builtin_settings_keys;  // 36 keys

// The local key that routes the user interface's HTTP requests through the native core.
inline constexpr std::string_view kUiHttpOnCoreKey = "enable-ui-http-on-core";

enum class SettingsKind { Default, Override };

// Enters the members of one settings object of the custom client configuration ("default-settings" or
// "override-settings") into the maps of its kind. Members whose value is not a JSON text are skipped; a key of
// no class enters the display, local, settings and built-in maps under two names each: every "_" made "-", and
// every "-" and "_" made "_".
void apply_settings_object(const nlohmann::json& object, SettingsKind kind);

// The value of the first map holding the key: `first` (locked here), `middle` (its lock held by the caller),
// `last` (locked here). A map holds a key even when its value is empty.
std::optional<std::string> lookup_option(const SettingsMap& first, const std::map<std::string, std::string>& middle,
                                         const SettingsMap& last, std::string_view key);
// False when the override map holds the key, or the default map holds it with exactly this value.
bool is_option_storable(const SettingsMap& overrides, std::string_view key, const SettingsMap& defaults,
                        std::string_view value);
// "enable-" keys: true unless "N"; "allow-" keys, "stop-service", "direct-server", "force-always-relay": true
// only for "Y"; every other key: true unless "N".
bool option_to_bool(std::string_view key, std::string_view value);
// The built-in setting "disable-unlock-pin" is exactly "Y".
bool is_unlock_pin_disabled();

}  // namespace service::config
