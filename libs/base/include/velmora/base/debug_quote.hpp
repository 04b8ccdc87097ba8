#pragma once
// The debug form of a text, as error values, diagnostic forms and decoder messages show it: between double quotes,
// with \" \\ \n \r \t and \0 escaped, every other control character (U+0001..U+001F, U+007F and the C1 controls
// U+0080..U+009F) written as \u{hex} with lower-case digits and no padding, and all else copied byte for byte
// (other UTF-8, and bytes that are no UTF-8, included): "say \"hi\"\n", "bell\u{7}", "caf\u{85}e".

#include <string>
#include <string_view>

namespace velmora {

void append_quote_debug(std::string& out, std::string_view text);

inline std::string quote_debug(std::string_view text) {
  std::string out;
  out.reserve(text.size() + 2);
  append_quote_debug(out, text);
  return out;
}

}  // namespace velmora
