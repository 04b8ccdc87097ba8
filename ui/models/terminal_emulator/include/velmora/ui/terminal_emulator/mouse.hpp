#pragma once
// Mouse reporting: which pointer events a remote program asked for and the form in which they are written back.

#include <cstdint>
#include <string>

namespace velmora::ui::terminal_emulator {

enum class MouseMode : uint8_t {
  none,
  clickOnly,          // 9: presses only
  upDownScroll,       // 1000: presses, releases, wheel
  upDownScrollDrag,   // 1002: and motion while a button is held
  upDownScrollMove,   // 1003: and every motion
};

enum class MouseReportMode : uint8_t { normal, utf8, sgr, urxvt };

bool reportsWheel(MouseMode mode);
bool reportsDrag(MouseMode mode);

// Button codes: 0..2 the buttons, 64/65 the wheel up/down; Shift adds 4, Alt 8, Control 16, motion 32.
// `column` and `row` count from 0. A release keeps the modifier bits of the legacy forms and becomes button 3 in
// them; SGR keeps the button and ends with "m".
std::string encodeTerminalMouseReport(MouseReportMode mode, int buttonCode, int column, int row, bool release = false);

}  // namespace velmora::ui::terminal_emulator
