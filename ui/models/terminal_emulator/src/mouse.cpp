#include "velmora/ui/terminal_emulator/mouse.hpp"

#include "velmora/base/utf8.hpp"

namespace velmora::ui::terminal_emulator {

bool reportsWheel(MouseMode mode) {
  return mode == MouseMode::upDownScroll || mode == MouseMode::upDownScrollDrag || mode == MouseMode::upDownScrollMove;
}

bool reportsDrag(MouseMode mode) { return mode == MouseMode::upDownScrollDrag || mode == MouseMode::upDownScrollMove; }

std::string encodeTerminalMouseReport(MouseReportMode mode, int buttonCode, int column, int row, bool release) {
  const int c = column + 1;
  const int r = row + 1;
  const int legacy = (release ? ((buttonCode & 0x1c) | 3) : buttonCode) + 32;
  switch (mode) {
    case MouseReportMode::urxvt:
      return "\x1b[" + std::to_string(legacy) + ";" + std::to_string(c) + ";" + std::to_string(r) + "M";
    case MouseReportMode::sgr:
      return "\x1b[<" + std::to_string(buttonCode) + ";" + std::to_string(c) + ";" + std::to_string(r) +
             (release ? "m" : "M");
    case MouseReportMode::normal:
    case MouseReportMode::utf8: {
      const int limit = mode == MouseReportMode::normal ? 223 : 2015;
      std::string out = "\x1b[M";
      // The normal form is one byte per value; a value past its limit is written as the byte 0.
      auto put = [&](int value, bool position) {
        const int code = position && value > limit ? 0 : value + (position ? 32 : 0);
        if (mode == MouseReportMode::normal) {
          out.push_back(static_cast<char>(static_cast<uint8_t>(code)));
        } else {
          velmora::append_utf8(out, static_cast<char32_t>(code));
        }
      };
      put(legacy, false);
      put(c, true);
      put(r, true);
      return out;
    }
  }
  return {};
}

}  // namespace velmora::ui::terminal_emulator
