#include "velmora/ui/desktop/widgets/velmora_mac_keys.hpp"

#include <utility>

namespace velmora::ui::desktop::widgets {

namespace {

// X11 key code (evdev + 8) -> Mac virtual key code, by key position. PC keys without a Mac key of their own take
// the Mac's usual stand-ins: Insert is Help, Print, Scroll Lock and Pause are F13 to F15, Num Lock is Clear, the
// Windows keys are Command.
constexpr std::pair<uint16_t, uint16_t> kTable[] = {
    {9, 53},    // Escape
    {10, 18},   {11, 19},   {12, 20},  {13, 21},  {14, 23},  {15, 22},  {16, 26},  {17, 28},  {18, 25},
    {19, 29},   // 1 2 3 4 5 6 7 8 9 0
    {20, 27},   // minus
    {21, 24},   // equal
    {22, 51},   // BackSpace (Delete)
    {23, 48},   // Tab
    {24, 12},   {25, 13},   {26, 14},  {27, 15},  {28, 17},  {29, 16},  {30, 32},  {31, 34},  {32, 31},
    {33, 35},   // q w e r t y u i o p
    {34, 33},   // bracketleft
    {35, 30},   // bracketright
    {36, 36},   // Return
    {37, 59},   // Control_L
    {38, 0},    {39, 1},    {40, 2},   {41, 3},   {42, 5},   {43, 4},   {44, 38},  {45, 40},  {46, 37},  // a..l
    {47, 41},   // semicolon
    {48, 39},   // apostrophe
    {49, 50},   // grave
    {50, 56},   // Shift_L
    {51, 42},   // backslash
    {52, 6},    {53, 7},    {54, 8},   {55, 9},   {56, 11},  {57, 45},  {58, 46},  // z x c v b n m
    {59, 43},   // comma
    {60, 47},   // period
    {61, 44},   // slash
    {62, 60},   // Shift_R
    {63, 67},   // KP_Multiply
    {64, 58},   // Alt_L (Option)
    {65, 49},   // space
    {66, 57},   // Caps_Lock
    {67, 122},  {68, 120},  {69, 99},  {70, 118}, {71, 96},  {72, 97},  {73, 98},  {74, 100}, {75, 101},
    {76, 109},  // F1..F10
    {77, 71},   // Num_Lock (Clear)
    {78, 107},  // Scroll_Lock (F14)
    {79, 89},   {80, 91},   {81, 92},  // KP_7 KP_8 KP_9
    {82, 78},   // KP_Subtract
    {83, 86},   {84, 87},   {85, 88},  // KP_4 KP_5 KP_6
    {86, 69},   // KP_Add
    {87, 83},   {88, 84},   {89, 85},  // KP_1 KP_2 KP_3
    {90, 82},   // KP_0
    {91, 65},   // KP_Decimal
    {94, 10},   // the ISO key beside left Shift (section)
    {95, 103},  // F11
    {96, 111},  // F12
    {97, 94},   // the JIS underscore key
    {104, 76},  // KP_Enter
    {105, 62},  // Control_R
    {106, 75},  // KP_Divide
    {107, 105}, // Print (F13)
    {108, 61},  // Alt_R (right Option)
    {110, 115}, // Home
    {111, 126}, // Up
    {112, 116}, // Prior (Page Up)
    {113, 123}, // Left
    {114, 124}, // Right
    {115, 119}, // End
    {116, 125}, // Down
    {117, 121}, // Next (Page Down)
    {118, 114}, // Insert (Help)
    {119, 117}, // Delete (forward delete)
    {121, 74},  // audio mute
    {122, 73},  // volume down
    {123, 72},  // volume up
    {125, 81},  // KP_Equal
    {127, 113}, // Pause (F15)
    {129, 95},  // the JIS keypad comma
    {130, 104}, // Hangul / the JIS kana key
    {131, 102}, // Hanja / the JIS eisu key
    {132, 93},  // the JIS yen key
    {133, 55},  // Super_L (left Command)
    {134, 54},  // Super_R (right Command)
    {146, 114}, // Help
    {191, 105}, {192, 107}, {193, 113}, {194, 106}, {195, 64},  {196, 79},  {197, 80},  {198, 90},  // F13..F20
};

}  // namespace

std::optional<uint16_t> macKeyCodeOfX11(uint32_t x11KeyCode) {
  for (const auto& [x11, mac] : kTable) {
    if (x11 == x11KeyCode) return mac;
  }
  return std::nullopt;
}

bool isMacModifierCode(uint16_t code) {
  switch (code) {
    case kMacRightCommand:
    case kMacLeftCommand:
    case kMacLeftShift:
    case kMacLeftOption:
    case kMacLeftControl:
    case kMacRightShift:
    case kMacRightOption:
    case kMacRightControl:
    case kMacFn:
      return true;
    default:
      return false;
  }
}

}  // namespace velmora::ui::desktop::widgets
