#pragma once
// The keys of this computer's keyboard as the remote Mac numbers them: an X11 key code (the evdev code plus 8, a
// position on the keyboard) maps to the macOS virtual key code of the key at that position. Our own table, written
// from the published key-code values; a key without a Mac counterpart has none. X11 has no Fn key: Fn (63) is
// reached only through its preset.

#include <cstdint>
#include <optional>

namespace velmora::ui::desktop::widgets {

// The macOS virtual key code of the key with this X11 key code; none for a key the Mac keyboard lacks.
std::optional<uint16_t> macKeyCodeOfX11(uint32_t x11KeyCode);

// Mac key codes of the modifier keys.
inline constexpr uint16_t kMacRightCommand = 54;
inline constexpr uint16_t kMacLeftCommand = 55;
inline constexpr uint16_t kMacLeftShift = 56;
inline constexpr uint16_t kMacLeftOption = 58;
inline constexpr uint16_t kMacLeftControl = 59;
inline constexpr uint16_t kMacRightShift = 60;
inline constexpr uint16_t kMacRightOption = 61;
inline constexpr uint16_t kMacRightControl = 62;
inline constexpr uint16_t kMacFn = 63;
inline constexpr uint16_t kMacSpace = 49;

bool isMacModifierCode(uint16_t code);

}  // namespace velmora::ui::desktop::widgets
