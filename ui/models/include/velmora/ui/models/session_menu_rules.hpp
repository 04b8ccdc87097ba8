#pragma once
// What the session's menus offer and what each entry sends to the core, decided from the session's state and the
// core's answers: the codec choices, the displays a switch shows, the virtual-display entries, the input sources,
// the keyboard modes and the privacy-mode entries. The menus draw the entries and make the calls; these rules hold
// no state and call nothing.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "velmora/ui/models/peer_info.hpp"

namespace velmora::ui::models {

using Translate = std::function<std::string(const std::string&)>;
using LogLine = std::function<void(const std::string&)>;

struct MenuEntry {
  std::string key;  // what the entry sends (a codec key, a source or mode name)
  std::string label;
  bool selected = false;
  bool enabled = true;
  friend bool operator==(const MenuEntry&, const MenuEntry&) = default;
};

// The codec menu from the core's alternative-codecs text, the stored "codec-preference" and the codec of the
// current stream (empty when unknown). None when the text is no JSON object (logged "Show Codec Preference err=" and
// the error) or when no alternative codec is available.
std::optional<std::vector<MenuEntry>> codecMenu(const std::string& alternativeCodecs, const std::string& preference,
                                                const std::string& streamCodec, const LogLine& log);

// The display list a switch sends: every index for -1 (all displays), else the one index.
std::vector<int32_t> displaysToShow(int currentDisplay, std::size_t displayCount);

// One virtual-display entry: the index and state it sends with `sessionToggleVirtualDisplay`.
struct VirtualDisplayEntry {
  std::string label;
  int32_t index = 0;
  bool on = false;
  bool checked = false;  // shown ticked (the peer reports that display present)
  bool enabled = true;
  friend bool operator==(const VirtualDisplayEntry&, const VirtualDisplayEntry&) = default;
};
// For a peer with our own virtual-display driver: four check entries and "Plug out all"; with the other driver: a
// minus and a plus around the count and "Plug out all" while there is one; none for other peers. Disabled while
// privacy mode is on, and in the product also in view-only mode and without keyboard permission.
std::vector<VirtualDisplayEntry> virtualDisplayEntries(const PeerInfo& pi, bool privacyMode, bool product,
                                                       bool viewOnly, bool keyboard, const Translate& tr);

// The input-source menu from the core's list of [name, label] pairs: empty (the menu hidden) for an empty text or
// fewer than two pairs; a text that is no such list logs "Failed to decode " + text + ", " + error and gives none.
std::vector<MenuEntry> inputSourceMenu(const std::string& supported, const std::string& current, bool viewOnly,
                                       const Translate& tr, const LogLine& log);

// The keyboard modes offered: each supported one of "legacy", "map", "translate"; only "map" for a Wayland peer;
// only the first supported of "map" and "legacy" under "Input source 2".
std::vector<MenuEntry> keyboardModeMenu(const std::function<bool(const std::string&)>& supported, bool isWayland,
                                        const std::string& inputSource, const std::string& current, bool viewOnly,
                                        const Translate& tr);

// "Show displays as individual windows" is offered when the user-default option "show_monitors_toolbar" is "Y" and
// the peer has more than one display; "Use all my displays for the remote session" outside the product when this
// computer has more than one screen. Either setting is on only for "Y" (absent included: off).
bool offersIndividualWindowsToggle(const std::string& showMonitorsToolbar, std::size_t displayCount);
bool offersUseAllMyDisplaysToggle(bool product, std::size_t localScreens);
bool displaySettingOn(const std::optional<std::string>& value);

// One privacy-mode entry: either the toggle option "privacy-mode" (peers that list no implementation) or
// `sessionTogglePrivacyMode` with `implKey` and `on`.
struct PrivacyModeEntry {
  std::string label;
  bool viaToggleOption = false;
  std::string implKey;
  bool on = false;
  bool checked = false;
  friend bool operator==(const PrivacyModeEntry&, const PrivacyModeEntry&) = default;
};
// From the peer's "supported_privacy_mode_impl" ([key, label] pairs), whether privacy mode is on and its active
// implementation key (empty when unknown).
std::vector<PrivacyModeEntry> privacyModeEntries(const Json& implementations, bool privacyOn,
                                                 const std::string& activeImplKey, bool product, const Translate& tr);

}  // namespace velmora::ui::models
