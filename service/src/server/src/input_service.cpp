#include "service/server/input_service.hpp"

#include <atomic>
#include <map>
#include <mutex>
#include <string>

#include "service/display_system/dispatch.hpp"
#include "service/quillon/keyboard_injector.hpp"
#include "velmora/base/utf8.hpp"
#include "velmora/log/log.hpp"

namespace service::server {

namespace {

namespace ds = service::display_system;
using Name = ipc::KeyboardKeyName;
constexpr std::string_view kLogModule = "libparlane::server::input_service";

struct HeldKeys {
  std::mutex mutex;  // guards keys
  std::map<HeldKey, velmora::async::MonoTime> keys;
  std::atomic<bool> at_exit{false};
};

HeldKeys& held() {
  static HeldKeys* instance = new HeldKeys();
  return *instance;
}

const std::map<std::uint64_t, Name>& control_key_map() {
  static const std::map<std::uint64_t, Name> map = {
      {1, Name::Alt},        {2, Name::Backspace},   {3, Name::CapsLock},    {4, Name::Control},
      {5, Name::Delete},     {6, Name::DownArrow},   {7, Name::End},         {8, Name::Escape},
      {9, Name::F1},         {10, Name::F10},        {11, Name::F11},        {12, Name::F12},
      {13, Name::F2},        {14, Name::F3},         {15, Name::F4},         {16, Name::F5},
      {17, Name::F6},        {18, Name::F7},         {19, Name::F8},         {20, Name::F9},
      {21, Name::Home},      {22, Name::LeftArrow},  {23, Name::Meta},       {24, Name::Option},
      {25, Name::PageDown},  {26, Name::PageUp},     {27, Name::Return},     {28, Name::RightArrow},
      {29, Name::Shift},     {30, Name::Space},      {31, Name::Tab},        {32, Name::UpArrow},
      {33, Name::Numpad0},   {34, Name::Numpad1},    {35, Name::Numpad2},    {36, Name::Numpad3},
      {37, Name::Numpad4},   {38, Name::Numpad5},    {39, Name::Numpad6},    {40, Name::Numpad7},
      {41, Name::Numpad8},   {42, Name::Numpad9},    {43, Name::Cancel},     {44, Name::Clear},
      {45, Name::Alt},       {46, Name::Pause},      {47, Name::Kana},       {48, Name::Hangul},
      {49, Name::Junja},     {50, Name::Final},      {51, Name::Hanja},      {52, Name::Kanji},
      {53, Name::Convert},   {54, Name::Select},     {55, Name::Print},      {56, Name::Execute},
      {57, Name::Snapshot},  {58, Name::Insert},     {59, Name::Help},       {60, Name::Sleep},
      {61, Name::Separator}, {62, Name::Scroll},     {63, Name::NumLock},    {64, Name::RWin},
      {65, Name::Apps},      {66, Name::Multiply},   {67, Name::Add},        {68, Name::Subtract},
      {69, Name::Decimal},   {70, Name::Divide},     {71, Name::Equals},     {72, Name::NumpadEnter},
      {73, Name::RightShift}, {74, Name::RightControl}, {75, Name::RightAlt},
  };
  return map;
}

bool is_scalar_value(std::uint32_t c) { return c < 0xD800 || (c > 0xDFFF && c <= 0x10FFFF); }

std::string key_name(const ipc::KeyboardKey& key) {
  if (key.name == Name::Layout) {
    std::string text = "Layout('";
    velmora::append_utf8(text, key.character);
    return text + "')";
  }
  if (key.name == Name::Raw) return "Raw(" + std::to_string(key.raw) + ")";
  return std::string(ipc::keyboard_key_name(key.name));
}

}  // namespace

std::optional<ipc::KeyboardKeyName> control_key(std::uint64_t number) {
  const auto& map = control_key_map();
  auto found = map.find(number);
  if (found == map.end()) return std::nullopt;
  return found->second;
}

void record_key_state(const HeldKey& key, bool down, velmora::async::Clock& clock) {
  std::lock_guard lock(held().mutex);
  if (down) {
    held().keys[key] = clock.now();
  } else {
    held().keys.erase(key);
  }
}

void release_stuck_keys(bool force, velmora::async::Clock& clock) {
  std::map<HeldKey, velmora::async::MonoTime> copy;
  {
    std::lock_guard lock(held().mutex);
    copy = held().keys;
  }
  const auto now = clock.now();
  for (const auto& [key, since] : copy) {
    // A time in the future counts as not elapsed.
    const bool stuck = now >= since && now - since >= kStuckKeyTimeout;
    if (!force && !stuck) continue;
    record_key_state(key, false, clock);
    ds::main_queue().async([key = key] { release_held_key(key); });
  }
}

void fix_key_down_timeout_at_exit() {
  if (held().at_exit.exchange(true)) return;
  release_stuck_keys(true);
  VELMORA_LOG_INFO(kLogModule, "fix_key_down_timeout_at_exit");
}

void release_held_key(const HeldKey& key) {
  if (key.form == HeldKey::Form::DeviceKey) {
    rdev::post_device_key_event(rdev::KeyRelease{rdev::RawKey::from_bytes(key.device)});
    return;
  }
  ipc::KeyboardKey input;
  if (key.key_code <= 9998) {
    auto name = control_key(key.key_code);
    if (!name) return;
    input = ipc::KeyboardKey::named(*name);
  } else {
    const std::uint32_t code_point = static_cast<std::uint32_t>(key.key_code - 9999);
    input = ipc::KeyboardKey::layout(is_scalar_value(code_point) ? static_cast<char32_t>(code_point) : U'\0');
  }
  quillon::with_keyboard_injector([&](quillon::KeyboardInjector& injector) {
    const std::uint16_t key_code = injector.key_code_for(input);
    if (!injector.event_source) return;
    auto event = ds::event_system().keyboard_event(injector.event_source.get(), key_code, false);
    if (!event) return;
    injector.post_key_event(injector.modifier_flags, injector.keep_event_flags, *event, key_code);
  });
  VELMORA_LOG_DEBUG(kLogModule, "Fixed {} timeout", key_name(input));
}

std::vector<HeldKey> held_keys() {
  std::lock_guard lock(held().mutex);
  std::vector<HeldKey> keys;
  for (const auto& [key, since] : held().keys) keys.push_back(key);
  return keys;
}

void reset_input_service() {
  std::lock_guard lock(held().mutex);
  held().keys.clear();
  held().at_exit = false;
}

}  // namespace service::server
