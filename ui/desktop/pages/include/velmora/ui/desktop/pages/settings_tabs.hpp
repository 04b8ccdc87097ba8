#pragma once
// The settings page's tabs as data: which tabs a core offers, in which order, and where a page opens. Pure rules,
// no widget, so they are tested without a display.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace velmora::ui::desktop::pages {

// The order is significant: the offered tabs keep it and the page index is a position in that list.
enum class SettingsTabKey { general, safety, network, display, account, printer, about };

// The core's answers the offer depends on (built-in options are "Y" when set).
struct SettingsTabConditions {
  bool hide_general = false;   // built-in "hide-general-settings"
  bool hide_security = false;  // built-in "hide-security-settings"
  bool hide_network = false;   // built-in "hide-network-settings"
  bool outgoing_only = false;
  bool incoming_only = false;
  bool settings_disabled = false;
  bool account_disabled = false;
};

// The offered tabs in key order. Never empty: About is always there. The printer tab is never offered here.
std::vector<SettingsTabKey> settings_tab_keys(const SettingsTabConditions& conditions);

// "general", "safety", ... (the names switch2page and the tab page's opener pass around).
std::string_view settings_tab_name(SettingsTabKey key);
std::optional<SettingsTabKey> settings_tab_from_name(std::string_view name);
// The translation key of the tab's label ("General", "Security", ...).
std::string_view settings_tab_label(SettingsTabKey key);

// Where a page opens: the position of `initial` among `keys`, or 0 when it is not offered.
std::size_t settings_initial_index(const std::vector<SettingsTabKey>& keys, SettingsTabKey initial);
// The position of `key` among `keys`, none when it is not offered.
std::optional<std::size_t> settings_tab_index(const std::vector<SettingsTabKey>& keys, SettingsTabKey key);

// The access modes of the Permissions card: "full" and "view" as stored, anything else is custom.
enum class AccessMode { custom, full, view };
AccessMode access_mode_of(std::string_view stored);
// The value every permission row shows under a mode (none: each row shows its stored value).
std::optional<bool> forced_permission(AccessMode mode);

// The relay fallback delay's input filter: 0 to 99 without a leading zero, then at most a point and one digit.
// A text that does not pass becomes the empty text.
bool relay_delay_accepts(std::string_view text);
// Whether "Apply" may store `trimmed`: not ending in a point and not reading as zero (the empty text may go).
bool relay_delay_applicable(std::string_view trimmed);
// The port and minutes fields' filter: a decimal number 0 to 65535 without leading zeros, else the empty text.
bool port_field_accepts(std::string_view text);
// A whitelist is in use when its text is neither empty nor exactly "," (a cleared list of a custom client).
bool whitelist_in_use(std::string_view stored);

}  // namespace velmora::ui::desktop::pages
