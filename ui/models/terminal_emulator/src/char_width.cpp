#include "velmora/ui/terminal_emulator/char_width.hpp"

#include <wchar.h>
#include <locale.h>

#include <array>
#include <cstdint>
#include <memory>

namespace velmora::ui::terminal_emulator {

namespace {

constexpr char32_t kLast = 0x10ffff;

struct WidthTable {
  // Two bits per character: the width plus one (0 for -1).
  std::unique_ptr<uint8_t[]> packed{new uint8_t[(kLast + 1) / 4 + 1]()};

  WidthTable() {
    // The C library answers by the thread's locale; a UTF-8 one is taken for this thread only while reading.
    locale_t utf8 = newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(nullptr));
    locale_t previous = utf8 != static_cast<locale_t>(nullptr) ? uselocale(utf8) : static_cast<locale_t>(nullptr);
    for (char32_t ch = 0; ch <= kLast; ++ch) {
      int w = utf8 != static_cast<locale_t>(nullptr) ? wcwidth(static_cast<wchar_t>(ch)) : (ch >= 0x20 && ch < 0x7f ? 1 : -1);
      if (w > 2) w = 2;
      const uint8_t code = static_cast<uint8_t>(w < 0 ? 0 : w + 1);
      packed[ch / 4] |= static_cast<uint8_t>(code << (ch % 4 * 2));
    }
    if (utf8 != static_cast<locale_t>(nullptr)) {
      uselocale(previous);
      freelocale(utf8);
    }
  }
};

const WidthTable& table() {
  static const WidthTable instance;
  return instance;
}

}  // namespace

int charWidth(char32_t ch) {
  if (ch >= 0x20 && ch < 0x7f) return 1;
  if (ch > kLast) return -1;
  const int code = table().packed[ch / 4] >> (ch % 4 * 2) & 3;
  return code - 1;
}

}  // namespace velmora::ui::terminal_emulator
