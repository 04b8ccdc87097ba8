/*
 * Supplies the keyboard's input sources from the shared state and turns key codes into text with
 * them. A layout travels as bytes that hold JSON text, an object from decimal key codes to
 * strings: source_of writes that form and translate parses it, so the two must change together.
 * When the state describes no keyboard, a built-in US table stands in for each kind of source.
 */
#include "service/display_system/keyboard_layouts.hpp"

#include <nlohmann/json.hpp>

#include "records.hpp"
#include "service/display_system/state.hpp"
#include "velmora/base/utf8.hpp"

namespace service::display_system {

namespace {

// The US layout's unshifted characters by virtual key code.
nlohmann::json us_layout() {
  // Codes without an entry, such as 10, translate to empty text.
  static const std::pair<int, const char*> keys[] = {
      {0, "a"},   {1, "s"},   {2, "d"},  {3, "f"},  {4, "h"},  {5, "g"},  {6, "z"},  {7, "x"},  {8, "c"},
      {9, "v"},   {11, "b"},  {12, "q"}, {13, "w"}, {14, "e"}, {15, "r"}, {16, "y"}, {17, "t"}, {18, "1"},
      {19, "2"},  {20, "3"},  {21, "4"}, {22, "6"}, {23, "5"}, {24, "="}, {25, "9"}, {26, "7"}, {27, "-"},
      {28, "8"},  {29, "0"},  {30, "]"}, {31, "o"}, {32, "u"}, {33, "["}, {34, "i"}, {35, "p"}, {36, "\r"},
      {37, "l"},  {38, "j"},  {39, "'"}, {40, "k"}, {41, ";"}, {42, "\\"}, {43, ","}, {44, "/"}, {45, "n"},
      {46, "m"},  {47, "."},  {48, "\t"}, {49, " "}, {50, "`"},
  };
  nlohmann::json layout = nlohmann::json::object();
  // JSON object keys are strings, so code 36 is stored under "36"; translate builds its lookup key
  // in the same way.
  for (const auto& [code, text] : keys) layout[std::to_string(code)] = text;
  return layout;
}

std::optional<InputSource> source_of(const nlohmann::json& state, std::string_view member) {
  const auto& keyboard = member_object(state, "keyboard");
  // An empty keyboard object gives the US layout whichever member was asked for.
  if (keyboard.empty()) {
    const std::string data = us_layout().dump();
    return InputSource{"com.apple.keylayout.US", std::vector<std::uint8_t>(data.begin(), data.end())};
  }
  auto it = keyboard.find(member);
  // Once the keyboard object holds anything, there is no fallback: a state that sets only "type"
  // has no current source at all.
  if (it == keyboard.end() || !it->is_object()) return std::nullopt;
  InputSource source;
  source.id = member_string(*it, "id");
  // A source without a layout object is still returned, but its layout data stays unset.
  if (auto layout = it->find("layout"); layout != it->end() && layout->is_object()) {
    const std::string data = layout->dump();
    source.layout_data = std::vector<std::uint8_t>(data.begin(), data.end());
  }
  return source;
}

class StandInKeyboardLayouts final : public KeyboardLayouts {
 public:
  std::optional<InputSource> current_keyboard_source() override { return source_of(*state_store().snapshot(), "source"); }
  std::optional<InputSource> current_keyboard_layout_source() override {
    return source_of(*state_store().snapshot(), "layout_source");
  }
  std::optional<InputSource> current_ascii_capable_layout_source() override {
    return source_of(*state_store().snapshot(), "ascii_source");
  }
  std::uint32_t keyboard_type() override {
    auto type = member_unsigned(member_object(*state_store().snapshot(), "keyboard"), "type");
    // A missing type, or one that does not fit 32 bits, is reported as 40.
    return type && *type <= UINT32_MAX ? static_cast<std::uint32_t>(*type) : 40;
  }
  std::optional<std::u16string> translate(const std::vector<std::uint8_t>& layout_data, std::uint16_t key_code,
                                          int /*action*/, std::uint32_t modifiers, std::uint32_t /*keyboard_type*/,
                                          std::uint32_t /*options*/, std::uint32_t& dead_key_state,
                                          std::size_t max_length) override {
    // Parsing with exceptions off yields a discarded value for bad or empty data. That is not an
    // object, so the caller gets no value, whereas a key without text gives an empty string.
    const auto layout = nlohmann::json::parse(layout_data.begin(), layout_data.end(), nullptr, false);
    if (!layout.is_object()) return std::nullopt;
    // These layouts have no dead keys, so a state left by an earlier call is cleared.
    dead_key_state = 0;
    std::u16string out;
    if (modifiers != 0) return out;  // the stand-in's layouts describe the unmodified keys only
    auto text = member_string(layout, std::to_string(key_code));
    // The text is checked first, so only valid UTF-8 reaches the decoder.
    if (!text || !velmora::is_valid_utf8(*text)) return out;
    for (char32_t c : velmora::decode_utf8(*text)) {
      if (c >= 0x10000) {
        // Characters beyond 16 bits become a surrogate pair. For U+1F600, v is 0xF600: the top
        // bits 0x3D give 0xD83D and the low ten bits 0x200 give 0xDE00.
        const char32_t v = c - 0x10000;
        out.push_back(static_cast<char16_t>(0xD800 + (v >> 10)));
        out.push_back(static_cast<char16_t>(0xDC00 + (v & 0x3FF)));
      } else {
        out.push_back(static_cast<char16_t>(c));
      }
    }
    if (out.size() > max_length) out.resize(max_length);
    return out;
  }
};

}  // namespace

KeyboardLayouts& keyboard_layouts() {
  static StandInKeyboardLayouts* instance = new StandInKeyboardLayouts();
  return *instance;
}

}  // namespace service::display_system
