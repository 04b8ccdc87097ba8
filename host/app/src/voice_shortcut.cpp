/*
 * Turns the stored voice shortcut, a JSON text, into the list of key codes that must be held
 * together. decode() checks the shape of the text, and voice_keys() then checks the values against
 * the limits below. A shortcut that fails either step is replaced as a whole by the default key;
 * an empty list is returned just when voice is disabled.
 */
#include "velmora/host/app/voice_shortcut.hpp"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <array>
#include <optional>
#include <string>

namespace velmora::host {
namespace {

// Right Command, Command, Shift, Option, Control, right Shift, right Option, right Control, Function.
constexpr std::array<std::uint16_t, 9> kAllowedModifiers = {54, 55, 56, 58, 59, 60, 61, 62, 63};
constexpr std::uint16_t kMaximumKeyCode = 126;
constexpr std::size_t kMaximumModifiers = 4;
constexpr std::size_t kMaximumLabelBytes = 100;

// The range is tested before the cast, which would otherwise wrap: 65591 would turn into 55, an
// allowed modifier. Negative numbers, fractions and numbers written as strings give no code.
std::optional<std::uint16_t> as_key_code(const nlohmann::json& value) {
  if (value.is_number_unsigned()) {
    const auto number = value.get<std::uint64_t>();
    if (number <= 0xffff) return static_cast<std::uint16_t>(number);
  } else if (value.is_number_integer()) {
    const auto number = value.get<std::int64_t>();
    if (number >= 0 && number <= 0xffff) return static_cast<std::uint16_t>(number);
  }
  return std::nullopt;
}

struct VoiceShortcut {
  std::string platform = "macos";
  std::uint16_t keycode = 0;
  std::vector<std::uint16_t> modifiers;
  std::string label;
};

// The stored object, or none when the text is not one of that shape.
std::optional<VoiceShortcut> decode(std::string_view raw) {
  // With exceptions off, malformed text yields a discarded value. That is not an object, so the
  // next line rejects it too.
  const nlohmann::json json = nlohmann::json::parse(raw, nullptr, /*allow_exceptions=*/false);
  if (!json.is_object()) return std::nullopt;
  VoiceShortcut shortcut;
  // The keycode is required; platform, modifiers and label may be absent and keep their defaults,
  // but a wrong type in one of them rejects the whole object.
  if (const auto platform = json.find("platform"); platform != json.end()) {
    if (!platform->is_string()) return std::nullopt;
    shortcut.platform = platform->get<std::string>();
  }
  const auto keycode = json.find("keycode");
  if (keycode == json.end()) return std::nullopt;
  const auto code = as_key_code(*keycode);
  if (!code) return std::nullopt;
  shortcut.keycode = *code;
  if (const auto modifiers = json.find("modifiers"); modifiers != json.end()) {
    if (!modifiers->is_array()) return std::nullopt;
    for (const nlohmann::json& modifier : *modifiers) {
      const auto modifier_code = as_key_code(modifier);
      if (!modifier_code) return std::nullopt;
      shortcut.modifiers.push_back(*modifier_code);
    }
  }
  if (const auto label = json.find("label"); label != json.end()) {
    if (!label->is_string()) return std::nullopt;
    shortcut.label = label->get<std::string>();
  }
  return shortcut;
}

}  // namespace

std::vector<std::uint16_t> voice_keys(bool enabled, std::string_view raw) {
  if (!enabled) return {};
  const std::vector<std::uint16_t> fallback = {kDefaultVoiceKey};
  const std::optional<VoiceShortcut> shortcut = raw.empty() ? std::nullopt : decode(raw);
  if (!shortcut) return fallback;
  if (shortcut->platform != "macos") return fallback;
  if (shortcut->keycode > kMaximumKeyCode) return fallback;
  if (shortcut->modifiers.size() > kMaximumModifiers) return fallback;
  // The size is in bytes of UTF-8, so a label with accented letters reaches the limit with fewer
  // than 100 characters.
  if (shortcut->label.size() > kMaximumLabelBytes) return fallback;
  for (const std::uint16_t modifier : shortcut->modifiers) {
    const bool allowed = std::find(kAllowedModifiers.begin(), kAllowedModifiers.end(), modifier) !=
                         kAllowedModifiers.end();
    // The main key may itself be a modifier, but must not be listed twice: keycode 55 with
    // modifiers [55] falls back to the default.
    if (!allowed || modifier == shortcut->keycode) return fallback;
  }
  // The main key comes first: keycode 49 with modifiers [55, 58] gives {49, 55, 58}.
  std::vector<std::uint16_t> keys = {shortcut->keycode};
  keys.insert(keys.end(), shortcut->modifiers.begin(), shortcut->modifiers.end());
  return keys;
}

}  // namespace velmora::host
