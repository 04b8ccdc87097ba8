// ASCII and Unicode trims and ASCII case, against Python's str.isspace (White_Space but for the four separator
// controls it adds), str.strip and bytes.lower / bytes.upper.
#include "velmora/base/trim.hpp"

#include <gtest/gtest.h>

#include <cstdio>

#include <string>
#include <vector>

#include "every_byte.hpp"
#include "python_lines.hpp"
#include "velmora/base/hex.hpp"
#include "velmora/base/text_case.hpp"
#include "velmora/base/utf8.hpp"

namespace {

using velmora::UnicodeSpace;

TEST(Trim, UnicodeWhiteSpaceIsPythonsSpaceMinusTheSeparatorControls) {
  // Python prints the code points on one line, in rising order and in hex without leading zeros,
  // so U+0085 is "85". The loop below builds its text in the same form.
  const auto lines = velmora::base_test::python_lines(
      "print(' '.join('%x' % c for c in range(0x110000) if chr(c).isspace() and c not in range(0x1c, 0x20)))", {});
  ASSERT_EQ(lines.size(), 1u);
  std::string ours;
  // Goes through the surrogates too, as Python's range does, so both sides judge the same set of
  // numbers.
  for (char32_t c = 0; c < 0x110000; ++c) {
    if (!velmora::is_unicode_white_space(c)) continue;
    if (!ours.empty()) ours += ' ';
    char buffer[16];
    std::snprintf(buffer, sizeof buffer, "%x", static_cast<unsigned>(c));
    ours += buffer;
  }
  EXPECT_EQ(ours, lines[0]);
}

TEST(Trim, UnicodeTrimCutsWhiteSpaceCodePointsOnly) {
  struct Case {
    std::string text;
    UnicodeSpace space;
    std::string trimmed;
  };
  const std::string ideographic = "\xe3\x80\x80";  // U+3000
  const std::string nbsp = "\xc2\xa0";
  const std::string bom = "\xef\xbb\xbf";
  const std::string next_line = "\xc2\x85";
  // The trim stops at the first code point outside the set, so with the BOM not counted the spaces
  // behind it stay. The cut at the end must also respect sequence limits: in the row with "a\xe2"
  // the three bytes of U+3000 go and the lone lead byte before them remains.
  const Case cases[] = {
      {"", UnicodeSpace::WhiteSpace, ""},
      {" \t\n\r\f\v", UnicodeSpace::WhiteSpace, ""},
      {ideographic + nbsp + "a b" + next_line + "\xe2\x80\xa9", UnicodeSpace::WhiteSpace, "a b"},
      {bom + " a " + bom, UnicodeSpace::WhiteSpace, bom + " a " + bom},
      {bom + " a " + bom, UnicodeSpace::WhiteSpaceAndBom, "a"},
      {"\u200ba", UnicodeSpace::WhiteSpace, "\u200ba"},  // U+200B is no white space
      // Bytes that are no UTF-8 are no white space, and shelter what stands inside them.
      {" \xff a \xff ", UnicodeSpace::WhiteSpace, "\xff a \xff"},
      {" \xe3\x80", UnicodeSpace::WhiteSpace, "\xe3\x80"},
      {"\x80" + ideographic, UnicodeSpace::WhiteSpace, "\x80"},
      {"a\xe2" + ideographic, UnicodeSpace::WhiteSpace, "a\xe2"},
      {"\xf0\x80\x80\x80", UnicodeSpace::WhiteSpace, "\xf0\x80\x80\x80"},
      {"\xed\xa0\x80 ", UnicodeSpace::WhiteSpace, "\xed\xa0\x80"},
  };
  for (const Case& c : cases) EXPECT_EQ(velmora::trim_unicode_whitespace(c.text, c.space), c.trimmed) << c.text;

  // On valid texts, Python's strip with the same set.
  const std::vector<std::string> valid = {ideographic + " x\ty " + nbsp, "\n\n", "\u1680z\u200a", "\034a\037"};
  const auto lines = velmora::base_test::python_lines(
      "import sys\n"
      "ws = ''.join(chr(c) for c in range(0x110000) if chr(c).isspace() and c not in range(0x1c, 0x20))\n"
      "for t in sys.argv[1:]: print(t.strip(ws).encode().hex())",
      valid);
  ASSERT_EQ(lines.size(), valid.size());
  for (std::size_t i = 0; i < valid.size(); ++i) {
    // Called without a space argument, the trim must match a set that has no U+FEFF in it, since
    // Python does not count that as space.
    EXPECT_EQ(velmora::to_hex(velmora::trim_unicode_whitespace(valid[i])), lines[i]) << valid[i];
  }
}

TEST(Trim, AsciiTrimsTheirOwnBlanks) {
  struct Case {
    std::string text;
    std::string blanks;
    std::string trimmed;
  };
  // Only the blanks given count, and the first other byte ends the cut: in " \t a \n" the newline
  // is not listed, so the space before it stays too. An empty list cuts nothing, and the two bytes
  // of U+00A0 are not ASCII blanks.
  const Case cases[] = {
      {" \t\n\r\f\va b\v", std::string(velmora::kAsciiWhitespace), "a b"},
      {" \t a \n", " \t", "a \n"},
      {"\n\r x \r\n", " \t\r\n", "x"},
      {"\f x", " \t\r\n", "\f x"},
      {"   ", " ", ""},
      {"", " ", ""},
      {"abc", "", "abc"},
      {"\xc2\xa0x", std::string(velmora::kAsciiWhitespace), "\xc2\xa0x"},
  };
  for (const Case& c : cases) EXPECT_EQ(velmora::trim_ascii(c.text, c.blanks), c.trimmed) << c.text;
  EXPECT_EQ(velmora::trim_ascii_whitespace(" \t\n\r\f\va b\v"), "a b");
}

TEST(TextCase, AsciiCaseIsPythonsBytesCase) {
  // Python's bytes.lower and bytes.upper change ASCII letters only, so the bytes from 0x80 up must
  // come through both conversions unchanged.
  const std::string all = velmora::base_test::every_byte();
  const auto lines =
      velmora::base_test::python_lines("b = bytes(range(256))\nprint(b.lower().hex())\nprint(b.upper().hex())", {});
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(velmora::to_hex(velmora::ascii_lower(all)), lines[0]);
  EXPECT_EQ(velmora::to_hex(velmora::ascii_upper(all)), lines[1]);
  EXPECT_TRUE(velmora::equal_ignoring_ascii_case("Content-Length", "content-LENGTH"));
  // The two letters differ only in their second byte, 0xA9 against 0x89, which is the same 0x20
  // that parts "a" from "A". A comparison that just ignored that bit would call them equal.
  EXPECT_FALSE(velmora::equal_ignoring_ascii_case("\xc3\xa9", "\xc3\x89")) << "only ASCII letters fold";
  // One text begins the other, so the lengths have to be compared as well as the letters.
  EXPECT_FALSE(velmora::equal_ignoring_ascii_case("abc", "abcd"));
  EXPECT_FALSE(velmora::equal_ignoring_ascii_case("[", "{")) << "0x5B and 0x7B differ by the case bit only";
}

}  // namespace
