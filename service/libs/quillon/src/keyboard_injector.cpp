#include "service/quillon/keyboard_injector.hpp"

#include <cmath>
#include <limits>
#include <mutex>

#include "service/display_system/keyboard_layouts.hpp"
#include "service/display_system/virtual_display_api.hpp"
#include "velmora/log/log.hpp"

namespace service::quillon {

namespace {

namespace ds = service::display_system;
using Name = ipc::KeyboardKeyName;
constexpr std::string_view kLogModule = "quillon::macos_impl";

std::optional<std::uint16_t> named_key_code(Name name) {
  switch (name) {
    case Name::Alt: case Name::Option: return 58;
    case Name::Backspace: return 51;
    case Name::CapsLock: return 57;
    case Name::Command: case Name::Meta: case Name::Super: case Name::Windows: return 55;
    case Name::Control: return 59;
    case Name::Delete: return 117;
    case Name::DownArrow: return 125;
    case Name::End: return 119;
    case Name::Escape: return 53;
    case Name::F1: return 122;
    case Name::F2: return 120;
    case Name::F3: return 99;
    case Name::F4: return 118;
    case Name::F5: return 96;
    case Name::F6: return 97;
    case Name::F7: return 98;
    case Name::F8: return 100;
    case Name::F9: return 101;
    case Name::F10: return 109;
    case Name::F11: return 103;
    case Name::F12: return 111;
    case Name::Home: return 115;
    case Name::LeftArrow: return 123;
    case Name::PageDown: return 121;
    case Name::PageUp: return 116;
    case Name::Return: return 36;
    case Name::RightArrow: return 124;
    case Name::Shift: return 56;
    case Name::Space: return 49;
    case Name::Tab: return 48;
    case Name::UpArrow: return 126;
    case Name::Numpad0: return 82;
    case Name::Numpad1: return 83;
    case Name::Numpad2: return 84;
    case Name::Numpad3: return 85;
    case Name::Numpad4: return 86;
    case Name::Numpad5: return 87;
    case Name::Numpad6: return 88;
    case Name::Numpad7: return 89;
    case Name::Numpad8: return 91;
    case Name::Numpad9: return 92;
    case Name::Clear: case Name::NumLock: return 71;
    case Name::Snapshot: return 105;
    case Name::Help: return 114;
    // The published values: volume up 0x48, volume down 0x49.
    case Name::VolumeUp: return 72;
    case Name::VolumeDown: return 73;
    case Name::Mute: return 74;
    case Name::RWin: return 54;
    case Name::Multiply: return 67;
    case Name::Add: return 69;
    case Name::Subtract: return 78;
    case Name::Decimal: return 65;
    case Name::Divide: return 75;
    case Name::Equals: return 81;
    case Name::NumpadEnter: return 76;
    case Name::RightShift: return 60;
    case Name::RightControl: return 62;
    case Name::RightAlt: return 61;
    default:
      return std::nullopt;  // no key of a Mac keyboard (Cancel, Pause, Kana, ...), and Layout and Raw
  }
}

// A valid UTF-16 text's first character; none for an empty or broken text.
std::optional<char32_t> first_character(const std::u16string& text) {
  if (text.empty()) return std::nullopt;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char16_t unit = text[i];
    if (unit >= 0xD800 && unit <= 0xDBFF) {
      if (i + 1 >= text.size() || text[i + 1] < 0xDC00 || text[i + 1] > 0xDFFF) return std::nullopt;
      ++i;
    } else if (unit >= 0xDC00 && unit <= 0xDFFF) {
      return std::nullopt;
    }
  }
  const char16_t unit = text[0];
  if (unit >= 0xD800 && unit <= 0xDBFF) {
    return static_cast<char32_t>(0x10000 + ((unit - 0xD800) << 10) + (text[1] - 0xDC00));
  }
  return static_cast<char32_t>(unit);
}

bool is_valid_utf8_id(const std::string& id) {
  if (id.size() > 255) return false;
  std::size_t i = 0;
  while (i < id.size()) {
    const unsigned char c = static_cast<unsigned char>(id[i]);
    const std::size_t n = c < 0x80 ? 1 : (c >> 5) == 6 ? 2 : (c >> 4) == 14 ? 3 : (c >> 3) == 30 ? 4 : 0;
    if (n == 0 || i + n > id.size()) return false;
    for (std::size_t k = 1; k < n; ++k) {
      if ((static_cast<unsigned char>(id[i + k]) & 0xC0) != 0x80) return false;
    }
    i += n;
  }
  return true;
}

}  // namespace

std::uint16_t fixed_layout_key_code(char32_t c) {
  switch (c) {
    case U'a': return 0;
    case U's': return 1;
    case U'd': return 2;
    case U'f': return 3;
    case U'h': return 4;
    case U'g': return 5;
    case U'z': return 6;
    case U'x': return 7;
    case U'c': return 8;
    case U'v': return 9;
    case U'b': return 11;
    case U'q': return 12;
    case U'w': return 13;
    case U'e': return 14;
    case U'r': return 15;
    case U'y': return 16;
    case U't': return 17;
    case U'1': return 18;
    case U'2': return 19;
    case U'3': return 20;
    case U'4': return 21;
    case U'6': return 22;
    case U'5': return 23;
    case U'=': return 24;
    case U'9': return 25;
    case U'7': return 26;
    case U'-': return 27;
    case U'8': return 28;
    case U'0': return 29;
    case U']': return 30;
    case U'o': return 31;
    case U'u': return 32;
    case U'[': return 33;
    case U'i': return 34;
    case U'p': return 35;
    case U'l': return 37;
    case U'j': return 38;
    case U'\'': return 39;
    case U'k': return 40;
    case U';': return 41;
    case U'\\': return 42;
    case U',': return 43;
    case U'/': return 44;
    case U'n': return 45;
    case U'm': return 46;
    case U'.': return 47;
    case U'`': return 50;
    default: return kNoKeyCode;
  }
}

KeyboardInjector::KeyboardInjector() {
  try {
    const double seconds = ds::event_system().double_click_interval();
    if (seconds > 0) {
      const double ms = std::min(seconds * 1000.0, static_cast<double>(std::numeric_limits<std::uint32_t>::max()));
      double_click_interval_ms = static_cast<std::uint32_t>(ms);
      VELMORA_LOG_INFO(kLogModule, "double click interval: {}ms", double_click_interval_ms);
    }
  } catch (const ds::PrivateApiException&) {
    // The system raised while the interval was read: the default stays.
  }
  event_source = ds::event_system().create_source(ds::EventSourceState::CombinedSession);
}

std::uint16_t KeyboardInjector::key_code_for(const ipc::KeyboardKey& key) {
  if (key.name == Name::Layout) return layout_key_code(key.character);
  if (key.name == Name::Raw) return key.raw;
  return named_key_code(key.name).value_or(kNoKeyCode);
}

std::uint16_t KeyboardInjector::layout_key_code(char32_t character) {
  if (character == U'-' || character == U'=' || character == U'.' || character == U'/' ||
      (character >= U'0' && character <= U'9')) {
    return fixed_layout_key_code(character);
  }
  auto& layouts = ds::keyboard_layouts();
  std::optional<ds::InputSource> source;
  for (auto candidate : {layouts.current_keyboard_source(), layouts.current_keyboard_layout_source(),
                         layouts.current_ascii_capable_layout_source()}) {
    if (candidate && candidate->layout_data) {
      source = std::move(candidate);
      break;
    }
  }
  if (!source || source->layout_data->empty() || !source->id || !is_valid_utf8_id(*source->id)) {
    return fixed_layout_key_code(character);
  }
  auto found = layout_key_maps.find(*source->id);
  if (found == layout_key_maps.end()) {
    VELMORA_LOG_INFO(kLogModule, "Create keyboard map for {}", *source->id);
    std::map<char32_t, std::uint16_t> map;
    const std::uint32_t keyboard_type = layouts.keyboard_type();
    for (std::uint16_t code = 0; code < 128; ++code) {
      std::uint32_t dead_key_state = 0;
      auto text = layouts.translate(*source->layout_data, code, 3, 0, keyboard_type, 0x80000000, dead_key_state, 4);
      if (!text) continue;
      if (auto first = first_character(*text)) map[*first] = code;  // a later code of the same character wins
    }
    found = layout_key_maps.emplace(*source->id, std::move(map)).first;
  }
  auto code = found->second.find(character);
  return code != found->second.end() ? code->second : fixed_layout_key_code(character);
}

void KeyboardInjector::post_key_event(std::uint64_t flags, bool keep_flags, ds::Event event, std::uint16_t key_code) {
  if (!(keep_flags || (key_code == 103 && flags == 0))) event.flags = flags;
  event.source_user_data = kInjectedEventMark;
  ds::event_system().post(event);
}

void with_keyboard_injector(const std::function<void(KeyboardInjector&)>& use) {
  static std::mutex* mutex = new std::mutex();
  std::lock_guard lock(*mutex);
  static KeyboardInjector* injector = new KeyboardInjector();
  use(*injector);
}

}  // namespace service::quillon
