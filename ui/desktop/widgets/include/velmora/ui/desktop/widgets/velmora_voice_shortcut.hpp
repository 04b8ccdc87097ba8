#pragma once
// The voice shortcut: the key combination of a local voice tool that stays on this computer while a session has
// the keyboard. It is stored as the local option "velmora-local-voice-shortcut", the JSON text of
// {"platform": "macos", "keycode", "modifiers", "label"} (in that member order); a missing, malformed or foreign
// value reads as right Command. `VoiceCapture` is the shortcut dialog's recording of a new combination from raw key
// events carrying Mac key codes (velmora_mac_keys.hpp).

#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace velmora::ui::bridge {
class ParlaneImpl;
}

namespace velmora::ui::desktop::widgets {

inline constexpr const char* kVoiceShortcutOption = "velmora-local-voice-shortcut";
inline constexpr const char* kVoiceUnsupportedKey = "系统未提供此按键，请选择常用按键。";

struct VoiceShortcut {
  std::string platform = "macos";
  int64_t keycode = 54;
  std::vector<int64_t> modifiers;
  std::string label = "右⌘";

  nlohmann::ordered_json toJson() const;
  friend bool operator==(const VoiceShortcut&, const VoiceShortcut&) = default;
};

struct VoicePreset {
  uint16_t code;
  const char* label;
};
// Right and left Command, Option, Control, Shift, then Fn, in the dialog's order.
const std::vector<VoicePreset>& voicePresets();
// The preset label of a modifier code; none for another code.
std::optional<std::string> voicePresetLabel(int64_t code);

VoiceShortcut velmoraVoiceDefault();
// A stored text as the record it stands for; the default for anything that is not a macOS record.
VoiceShortcut decodeVoiceShortcut(const std::string& stored);
// The stored record (the default when the core is not bound or nothing usable is stored).
VoiceShortcut velmoraVoiceShortcut(bridge::ParlaneImpl* core);
std::string velmoraVoiceShortcutLabel(bridge::ParlaneImpl* core);

// One raw key event as the capture sees it.
struct VoiceKeyEvent {
  bool press = true;
  bool escape = false;
  std::optional<uint16_t> macKeyCode;  // none: not a key of the Mac keyboard
  std::set<uint16_t> heldMacCodes;     // every key held now, as Mac key codes
  std::string printable;               // the key's printable label ("" when it has none)
};

class VoiceCapture {
 public:
  bool capturing() const { return capturing_; }
  const std::string& error() const { return error_; }
  const VoiceShortcut& value() const { return value_; }
  void setValue(VoiceShortcut value) { value_ = std::move(value); }
  void start() { capturing_ = true; }
  // One key event; true when it changed the capture's state or value.
  bool capture(const VoiceKeyEvent& event);

 private:
  VoiceShortcut value_ = velmoraVoiceDefault();
  bool capturing_ = false;
  std::string error_;
};

}  // namespace velmora::ui::desktop::widgets
