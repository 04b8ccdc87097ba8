#pragma once
// Surrounding white space cut off texts read from files, the environment, forms and peers.
//
// ASCII forms for formats that define their own blanks (" \t" of a directive list, " \t\r\n" of XML, C's isspace
// set); a Unicode form for texts a person typed or pasted, where "white space" means the Unicode White_Space
// property (what Rust's char::is_whitespace, Python's str.isspace minus its four separator controls, and Qt's
// QChar::isSpace call white space). Each returns a view into its argument.

#include <string_view>

namespace velmora {

// C's isspace set in the "C" locale: space, tab, line feed, carriage return, form feed, vertical tab.
inline constexpr std::string_view kAsciiWhitespace = " \t\n\r\f\v";

// XML's white space (its production S): what surrounds a value an XML writer indents or wraps.
inline constexpr std::string_view kXmlWhitespace = " \t\r\n";

// `text` without the bytes of `blanks` at either end.
inline std::string_view trim_ascii(std::string_view text, std::string_view blanks) {
  const std::size_t first = text.find_first_not_of(blanks);
  if (first == std::string_view::npos) return {};
  return text.substr(first, text.find_last_not_of(blanks) - first + 1);
}

// `text` without leading and trailing ASCII white space (kAsciiWhitespace).
inline std::string_view trim_ascii_whitespace(std::string_view text) { return trim_ascii(text, kAsciiWhitespace); }

enum class UnicodeSpace {
  WhiteSpace,        // the White_Space property
  WhiteSpaceAndBom,  // that and U+FEFF, as the UI's text fields trim (the byte order mark pasted along)
};

// Whether `c` has the Unicode White_Space property.
constexpr bool is_unicode_white_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

// `text` without white space code points (of `space`) at either end. Bytes that are no UTF-8 are no white space:
// they stay, and so does whatever white space stands between them and the text.
std::string_view trim_unicode_whitespace(std::string_view text, UnicodeSpace space = UnicodeSpace::WhiteSpace);

}  // namespace velmora
