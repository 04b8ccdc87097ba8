#include "service/rdev/simulated_event.hpp"

#include <limits>
#include <mutex>

#include "velmora/base/byte_order.hpp"
#include "velmora/log/log.hpp"

namespace service::rdev {

namespace {

namespace ds = service::display_system;
constexpr std::string_view kLogModule = "velmora_rdev::macos::simulate";
constexpr std::uint16_t kNone = 0xFFFF;

// The macOS virtual key codes of the named keys (the system's layout-independent key-code constants).
std::uint16_t named_code(NamedKey key) {
  switch (key) {
    case NamedKey::Alt: return 58;
    case NamedKey::AltGr: return 61;
    case NamedKey::Backspace: return 51;
    case NamedKey::CapsLock: return 57;
    case NamedKey::ControlLeft: return 59;
    case NamedKey::ControlRight: return 62;
    case NamedKey::Delete: return 117;
    case NamedKey::DownArrow: return 125;
    case NamedKey::End: return 119;
    case NamedKey::Escape: return 53;
    case NamedKey::F1: return 122;
    case NamedKey::F2: return 120;
    case NamedKey::F3: return 99;
    case NamedKey::F4: return 118;
    case NamedKey::F5: return 96;
    case NamedKey::F6: return 97;
    case NamedKey::F7: return 98;
    case NamedKey::F8: return 100;
    case NamedKey::F9: return 101;
    case NamedKey::F10: return 109;
    case NamedKey::F11: return 103;
    case NamedKey::F12: return 111;
    case NamedKey::F13: return 105;
    case NamedKey::F14: return 107;
    case NamedKey::F15: return 113;
    case NamedKey::F16: return 106;
    case NamedKey::F17: return 64;
    case NamedKey::F18: return 79;
    case NamedKey::F19: return 80;
    case NamedKey::F20: return 90;
    case NamedKey::Home: return 115;
    case NamedKey::LeftArrow: return 123;
    case NamedKey::MetaLeft: return 55;
    case NamedKey::MetaRight: return 54;
    case NamedKey::PageDown: return 121;
    case NamedKey::PageUp: return 116;
    case NamedKey::Return: return 36;
    case NamedKey::RightArrow: return 124;
    case NamedKey::ShiftLeft: return 56;
    case NamedKey::ShiftRight: return 60;
    case NamedKey::Space: return 49;
    case NamedKey::Tab: return 48;
    case NamedKey::UpArrow: return 126;
    case NamedKey::NumLock: return 71;
    case NamedKey::BackQuote: return 50;
    case NamedKey::Num1: return 18;
    case NamedKey::Num2: return 19;
    case NamedKey::Num3: return 20;
    case NamedKey::Num4: return 21;
    case NamedKey::Num5: return 23;
    case NamedKey::Num6: return 22;
    case NamedKey::Num7: return 26;
    case NamedKey::Num8: return 28;
    case NamedKey::Num9: return 25;
    case NamedKey::Num0: return 29;
    case NamedKey::Minus: return 27;
    case NamedKey::Equal: return 24;
    case NamedKey::KeyQ: return 12;
    case NamedKey::KeyW: return 13;
    case NamedKey::KeyE: return 14;
    case NamedKey::KeyR: return 15;
    case NamedKey::KeyT: return 17;
    case NamedKey::KeyY: return 16;
    case NamedKey::KeyU: return 32;
    case NamedKey::KeyI: return 34;
    case NamedKey::KeyO: return 31;
    case NamedKey::KeyP: return 35;
    case NamedKey::LeftBracket: return 33;
    case NamedKey::RightBracket: return 30;
    case NamedKey::KeyA: return 0;
    case NamedKey::KeyS: return 1;
    case NamedKey::KeyD: return 2;
    case NamedKey::KeyF: return 3;
    case NamedKey::KeyG: return 5;
    case NamedKey::KeyH: return 4;
    case NamedKey::KeyJ: return 38;
    case NamedKey::KeyK: return 40;
    case NamedKey::KeyL: return 37;
    case NamedKey::SemiColon: return 41;
    case NamedKey::Quote: return 39;
    case NamedKey::BackSlash: return 42;
    case NamedKey::IntlBackslash: return 10;
    case NamedKey::KeyZ: return 6;
    case NamedKey::KeyX: return 7;
    case NamedKey::KeyC: return 8;
    case NamedKey::KeyV: return 9;
    case NamedKey::KeyB: return 11;
    case NamedKey::KeyN: return 45;
    case NamedKey::KeyM: return 46;
    case NamedKey::Comma: return 43;
    case NamedKey::Dot: return 47;
    case NamedKey::Slash: return 44;
    case NamedKey::KpReturn: return 76;
    case NamedKey::KpMinus: return 78;
    case NamedKey::KpPlus: return 69;
    case NamedKey::KpMultiply: return 67;
    case NamedKey::KpDivide: return 75;
    case NamedKey::Kp0: return 82;
    case NamedKey::Kp1: return 83;
    case NamedKey::Kp2: return 84;
    case NamedKey::Kp3: return 85;
    case NamedKey::Kp4: return 86;
    case NamedKey::Kp5: return 87;
    case NamedKey::Kp6: return 88;
    case NamedKey::Kp7: return 89;
    case NamedKey::Kp8: return 91;
    case NamedKey::Kp9: return 92;
    case NamedKey::KpDelete: return 65;
    case NamedKey::KpEqual: return 81;
    case NamedKey::Function: return 63;
    case NamedKey::VolumeUp: return 72;
    case NamedKey::VolumeDown: return 73;
    case NamedKey::VolumeMute: return 74;
    case NamedKey::Help: return 114;
    // No key of a Mac keyboard.
    case NamedKey::PrintScreen:
    case NamedKey::ScrollLock:
    case NamedKey::Pause:
    case NamedKey::Insert:
      return kNone;
  }
  return kNone;
}

bool is_text_key(std::uint16_t code) { return (code <= 50 && code != 36 && code != 48) || code == 93 || code == 94; }

std::optional<std::uint64_t> function_key_mask(std::uint16_t code) {
  switch (code) {
    case 64: case 71: case 79: case 80: case 96: case 97: case 98: case 99: case 100: case 101: case 103: case 105:
    case 106: case 107: case 109: case 111: case 113: case 115: case 116: case 117: case 118: case 119: case 120:
    case 121: case 122: case 129: case 130: case 131: case 144: case 145:
      return 0x7F0100;
    case 114:
      return 0x3F0100;
    case 123: case 124: case 125: case 126:
      return 0x5F0100;
    default:
      return std::nullopt;
  }
}

bool fits_i32(std::int64_t v) {
  return v >= std::numeric_limits<std::int32_t>::min() && v <= std::numeric_limits<std::int32_t>::max();
}

struct Simulator {
  std::mutex mutex;  // guards the members below, held for a whole post
  std::shared_ptr<ds::EventSource> source;
  bool post_location_set = false;
};

Simulator& simulator() {
  static Simulator* instance = new Simulator();
  return *instance;
}

}  // namespace

std::array<std::uint8_t, 4> RawKey::bytes() const {
  return {static_cast<std::uint8_t>(system), 0, static_cast<std::uint8_t>(code & 0xFF),
          static_cast<std::uint8_t>(code >> 8)};
}

RawKey RawKey::from_bytes(const std::array<std::uint8_t, 4>& bytes) {
  return RawKey{static_cast<RawKeySystem>(bytes[0]), velmora::load_le16(bytes.data() + 2)};
}

std::optional<std::uint16_t> mac_key_code(const Key& key) {
  if (const auto* named = std::get_if<NamedKey>(&key)) {
    const std::uint16_t code = named_code(*named);
    if (code == kNone) return std::nullopt;
    return code;
  }
  if (const auto* raw = std::get_if<RawKey>(&key)) {
    if (raw->system != RawKeySystem::MacKeyCode) return std::nullopt;
    return raw->code;
  }
  const auto& unknown = std::get<UnknownKey>(key);
  if (unknown.code > 0xFFFF) return std::nullopt;
  return static_cast<std::uint16_t>(unknown.code);
}

ds::Event clear_numeric_pad_flag(ds::Event event, std::uint16_t key_code) {
  if (is_text_key(key_code) && (event.flags & ds::kEventFlagNumericPad) != 0) {
    VELMORA_LOG_DEBUG(kLogModule, "Clearing NumericPad flag from macOS text key {}", key_code);
    event.flags &= ~ds::kEventFlagNumericPad;
  }
  return event;
}

ds::Event mask_function_key_flags(ds::Event event, std::uint16_t key_code) {
  if (auto mask = function_key_mask(key_code)) event.flags &= *mask;
  return event;
}

std::optional<ds::Event> convert_simulated_event(const SimulatedEvent& event, std::shared_ptr<ds::EventSource> source) {
  auto& events = ds::event_system();
  // The source is this call's: it goes when the call returns, whatever happened.
  const std::shared_ptr<ds::EventSource> owned = std::move(source);
  if (const auto* press = std::get_if<KeyPress>(&event)) {
    auto code = mac_key_code(press->key);
    if (!code) return std::nullopt;
    auto made = events.keyboard_event(owned.get(), *code, true);
    if (!made) return std::nullopt;
    return clear_numeric_pad_flag(*made, *code);
  }
  if (const auto* release = std::get_if<KeyRelease>(&event)) {
    auto code = mac_key_code(release->key);
    if (!code) return std::nullopt;
    auto made = events.keyboard_event(owned.get(), *code, false);
    if (!made) return std::nullopt;
    return clear_numeric_pad_flag(mask_function_key_flags(*made, *code), *code);
  }
  auto button_event = [&](Button button, bool down) -> std::optional<ds::Event> {
    if (button != Button::Left && button != Button::Right) return std::nullopt;
    // Where the pointer is now, as a fresh event of the HID state reports it.
    const ds::Point at = events.mouse_location();
    const ds::EventType type = button == Button::Left
                                   ? (down ? ds::EventType::LeftMouseDown : ds::EventType::LeftMouseUp)
                                   : (down ? ds::EventType::RightMouseDown : ds::EventType::RightMouseUp);
    return events.mouse_event(owned.get(), type, at,
                              button == Button::Left ? ds::MouseButton::Left : ds::MouseButton::Right);
  };
  if (const auto* press = std::get_if<ButtonPress>(&event)) return button_event(press->button, true);
  if (const auto* release = std::get_if<ButtonRelease>(&event)) return button_event(release->button, false);
  if (const auto* move = std::get_if<MouseMove>(&event)) {
    return events.mouse_event(owned.get(), ds::EventType::MouseMoved, ds::Point{move->x, move->y},
                              ds::MouseButton::Left);
  }
  const auto& wheel = std::get<Wheel>(event);
  if (!fits_i32(wheel.delta_x) || !fits_i32(wheel.delta_y)) return std::nullopt;
  return events.scroll_event(owned.get(), true, static_cast<std::int32_t>(wheel.delta_y),
                             static_cast<std::int32_t>(wheel.delta_x));
}

void post_device_key_event(const SimulatedEvent& event) {
  Simulator& s = simulator();
  std::lock_guard lock(s.mutex);
  if (!s.post_location_set) return;
  if (!s.source) s.source = ds::event_system().create_source(ds::EventSourceState::HidSystem);
  auto converted = convert_simulated_event(event, s.source);
  if (converted) ds::event_system().post(*converted);
}

void set_simulator_post_location(bool set) {
  std::lock_guard lock(simulator().mutex);
  simulator().post_location_set = set;
}

}  // namespace service::rdev
