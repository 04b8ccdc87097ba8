#pragma once
// The voice shortcut: the key combination of the user's local voice tool, stored by the user interface as JSON
// {"platform": "macos", "keycode": 49, "modifiers": [58], "label": "Space"}. While local-voice priority is on,
// Command key-downs made with all of its keys held stay on this computer.

#include <cstdint>
#include <string_view>
#include <vector>

namespace velmora::host {

// The right Command key: the voice keys when priority is on but no usable shortcut is stored.
inline constexpr std::uint16_t kDefaultVoiceKey = 54;

// The voice keys (the key code, then the modifiers in their stored order): empty when priority is off, the
// default when the text is no usable shortcut.
std::vector<std::uint16_t> voice_keys(bool enabled, std::string_view raw);

}  // namespace velmora::host
