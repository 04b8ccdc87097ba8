#include "velmora/ui/desktop/pages/settings_tabs.hpp"

#include <algorithm>
#include <array>
#include <charconv>

namespace velmora::ui::desktop::pages {
namespace {

struct TabName {
  SettingsTabKey key;
  std::string_view name;
  std::string_view label;
};

constexpr std::array<TabName, 7> kTabs{{
    {SettingsTabKey::general, "general", "General"},
    {SettingsTabKey::safety, "safety", "Security"},
    {SettingsTabKey::network, "network", "Network"},
    {SettingsTabKey::display, "display", "Display"},
    {SettingsTabKey::account, "account", "Account"},
    {SettingsTabKey::printer, "printer", "Printer"},
    {SettingsTabKey::about, "about", "About"},
}};

bool all_digits(std::string_view text) {
  return !text.empty() && std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

}  // namespace

std::vector<SettingsTabKey> settings_tab_keys(const SettingsTabConditions& c) {
  std::vector<SettingsTabKey> keys;
  if (!c.hide_general) keys.push_back(SettingsTabKey::general);
  if (!c.outgoing_only && !c.settings_disabled && !c.hide_security) keys.push_back(SettingsTabKey::safety);
  if (!c.settings_disabled && !c.hide_network) keys.push_back(SettingsTabKey::network);
  if (!c.incoming_only) keys.push_back(SettingsTabKey::display);
  if (!c.account_disabled) keys.push_back(SettingsTabKey::account);
  keys.push_back(SettingsTabKey::about);
  return keys;
}

std::string_view settings_tab_name(SettingsTabKey key) { return kTabs[static_cast<std::size_t>(key)].name; }

std::optional<SettingsTabKey> settings_tab_from_name(std::string_view name) {
  for (const TabName& tab : kTabs) {
    if (tab.name == name) return tab.key;
  }
  return std::nullopt;
}

std::string_view settings_tab_label(SettingsTabKey key) { return kTabs[static_cast<std::size_t>(key)].label; }

std::optional<std::size_t> settings_tab_index(const std::vector<SettingsTabKey>& keys, SettingsTabKey key) {
  auto it = std::find(keys.begin(), keys.end(), key);
  if (it == keys.end()) return std::nullopt;
  return static_cast<std::size_t>(it - keys.begin());
}

std::size_t settings_initial_index(const std::vector<SettingsTabKey>& keys, SettingsTabKey initial) {
  return settings_tab_index(keys, initial).value_or(0);
}

AccessMode access_mode_of(std::string_view stored) {
  if (stored == "full") return AccessMode::full;
  if (stored == "view") return AccessMode::view;
  return AccessMode::custom;
}

std::optional<bool> forced_permission(AccessMode mode) {
  switch (mode) {
    case AccessMode::full:
      return true;
    case AccessMode::view:
      return false;
    case AccessMode::custom:
      break;
  }
  return std::nullopt;
}

bool relay_delay_accepts(std::string_view text) {
  // ^([0-9]|[1-9][0-9])(\.[0-9]?)?$
  const std::size_t point = text.find('.');
  const std::string_view whole = text.substr(0, point);
  if (!all_digits(whole) || whole.size() > 2 || (whole.size() == 2 && whole[0] == '0')) return false;
  if (point == std::string_view::npos) return true;
  const std::string_view fraction = text.substr(point + 1);
  return fraction.empty() || (fraction.size() == 1 && all_digits(fraction));
}

bool relay_delay_applicable(std::string_view trimmed) {
  if (trimmed.empty()) return true;
  if (trimmed.back() == '.') return false;
  // Only texts the filter passed reach here: zero is "0" or "0.0".
  return trimmed != "0" && trimmed != "0.0";
}

bool port_field_accepts(std::string_view text) {
  if (!all_digits(text) || text.size() > 5 || (text.size() > 1 && text[0] == '0')) return false;
  unsigned value = 0;
  std::from_chars(text.data(), text.data() + text.size(), value);
  return value <= 65535;
}

bool whitelist_in_use(std::string_view stored) { return !stored.empty() && stored != ","; }

}  // namespace velmora::ui::desktop::pages
