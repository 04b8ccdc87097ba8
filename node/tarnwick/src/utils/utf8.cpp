/*
 * Decodes by the lead byte's bit pattern first and checks the resulting value only after the
 * continuation bytes are read.
 */
#include "utils/utf8.hpp"

namespace tarnwick::utils {

std::u32string decode_utf8(std::string_view bytes) {
  std::u32string out;
  out.reserve(bytes.size());
  std::size_t i = 0;
  while (i < bytes.size()) {
    auto b0 = static_cast<unsigned char>(bytes[i]);
    if (b0 < 0x80) {
      out += static_cast<char32_t>(b0);
      ++i;
      continue;
    }
    int extra = 0;
    char32_t c = 0;
    // The lowest code point that needs this many bytes; anything below it is an overlong form.
    char32_t min = 0;
    if ((b0 & 0xE0) == 0xC0) {
      extra = 1, c = b0 & 0x1F, min = 0x80;
    } else if ((b0 & 0xF0) == 0xE0) {
      extra = 2, c = b0 & 0x0F, min = 0x800;
    } else if ((b0 & 0xF8) == 0xF0) {
      extra = 3, c = b0 & 0x07, min = 0x10000;
    } else {
      out += U'\uFFFD';
      ++i;
      continue;
    }
    std::size_t j = 1;
    for (; j <= static_cast<std::size_t>(extra); ++j) {
      if (i + j >= bytes.size()) break;
      auto b = static_cast<unsigned char>(bytes[i + j]);
      if ((b & 0xC0) != 0x80) break;
      c = c << 6 | (b & 0x3F);
    }
    // Cut-short, overlong, surrogate and too large values share one U+FFFD for all bytes read: C0
    // 80 decodes to 0, below 0x80, and is skipped as two bytes.
    if (j <= static_cast<std::size_t>(extra) || c < min || c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF)) {
      out += U'\uFFFD';
      i += j;  // skip the lead byte and the continuation bytes that belonged to it
      continue;
    }
    out += c;
    i += j;
  }
  return out;
}

}  // namespace tarnwick::utils
