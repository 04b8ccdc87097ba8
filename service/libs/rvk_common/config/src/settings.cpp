#include "service/config/settings.hpp"

#include <algorithm>
#include <mutex>
#include <nlohmann/json.hpp>

namespace service::config {

const std::vector<std::string_view> settings_keys = {
    "access-mode", "enable-keyboard", "enable-clipboard", "enable-file-transfer", "enable-camera",
    "enable-terminal", "enable-remote-printer", "enable-audio", "enable-tunnel", "enable-remote-restart",
    "enable-record-session", "enable-block-input", "enable-privacy-mode", "allow-scope-violation-close",
    "allow-scope-violation-alarm", "allow-remote-config-modification", "allow-numeric-one-time-password",
    "enable-lan-discovery", "direct-server", "direct-access-port", "whitelist", "id-whitelist",
    "allow-auto-disconnect", "auto-disconnect-timeout", "allow-only-conn-window-open",
    "allow-auto-record-incoming", "windows-service-video-save-directory", "enable-abr", "allow-remove-wallpaper",
    "allow-always-software-render", "enable-hwcodec", "approve-mode", "verification-method",
    "temporary-password-length", "proxy-url", "proxy-username", "proxy-password", "custom-rendezvous-server",
    "api-server", "key", "allow-websocket", "preset-address-book-name", "preset-address-book-tag",
    "preset-address-book-alias", "preset-address-book-password", "preset-address-book-note",
    "preset-device-username", "preset-device-name", "preset-note", "enable-directx-capture",
    "enable-android-software-encoding-half-scale", "enable-trusted-devices", "relay-server", "ice-servers",
    "disable-udp", "allow-insecure-tls-fallback", "keep-awake-during-incoming-sessions", "allow-display-wakelock",
    "allow-auto-update", "allow-kcp-congestion-control", "allow-webrtc-congestion-control",
};

const std::vector<std::string_view> local_settings_keys = {
    "theme", "lang", "enable-confirm-closing-tabs", "enable-open-new-connections-in-tabs", "use-texture-render",
    "allow-d3d-render", "sync-ab-with-recent-sessions", "sync-ab-tags", "filter-ab-by-intersection",
    "remote-menubar-drag-left", "remote-menubar-drag-right", "hideAbTagsPanel", "remoteMenubarState",
    "peer-sorting", "peer-tab-index", "peer-tab-order", "peer-tab-visible", "peer-card-ui-type", "current-ab-name",
    "disable-floating-window", "floating-window-size", "floating-window-untouchable",
    "floating-window-transparency", "floating-window-svg", "keep-screen-on", "keep-awake-during-outgoing-sessions",
    "disable-group-panel", "disable-discovery-panel", "pre-elevate-service", "allow-remote-cm-modification",
    "allow-sync-clipboard-between-sessions", "enable-check-update", "printer-incomming-job-action",
    "allow-printer-auto-print", "printer-selected-name", "allow-auto-record-outgoing", "hide-recording-button",
    "video-save-directory", "enable-tcp-punch", "enable-udp-punch", "enable-ipv6-punch", "enable-port-forward-mux",
    "enable-webrtc", "relay-fallback-delay", "touch-mode", "show-virtual-mouse", "show-virtual-joystick",
    "enable-ui-http-on-core", "allow-ask-for-note",
};

const std::vector<std::string_view> display_settings_keys = {
    "view_only", "show_monitors_toolbar", "collapse_toolbar", "show_remote_cursor", "follow_remote_cursor",
    "follow_remote_window", "zoom-cursor", "show_quality_monitor", "disable_audio", "enable-file-copy-paste",
    "disable_clipboard", "lock_after_session_end", "privacy_mode", "touch-mode", "i444", "reverse_mouse_wheel",
    "swap-left-right-mouse", "displays_as_individual_windows", "use_all_my_displays_for_the_remote_session",
    "view_style", "terminal-persistent", "scroll_style", "edge-scroll-edge-thickness", "image_quality",
    "custom_image_quality", "custom-fps", "codec-preference", "sync-init-clipboard", "trackpad-speed",
};

const std::vector<std::string_view> builtin_settings_keys = {
    "display-name", "avatar", "preset-device-group-name", "preset-user-name", "preset-strategy-name",
    "remove-preset-password-warning", "hide-general-settings", "hide-security-settings", "hide-network-settings",
    "hide-server-settings", "hide-proxy-settings", "hide-remote-printer-settings", "hide-websocket-settings",
    "hide-stop-service", "hide-username-on-card", "hide-help-cards", "default-connect-password", "hide-tray",
    "one-way-clipboard-redirection", "allow-logon-screen-password", "allow-deep-link-password",
    "allow-deep-link-server-settings", "one-way-file-transfer", "allow-https-21114", "allow-hostname-as-id",
    "register-device", "hide-powered-by-me", "main-window-always-on-top", "file-transfer-max-files",
    "disable-change-permanent-password", "disable-change-id", "disable-unlock-pin", "use-raw-tcp-for-api",
    "enable-perm-change-in-accept-window", "hide-elevate-button-in-accept-window",
    "allow-command-line-settings-when-settings-disabled",
};

std::optional<std::string> SettingsMap::get(std::string_view key) const {
  std::shared_lock lock(mutex);
  auto it = values.find(std::string(key));
  if (it == values.end()) return std::nullopt;
  return it->second;
}

bool SettingsMap::contains(std::string_view key) const {
  std::shared_lock lock(mutex);
  return values.count(std::string(key)) > 0;
}

std::map<std::string, std::string> SettingsMap::copy() const {
  std::shared_lock lock(mutex);
  return values;
}

void SettingsMap::set(std::string key, std::string value) {
  std::unique_lock lock(mutex);
  values[std::move(key)] = std::move(value);
}

void SettingsMap::clear() {
  std::unique_lock lock(mutex);
  values.clear();
}

#define RVK_SETTINGS_MAP(name) \
  SettingsMap& name() {         \
    static SettingsMap map;     \
    return map;                 \
  }
RVK_SETTINGS_MAP(override_settings)
RVK_SETTINGS_MAP(default_settings)
RVK_SETTINGS_MAP(builtin_settings)
RVK_SETTINGS_MAP(local_override_settings)
RVK_SETTINGS_MAP(local_default_settings)
RVK_SETTINGS_MAP(override_display_settings)
RVK_SETTINGS_MAP(default_display_settings)
RVK_SETTINGS_MAP(preset_settings)
#undef RVK_SETTINGS_MAP

namespace {

// A key set holds its table's entries with every "_" made "-": the entry "view_only" is the member "view-only",
// and a key spelled "view_only" is of no class.
bool in_class(const std::vector<std::string_view>& keys, std::string_view key) {
  return std::any_of(keys.begin(), keys.end(), [&](std::string_view entry) {
    if (entry.size() != key.size()) return false;
    for (std::size_t i = 0; i < entry.size(); ++i) {
      if ((entry[i] == '_' ? '-' : entry[i]) != key[i]) return false;
    }
    return true;
  });
}

std::string replaced(std::string text, bool dashes_too) {
  for (char& c : text) {
    if (c == '_' && !dashes_too) c = '-';
    else if (dashes_too && (c == '-' || c == '_')) c = '_';
  }
  return text;
}

}  // namespace

void apply_settings_object(const nlohmann::json& object, SettingsKind kind) {
  if (!object.is_object()) return;
  const bool defaults = kind == SettingsKind::Default;
  SettingsMap& display = defaults ? default_display_settings() : override_display_settings();
  SettingsMap& local = defaults ? local_default_settings() : local_override_settings();
  SettingsMap& settings = defaults ? default_settings() : override_settings();
  SettingsMap& builtin = builtin_settings();
  for (const auto& [key, value] : object.items()) {
    if (!value.is_string()) continue;
    const std::string text = value.get<std::string>();
    if (in_class(display_settings_keys, key)) {
      display.set(key, text);
    } else if (in_class(local_settings_keys, key)) {
      local.set(key, text);
    } else if (in_class(settings_keys, key)) {
      settings.set(key, text);
    } else if (in_class(builtin_settings_keys, key)) {
      builtin.set(key, text);
    } else {
      for (const std::string& name : {replaced(key, false), replaced(key, true)}) {
        display.set(name, text);
        local.set(name, text);
        settings.set(name, text);
        builtin.set(name, text);
      }
    }
  }
}

std::optional<std::string> lookup_option(const SettingsMap& first, const std::map<std::string, std::string>& middle,
                                         const SettingsMap& last, std::string_view key) {
  const std::string name(key);
  std::shared_lock first_lock(first.mutex);
  if (auto it = first.values.find(name); it != first.values.end()) return it->second;
  if (auto it = middle.find(name); it != middle.end()) return it->second;
  std::shared_lock last_lock(last.mutex);
  if (auto it = last.values.find(name); it != last.values.end()) return it->second;
  return std::nullopt;
}

bool is_option_storable(const SettingsMap& overrides, std::string_view key, const SettingsMap& defaults,
                        std::string_view value) {
  if (overrides.contains(key)) return false;
  auto fallback = defaults.get(key);
  return !(fallback && *fallback == value);
}

bool option_to_bool(std::string_view key, std::string_view value) {
  if (key.starts_with("enable-")) return value != "N";
  if (key.starts_with("allow-") || key == "stop-service" || key == "direct-server" || key == "force-always-relay") {
    return value == "Y";
  }
  return value != "N";
}

bool is_unlock_pin_disabled() { return builtin_settings().get("disable-unlock-pin") == std::optional<std::string>("Y"); }

}  // namespace service::config
