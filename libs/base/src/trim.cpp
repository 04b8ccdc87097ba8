#include "velmora/base/trim.hpp"

#include "velmora/base/utf8.hpp"

namespace velmora {
namespace {

bool is_space(char32_t c, UnicodeSpace space) {
  return is_unicode_white_space(c) || (space == UnicodeSpace::WhiteSpaceAndBom && c == 0xFEFF);
}

}  // namespace

std::string_view trim_unicode_whitespace(std::string_view text, UnicodeSpace space) {
  std::size_t begin = 0;
  std::size_t end = text.size();
  while (begin < end) {
    const Utf8Step step = next_utf8(text, begin);
    if (!step.ok || !is_space(step.code_point, space)) break;
    begin += step.length;
  }
  while (end > begin) {
    // The last code point starts at the last byte that is no continuation byte (at most three back).
    std::size_t start = end - 1;
    while (start > begin && end - start < 4 && (static_cast<unsigned char>(text[start]) & 0xC0) == 0x80) --start;
    const Utf8Step step = next_utf8(text, start);
    if (!step.ok || start + step.length != end || !is_space(step.code_point, space)) break;
    end = start;
  }
  return text.substr(begin, end - begin);
}

}  // namespace velmora
