#pragma once
// macOS virtual key codes name keys by their place on the keyboard, as Linux's evdev codes do; the X server's
// key codes are the evdev codes plus 8. This table ties the three together for the keys a user interface stores
// as macOS codes (the voice shortcut).

#include <cstdint>
#include <optional>

namespace velmora::host {

// The X key code at the place of a macOS virtual key; none for keys without one (Function, 63).
std::optional<std::uint32_t> x_keycode_for_mac_key(std::uint16_t mac_key);
// The macOS virtual key at the place of an X key code; none for keys macOS has no code for.
std::optional<std::uint16_t> mac_key_for_x_keycode(std::uint32_t x_keycode);

}  // namespace velmora::host
