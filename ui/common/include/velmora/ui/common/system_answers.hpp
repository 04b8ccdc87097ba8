#pragma once
// What the settings and session screens make of the core's answers about this computer and the build: the
// privacy-mode implementations, the main display's size, the hardware decoders, and which settings tabs exist.

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "velmora/ui/bridge/parlane_impl.hpp"

namespace velmora::ui::common {

using LogLine = std::function<void(const std::string&)>;

struct PrivacyModeChoices {
  bool permissionShown = false;  // the privacy-mode permission of the settings and the connection manager
  bool choiceShown = false;      // the choice between implementations
  std::vector<std::pair<std::string, std::string>> impls;  // [key, label], label shown and key stored
};
// From the core's JSON list of [key, label] pairs: none hides the permission, fewer than two hide the choice. A text
// that does not decode, or a pair that is not two texts, is logged and counts as no implementation.
PrivacyModeChoices privacy_mode_choices(std::string_view answer, const LogLine& log);
// The key the choice shows: the stored main option "privacy-mode-impl-key", else the core's default.
std::string shown_privacy_mode_key(const std::string& stored, const std::string& coreDefault);

struct DisplaySize {
  int w = 0;
  int h = 0;
  bool operator==(const DisplaySize&) const = default;
};
// The main display's size; none (unknown) for the empty text, a text that does not decode (logged as
// "Failed to decode " with the text and the error), or an object without integer "w" and "h".
std::optional<DisplaySize> main_display_size(std::string_view answer, const LogLine& log);

struct HardwareDecoding {
  bool h264 = false;
  bool h265 = false;
  bool operator==(const HardwareDecoding&) const = default;
};
// Absent, non-boolean or undecodable counts as false.
HardwareDecoding hardware_decoding(std::string_view answer);

enum class SettingsTab { kGeneral, kSecurity, kNetwork, kDisplay, kAccount, kAbout };

struct SettingsTabSwitches {
  bool hideGeneral = false;   // built-in "hide-general-settings" is "Y"
  bool hideSecurity = false;  // built-in "hide-security-settings" is "Y"
  bool hideNetwork = false;   // built-in "hide-network-settings" is "Y"
  bool outgoingOnly = false;
  bool incomingOnly = false;
  bool settingsDisabled = false;
  bool accountDisabled = false;
};
// The build's flags and built-in options that decide the tabs, as the core answers them.
bridge::CoreResult<SettingsTabSwitches> settings_tab_switches(bridge::ParlaneImpl& core);
// The settings page's tabs in their order.
std::vector<SettingsTab> settings_tabs(const SettingsTabSwitches& switches);

}  // namespace velmora::ui::common
