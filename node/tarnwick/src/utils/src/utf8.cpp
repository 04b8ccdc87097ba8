/*
 * Decodes one sequence per next_utf8 call, and decode_utf8 walks the input by the lengths it
 * returns.
 */
#include "tarnwick/utils/utf8.hpp"

namespace tarnwick::utils {

Utf8Step next_utf8(std::string_view bytes, std::size_t i) {
  const auto b0 = static_cast<unsigned char>(bytes[i]);
  if (b0 < 0x80) return {true, 1, b0};
  // The lead byte fixes the width and the range of the second byte, which is what rules out overlong forms,
  // surrogates and values above U+10FFFF.
  std::size_t width = 0;
  unsigned char low = 0x80;
  unsigned char high = 0xBF;
  char32_t code_point = 0;
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    width = 2, code_point = b0 & 0x1F;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    width = 3, code_point = b0 & 0x0F;
    if (b0 == 0xE0) low = 0xA0;
    if (b0 == 0xED) high = 0x9F;
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    width = 4, code_point = b0 & 0x07;
    if (b0 == 0xF0) low = 0x90;
    if (b0 == 0xF4) high = 0x8F;
  } else {
    return {false, 1, 0};
  }
  for (std::size_t k = 1; k < width; ++k) {
    if (i + k >= bytes.size()) return {false, 0, 0};
    const auto b = static_cast<unsigned char>(bytes[i + k]);
    // Byte k is not consumed and is read afresh as a lead byte: E2 82 7A gives length 2, then "z".
    if (b < (k == 1 ? low : 0x80) || b > (k == 1 ? high : 0xBF)) return {false, k, 0};
    // Six bits join per byte: E2 82 AC goes 0x2, 0x82, 0x20AC.
    code_point = code_point << 6 | (b & 0x3F);
  }
  return {true, width, code_point};
}

std::u32string decode_utf8(std::string_view bytes) {
  std::u32string out;
  out.reserve(bytes.size());
  for (std::size_t i = 0; i < bytes.size();) {
    const Utf8Step step = next_utf8(bytes, i);
    out += step.ok ? step.code_point : U'\uFFFD';
    // Length 0 means the input ended mid-sequence; the rest becomes one U+FFFD, and without this
    // jump the loop would never advance.
    i += step.length == 0 ? bytes.size() - i : step.length;
  }
  return out;
}

}  // namespace tarnwick::utils
