#pragma once
// Keyboard input sources and their key layouts: the current keyboard source, keyboard-layout source and
// ASCII-capable keyboard-layout source, the keyboard type, and the translation of a key code into text.
//
// The stand-in's layout data is the compact JSON text of a map from key code (decimal text) to the text the key
// produces without modifiers, taken from the state's "keyboard" member; a source without "layout" has no data.
// With no "keyboard" member the machine has the US layout "com.apple.keylayout.US".
//
// Threads: any.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace service::display_system {

struct InputSource {
  std::optional<std::string> id;
  std::optional<std::vector<std::uint8_t>> layout_data;
};

class KeyboardLayouts {
 public:
  virtual ~KeyboardLayouts() = default;
  virtual std::optional<InputSource> current_keyboard_source() = 0;
  virtual std::optional<InputSource> current_keyboard_layout_source() = 0;
  virtual std::optional<InputSource> current_ascii_capable_layout_source() = 0;
  virtual std::uint32_t keyboard_type() = 0;
  // The text a key produces, at most `max_length` UTF-16 units; none when the translation fails.
  virtual std::optional<std::u16string> translate(const std::vector<std::uint8_t>& layout_data,
                                                  std::uint16_t key_code, int action, std::uint32_t modifiers,
                                                  std::uint32_t keyboard_type, std::uint32_t options,
                                                  std::uint32_t& dead_key_state, std::size_t max_length) = 0;
};

KeyboardLayouts& keyboard_layouts();

}  // namespace service::display_system
