#pragma once
// The low-level input simulator: its events (keys, buttons, moves, wheels), their conversion into the display
// system's events with two flag corrections, and the simulator's own state with its posting of key events.
//
// Threads: any; the simulator state has its own lock, held for the whole of post_device_key_event.

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <variant>

#include "service/display_system/events.hpp"

namespace service::rdev {

// Named keys of the simulator, each the key of the same place on a keyboard.
enum class NamedKey : std::uint8_t {
  Alt, AltGr, Backspace, CapsLock, ControlLeft, ControlRight, Delete, DownArrow, End, Escape,
  F1, F2, F3, F4, F5, F6, F7, F8, F9, F10, F11, F12, F13, F14, F15, F16, F17, F18, F19, F20,
  Home, LeftArrow, MetaLeft, MetaRight, PageDown, PageUp, Return, RightArrow, ShiftLeft, ShiftRight, Space, Tab,
  UpArrow, PrintScreen, ScrollLock, Pause, NumLock, BackQuote,
  Num1, Num2, Num3, Num4, Num5, Num6, Num7, Num8, Num9, Num0, Minus, Equal,
  KeyQ, KeyW, KeyE, KeyR, KeyT, KeyY, KeyU, KeyI, KeyO, KeyP, LeftBracket, RightBracket,
  KeyA, KeyS, KeyD, KeyF, KeyG, KeyH, KeyJ, KeyK, KeyL, SemiColon, Quote, BackSlash, IntlBackslash,
  KeyZ, KeyX, KeyC, KeyV, KeyB, KeyN, KeyM, Comma, Dot, Slash, Insert,
  KpReturn, KpMinus, KpPlus, KpMultiply, KpDivide, Kp0, Kp1, Kp2, Kp3, Kp4, Kp5, Kp6, Kp7, Kp8, Kp9, KpDelete,
  KpEqual, Function, VolumeUp, VolumeDown, VolumeMute, Help,
};

// The systems whose key codes a raw key may carry.
enum class RawKeySystem : std::uint8_t { MacKeyCode = 0, WindowsVirtualKey = 1, WindowsScanCode = 2, LinuxKeycode = 3 };

struct RawKey {
  RawKeySystem system = RawKeySystem::MacKeyCode;
  std::uint16_t code = 0;
  bool operator==(const RawKey&) const = default;
  bool operator<(const RawKey& other) const {
    return std::pair(system, code) < std::pair(other.system, other.code);
  }
  // The four bytes a held device key keeps: the system, a zero byte, the code in little-endian order.
  std::array<std::uint8_t, 4> bytes() const;
  static RawKey from_bytes(const std::array<std::uint8_t, 4>& bytes);
};

// An unknown key with the numeric code the simulator received.
struct UnknownKey {
  std::uint32_t code = 0;
  bool operator==(const UnknownKey&) const = default;
};

using Key = std::variant<NamedKey, RawKey, UnknownKey>;

enum class Button { Left, Right, Middle, Other };

struct KeyPress { Key key; };
struct KeyRelease { Key key; };
struct ButtonPress { Button button; };
struct ButtonRelease { Button button; };
struct MouseMove { double x = 0, y = 0; };
struct Wheel { std::int64_t delta_x = 0, delta_y = 0; };

using SimulatedEvent = std::variant<KeyPress, KeyRelease, ButtonPress, ButtonRelease, MouseMove, Wheel>;

// The macOS virtual key code of a key; none for keys without one and raw keys of other systems.
std::optional<std::uint16_t> mac_key_code(const Key& key);

// Takes the source (released in every case); none when the event cannot be expressed.
std::optional<display_system::Event> convert_simulated_event(const SimulatedEvent& event,
                                                            std::shared_ptr<display_system::EventSource> source);
// Text keys (0-50 but Return and Tab, and 93, 94) never carry the numeric-pad flag.
display_system::Event clear_numeric_pad_flag(display_system::Event event, std::uint16_t key_code);
// On release, function and navigation keys keep only the modifier and non-coalesced flags.
display_system::Event mask_function_key_flags(display_system::Event event, std::uint16_t key_code);

// Posts a simulator key event at the simulator's post location; nothing when it is unset (as it always is in the
// service) or the event cannot be converted.
void post_device_key_event(const SimulatedEvent& event);
// The post location (tests: set it to post through the display system).
void set_simulator_post_location(bool set);

}  // namespace service::rdev
