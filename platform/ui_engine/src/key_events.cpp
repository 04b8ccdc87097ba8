#include "velmora/platform/ui_engine/key_events.hpp"

#include <array>
#include <utility>

namespace velmora::platform::ui_engine {

namespace {

constexpr uint32_t kKeyboardPage = 0x00070000;
constexpr uint32_t kConsumerPage = 0x000C0000;

// Linux evdev key codes (linux/input-event-codes.h) against the USB HID Usage Tables' keyboard/keypad page
// (and four transport keys of the consumer page).
struct EvdevUsage {
  uint16_t evdev;
  uint32_t usage;
};
constexpr EvdevUsage kEvdevUsages[] = {
    {1, kKeyboardPage | 0x29},    // ESC
    {2, kKeyboardPage | 0x1E},    {3, kKeyboardPage | 0x1F},   {4, kKeyboardPage | 0x20},  // 1 2 3
    {5, kKeyboardPage | 0x21},    {6, kKeyboardPage | 0x22},   {7, kKeyboardPage | 0x23},  // 4 5 6
    {8, kKeyboardPage | 0x24},    {9, kKeyboardPage | 0x25},   {10, kKeyboardPage | 0x26},  // 7 8 9
    {11, kKeyboardPage | 0x27},   // 0
    {12, kKeyboardPage | 0x2D},   // MINUS
    {13, kKeyboardPage | 0x2E},   // EQUAL
    {14, kKeyboardPage | 0x2A},   // BACKSPACE
    {15, kKeyboardPage | 0x2B},   // TAB
    {16, kKeyboardPage | 0x14},   {17, kKeyboardPage | 0x1A},  {18, kKeyboardPage | 0x08},  // Q W E
    {19, kKeyboardPage | 0x15},   {20, kKeyboardPage | 0x17},  {21, kKeyboardPage | 0x1C},  // R T Y
    {22, kKeyboardPage | 0x18},   {23, kKeyboardPage | 0x0C},  {24, kKeyboardPage | 0x12},  // U I O
    {25, kKeyboardPage | 0x13},   // P
    {26, kKeyboardPage | 0x2F},   // LEFTBRACE
    {27, kKeyboardPage | 0x30},   // RIGHTBRACE
    {28, kKeyboardPage | 0x28},   // ENTER
    {29, kKeyboardPage | 0xE0},   // LEFTCTRL
    {30, kKeyboardPage | 0x04},   {31, kKeyboardPage | 0x16},  {32, kKeyboardPage | 0x07},  // A S D
    {33, kKeyboardPage | 0x09},   {34, kKeyboardPage | 0x0A},  {35, kKeyboardPage | 0x0B},  // F G H
    {36, kKeyboardPage | 0x0D},   {37, kKeyboardPage | 0x0E},  {38, kKeyboardPage | 0x0F},  // J K L
    {39, kKeyboardPage | 0x33},   // SEMICOLON
    {40, kKeyboardPage | 0x34},   // APOSTROPHE
    {41, kKeyboardPage | 0x35},   // GRAVE
    {42, kKeyboardPage | 0xE1},   // LEFTSHIFT
    {43, kKeyboardPage | 0x31},   // BACKSLASH
    {44, kKeyboardPage | 0x1D},   {45, kKeyboardPage | 0x1B},  {46, kKeyboardPage | 0x06},  // Z X C
    {47, kKeyboardPage | 0x19},   {48, kKeyboardPage | 0x05},  {49, kKeyboardPage | 0x11},  // V B N
    {50, kKeyboardPage | 0x10},   // M
    {51, kKeyboardPage | 0x36},   // COMMA
    {52, kKeyboardPage | 0x37},   // DOT
    {53, kKeyboardPage | 0x38},   // SLASH
    {54, kKeyboardPage | 0xE5},   // RIGHTSHIFT
    {55, kKeyboardPage | 0x55},   // KPASTERISK
    {56, kKeyboardPage | 0xE2},   // LEFTALT
    {57, kKeyboardPage | 0x2C},   // SPACE
    {58, kKeyboardPage | 0x39},   // CAPSLOCK
    {59, kKeyboardPage | 0x3A},   {60, kKeyboardPage | 0x3B},  {61, kKeyboardPage | 0x3C},  // F1 F2 F3
    {62, kKeyboardPage | 0x3D},   {63, kKeyboardPage | 0x3E},  {64, kKeyboardPage | 0x3F},  // F4 F5 F6
    {65, kKeyboardPage | 0x40},   {66, kKeyboardPage | 0x41},  {67, kKeyboardPage | 0x42},  // F7 F8 F9
    {68, kKeyboardPage | 0x43},   // F10
    {69, kKeyboardPage | 0x53},   // NUMLOCK
    {70, kKeyboardPage | 0x47},   // SCROLLLOCK
    {71, kKeyboardPage | 0x5F},   {72, kKeyboardPage | 0x60},  {73, kKeyboardPage | 0x61},  // KP7 KP8 KP9
    {74, kKeyboardPage | 0x56},   // KPMINUS
    {75, kKeyboardPage | 0x5C},   {76, kKeyboardPage | 0x5D},  {77, kKeyboardPage | 0x5E},  // KP4 KP5 KP6
    {78, kKeyboardPage | 0x57},   // KPPLUS
    {79, kKeyboardPage | 0x59},   {80, kKeyboardPage | 0x5A},  {81, kKeyboardPage | 0x5B},  // KP1 KP2 KP3
    {82, kKeyboardPage | 0x62},   // KP0
    {83, kKeyboardPage | 0x63},   // KPDOT
    {85, kKeyboardPage | 0x94},   // ZENKAKUHANKAKU (LANG5)
    {86, kKeyboardPage | 0x64},   // 102ND (non-US backslash)
    {87, kKeyboardPage | 0x44},   // F11
    {88, kKeyboardPage | 0x45},   // F12
    {89, kKeyboardPage | 0x87},   // RO (International1)
    {90, kKeyboardPage | 0x92},   // KATAKANA (LANG3)
    {91, kKeyboardPage | 0x93},   // HIRAGANA (LANG4)
    {92, kKeyboardPage | 0x8A},   // HENKAN (International4)
    {93, kKeyboardPage | 0x88},   // KATAKANAHIRAGANA (International2)
    {94, kKeyboardPage | 0x8B},   // MUHENKAN (International5)
    {95, kKeyboardPage | 0x8C},   // KPJPCOMMA (International6)
    {96, kKeyboardPage | 0x58},   // KPENTER
    {97, kKeyboardPage | 0xE4},   // RIGHTCTRL
    {98, kKeyboardPage | 0x54},   // KPSLASH
    {99, kKeyboardPage | 0x46},   // SYSRQ (PrintScreen)
    {100, kKeyboardPage | 0xE6},  // RIGHTALT
    {102, kKeyboardPage | 0x4A},  // HOME
    {103, kKeyboardPage | 0x52},  // UP
    {104, kKeyboardPage | 0x4B},  // PAGEUP
    {105, kKeyboardPage | 0x50},  // LEFT
    {106, kKeyboardPage | 0x4F},  // RIGHT
    {107, kKeyboardPage | 0x4D},  // END
    {108, kKeyboardPage | 0x51},  // DOWN
    {109, kKeyboardPage | 0x4E},  // PAGEDOWN
    {110, kKeyboardPage | 0x49},  // INSERT
    {111, kKeyboardPage | 0x4C},  // DELETE
    {113, kKeyboardPage | 0x7F},  // MUTE
    {114, kKeyboardPage | 0x81},  // VOLUMEDOWN
    {115, kKeyboardPage | 0x80},  // VOLUMEUP
    {116, kKeyboardPage | 0x66},  // POWER
    {117, kKeyboardPage | 0x67},  // KPEQUAL
    {119, kKeyboardPage | 0x48},  // PAUSE
    {121, kKeyboardPage | 0x85},  // KPCOMMA
    {122, kKeyboardPage | 0x90},  // HANGEUL (LANG1)
    {123, kKeyboardPage | 0x91},  // HANJA (LANG2)
    {124, kKeyboardPage | 0x89},  // YEN (International3)
    {125, kKeyboardPage | 0xE3},  // LEFTMETA
    {126, kKeyboardPage | 0xE7},  // RIGHTMETA
    {127, kKeyboardPage | 0x65},  // COMPOSE (Application)
    {128, kKeyboardPage | 0x78},  // STOP
    {129, kKeyboardPage | 0x79},  // AGAIN
    {131, kKeyboardPage | 0x7A},  // UNDO
    {133, kKeyboardPage | 0x7C},  // COPY
    {134, kKeyboardPage | 0x74},  // OPEN (Execute)
    {135, kKeyboardPage | 0x7D},  // PASTE
    {136, kKeyboardPage | 0x7E},  // FIND
    {137, kKeyboardPage | 0x7B},  // CUT
    {138, kKeyboardPage | 0x75},  // HELP
    {139, kKeyboardPage | 0x76},  // MENU
    {163, kConsumerPage | 0xB5},  // NEXTSONG (Scan Next Track)
    {164, kConsumerPage | 0xCD},  // PLAYPAUSE
    {165, kConsumerPage | 0xB6},  // PREVIOUSSONG (Scan Previous Track)
    {166, kConsumerPage | 0xB7},  // STOPCD (Stop)
    {183, kKeyboardPage | 0x68},  {184, kKeyboardPage | 0x69}, {185, kKeyboardPage | 0x6A},  // F13 F14 F15
    {186, kKeyboardPage | 0x6B},  {187, kKeyboardPage | 0x6C}, {188, kKeyboardPage | 0x6D},  // F16 F17 F18
    {189, kKeyboardPage | 0x6E},  {190, kKeyboardPage | 0x6F}, {191, kKeyboardPage | 0x70},  // F19 F20 F21
    {192, kKeyboardPage | 0x71},  {193, kKeyboardPage | 0x72}, {194, kKeyboardPage | 0x73},  // F22 F23 F24
};

constexpr std::array<uint32_t, 256> make_table() {
  std::array<uint32_t, 256> table{};
  for (const EvdevUsage& entry : kEvdevUsages) table[entry.evdev] = entry.usage;
  return table;
}
constexpr std::array<uint32_t, 256> kTable = make_table();

}  // namespace

uint32_t hid_usage_of_evdev(uint32_t evdevCode) { return evdevCode < kTable.size() ? kTable[evdevCode] : 0; }

uint64_t logical_key_of(uint32_t usbHid, int qtKey, const QString& text) {
  namespace keys = engine_logical_keys;
  switch (usbHid) {
    case kKeyboardPage | 0xE0: return keys::kControlLeft;
    case kKeyboardPage | 0xE1: return keys::kShiftLeft;
    case kKeyboardPage | 0xE2: return keys::kAltLeft;
    case kKeyboardPage | 0xE3: return keys::kMetaLeft;  // the Super key is the Command key
    case kKeyboardPage | 0xE4: return keys::kControlRight;
    case kKeyboardPage | 0xE5: return keys::kShiftRight;
    case kKeyboardPage | 0xE6: return keys::kAltRight;
    case kKeyboardPage | 0xE7: return keys::kMetaRight;
    default: break;
  }
  if (text.size() == 1) {
    const QChar c = text.front().toLower();
    if ((c >= QLatin1Char('a') && c <= QLatin1Char('z')) || (c >= QLatin1Char('0') && c <= QLatin1Char('9'))) {
      return c.unicode();
    }
  }
  if (qtKey >= Qt::Key_A && qtKey <= Qt::Key_Z) return static_cast<uint64_t>(qtKey - Qt::Key_A + 'a');
  if (qtKey > 0 && qtKey != Qt::Key_unknown) return keys::kOtherKeyPlane | static_cast<uint32_t>(qtKey);
  return 0;
}

KeyEventMapper::KeyEventMapper() { request_detectable_auto_repeat(); }

void KeyEventMapper::forget_held_keys() { held_.fill(false); }

std::optional<EngineKeyEvent> KeyEventMapper::map(const QKeyEvent& event) {
  const bool press = event.type() == QEvent::KeyPress;
  if (!press && event.type() != QEvent::KeyRelease) return std::nullopt;
  if (event.isAutoRepeat() && !press) return std::nullopt;
  const quint32 scan = event.nativeScanCode();
  // Scan code 0 is a key without one (a synthetic event): it is never taken as held.
  const bool tracked = scan != 0 && scan < held_.size();
  const bool already_held = tracked && held_[scan];
  if (tracked) held_[scan] = press;
  EngineKeyEvent out;
  out.kind = !press ? EngineKeyKind::up
                    : (event.isAutoRepeat() || already_held ? EngineKeyKind::repeat : EngineKeyKind::down);
  out.usbHid = scan >= 8 ? hid_usage_of_evdev(scan - 8) : 0;
  out.logicalKey = logical_key_of(out.usbHid, event.key(), event.text());
  const QString text = event.text();
  // Control characters (Return, Tab, Escape, Backspace, ...) type nothing the peer would show.
  bool printable = !text.isEmpty();
  for (const QChar c : text) {
    if (c.unicode() < 0x20 || c.unicode() == 0x7F) printable = false;
  }
  if (press && printable) out.character = text.toStdString();
  out.timeStamp = std::chrono::milliseconds(event.timestamp());
  return out;
}

}  // namespace velmora::platform::ui_engine
