/*
 * Holds the voice shortcut record, its JSON form and the logic that records a new one from key
 * presses. Stored text comes back through decodeVoiceShortcut(), which falls back to the default
 * for a record it cannot use. VoiceCapture::capture() takes key events one by one while capturing
 * and replaces its value once a main key arrives. The preset table supplies both the choices and
 * the names of modifiers in a combined label.
 */
#include "velmora/ui/desktop/widgets/velmora_voice_shortcut.hpp"

#include <algorithm>

#include "velmora/ui/bridge/parlane_impl.hpp"
#include "velmora/ui/desktop/widgets/velmora_mac_keys.hpp"

namespace velmora::ui::desktop::widgets {

nlohmann::ordered_json VoiceShortcut::toJson() const {
  nlohmann::ordered_json record;
  record["platform"] = platform;
  record["keycode"] = keycode;
  record["modifiers"] = modifiers;
  record["label"] = label;
  return record;
}

const std::vector<VoicePreset>& voicePresets() {
  static const std::vector<VoicePreset> presets = {
      {kMacRightCommand, "右⌘"}, {kMacLeftCommand, "左⌘"},  {kMacRightOption, "右⌥"},
      {kMacLeftOption, "左⌥"},   {kMacRightControl, "右⌃"}, {kMacLeftControl, "左⌃"},
      {kMacRightShift, "右⇧"},   {kMacLeftShift, "左⇧"},    {kMacFn, "Fn"}};
  return presets;
}

std::optional<std::string> voicePresetLabel(int64_t code) {
  for (const VoicePreset& preset : voicePresets()) {
    if (preset.code == code) return std::string(preset.label);
  }
  return std::nullopt;
}

VoiceShortcut velmoraVoiceDefault() { return VoiceShortcut{}; }

VoiceShortcut decodeVoiceShortcut(const std::string& stored) {
  // With exceptions switched off, text that is not JSON gives a discarded value. That is no
  // object, so an option that was never stored also ends in the default.
  const nlohmann::json value = nlohmann::json::parse(stored, nullptr, false);
  if (!value.is_object()) return velmoraVoiceDefault();
  auto platform = value.find("platform");
  auto keycode = value.find("keycode");
  auto modifiers = value.find("modifiers");
  if (platform == value.end() || !platform->is_string() || *platform != "macos") return velmoraVoiceDefault();
  if (keycode == value.end() || !keycode->is_number_integer() || modifiers == value.end() || !modifiers->is_array()) {
    return velmoraVoiceDefault();
  }
  VoiceShortcut record;
  // A key code beyond 64 bits is no key: the record is foreign.
  if (keycode->is_number_unsigned() && keycode->get<uint64_t>() > static_cast<uint64_t>(INT64_MAX)) {
    return velmoraVoiceDefault();
  }
  record.keycode = keycode->get<int64_t>();
  record.modifiers.clear();
  for (const nlohmann::json& m : *modifiers) {
    // Entries that are no key code are left out; the host checks what is left before it keeps any key.
    if (m.is_number_integer() && !(m.is_number_unsigned() && m.get<uint64_t>() > static_cast<uint64_t>(INT64_MAX))) {
      record.modifiers.push_back(m.get<int64_t>());
    }
  }
  auto label = value.find("label");
  record.label = label != value.end() && label->is_string() ? label->get<std::string>() : std::string();
  return record;
}

VoiceShortcut velmoraVoiceShortcut(bridge::ParlaneImpl* core) {
  if (core == nullptr) return velmoraVoiceDefault();
  return decodeVoiceShortcut(core->mainGetLocalOption(kVoiceShortcutOption).value_or(std::string()));
}

std::string velmoraVoiceShortcutLabel(bridge::ParlaneImpl* core) {
  const std::string label = velmoraVoiceShortcut(core).label;
  return label.empty() ? std::string("右⌘") : label;
}

// Returns true when the event changed something to show. Escape ends the capture and keeps the old
// value; an unsupported key sets the error and leaves the capture running for another try.
bool VoiceCapture::capture(const VoiceKeyEvent& event) {
  if (!capturing_ || !event.press) return false;
  if (event.escape) {
    capturing_ = false;
    return true;
  }
  if (!event.macKeyCode || *event.macKeyCode > 126) {
    error_ = kVoiceUnsupportedKey;
    return true;
  }
  const uint16_t keycode = *event.macKeyCode;
  std::vector<int64_t> modifiers;
  for (uint16_t held : event.heldMacCodes) {
    if (isMacModifierCode(held) && held != keycode) modifiers.push_back(held);
  }
  // Sorting makes the record independent of the order of pressing: 58 held before 55 is stored as
  // 55, 58.
  std::sort(modifiers.begin(), modifiers.end());
  modifiers.erase(std::unique(modifiers.begin(), modifiers.end()), modifiers.end());
  // A modifier alone waits for the main key.
  if (isMacModifierCode(keycode)) return false;
  std::string label;
  for (int64_t m : modifiers) label += *voicePresetLabel(m) + " + ";
  // An empty text counts as blank too, so a key without a printable form is labelled by its
  // number. With left Command held, A gives "左⌘ + A".
  const bool blank = std::all_of(event.printable.begin(), event.printable.end(),
                                 [](unsigned char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; });
  if (keycode == kMacSpace) {
    label += "Space";
  } else if (!blank) {
    label += event.printable;
  } else {
    label += "按键 " + std::to_string(keycode);
  }
  value_ = VoiceShortcut{"macos", keycode, std::move(modifiers), std::move(label)};
  capturing_ = false;
  error_.clear();
  return true;
}

}  // namespace velmora::ui::desktop::widgets
