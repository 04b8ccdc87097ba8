// Percent-encoding against Python's urllib.parse (quote, unquote_to_bytes) and RFC 3986's examples.
#include "velmora/base/percent_encoding.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "every_byte.hpp"
#include "python_lines.hpp"
#include "velmora/base/hex.hpp"

namespace {

using velmora::ByteSet;
using velmora::HexCase;
using velmora::PlusSign;

TEST(PercentEncoding, EncodesLikePythonsQuote) {
  // Holds the same 256 bytes that the Python program builds with bytes(range(256)), so the two
  // encoded texts can be compared whole.
  const std::string bytes = velmora::base_test::every_byte();
  const auto lines = velmora::base_test::python_lines(
      "import urllib.parse\nb = bytes(range(256))\n"
      "print(urllib.parse.quote(b, safe=''))\nprint(urllib.parse.quote(b, safe='/:@'))",
      {});
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(velmora::percent_encode(bytes, velmora::kUriUnreserved), lines[0]);
  // The three extra bytes join the kept set just as quote's safe argument adds to the letters,
  // digits and "_.-~" it never escapes.
  EXPECT_EQ(velmora::percent_encode(bytes, velmora::kUriUnreserved | ByteSet("/:@")), lines[1]);
  // A writer that keeps "%" leaves escapes alone; a lower-case writer; a set built from a range and a difference.
  EXPECT_EQ(velmora::percent_encode("a%20b c", velmora::kUriUnreserved | ByteSet("%")), "a%20b%20c");
  // An empty set keeps nothing, so even the slash is escaped: 0x2F becomes "%2f" with lower-case
  // digits.
  EXPECT_EQ(velmora::percent_encode("/\xff", ByteSet(), HexCase::Lower), "%2f%ff");
  const ByteSet printable_but_space = ByteSet::range(0x20, 0x7E) - ByteSet(" ");
  // Both ends of the range show here: "~" is 0x7E, the last byte kept, while 0x7F lies just past
  // it and comes out as "%7F".
  EXPECT_EQ(velmora::percent_encode("a b\x7f~", printable_but_space), "a%20b%7F~");
  std::string out = "x=";
  // Appending must leave the earlier text alone. The "=" is not an unreserved character, so
  // encoding the whole string again would turn it into "%3D".
  velmora::append_percent_encoded(out, "\xe2\x82\xac", velmora::kUriUnreserved);
  EXPECT_EQ(out, "x=%E2%82%AC");
}

TEST(PercentEncoding, DecodesLikePythonsUnquote) {
  // An escape without two hex digits stays as it stands, and reading goes on at the next
  // character: "%%41" gives "%A", because the first "%" is followed by "%4", which is no pair of
  // hex digits.
  const std::vector<std::string> texts = {
      "",        "%7E",       "%7e%7E", "A%42C", "%20",       "%",  "%4", "%4g", "%%41", "50%off",
      "a+b%2Bc", "%E2%82%AC", "%ff%00", "%0",    "trailing%", "%%", "+",  "%2",  "%G0",
  };
  const auto plain = velmora::base_test::python_lines(
      "import sys, urllib.parse\nfor t in sys.argv[1:]: print(urllib.parse.unquote_to_bytes(t).hex())", texts);
  // The plus signs are replaced before the escapes are decoded, so an escaped plus stays a plus:
  // "a+b%2Bc" gives "a b+c". Hex output keeps bytes that are no UTF-8 printable.
  const auto plus = velmora::base_test::python_lines(
      "import sys, urllib.parse\n"
      "for t in sys.argv[1:]: print(urllib.parse.unquote_to_bytes(t.replace('+', ' ')).hex())",
      texts);
  // The loop below indexes both lists, so a short list has to stop the test here. The empty text
  // still prints a line, an empty one.
  ASSERT_EQ(plain.size(), texts.size());
  ASSERT_EQ(plus.size(), texts.size());
  for (std::size_t i = 0; i < texts.size(); ++i) {
    EXPECT_EQ(velmora::to_hex(velmora::percent_decode(texts[i])), plain[i]) << texts[i];
    EXPECT_EQ(velmora::to_hex(velmora::percent_decode(texts[i], PlusSign::Space)), plus[i]) << texts[i];
  }
  // RFC 3986 section 2.3: "%7E" and "~" are the same unreserved character.
  EXPECT_EQ(velmora::percent_decode("%7Euser"), velmora::percent_decode("~user"));
}

TEST(PercentEncoding, ExactDecodingReadsOneWritersTextsOnly) {
  const ByteSet kept = velmora::kAsciiAlphanumeric | ByteSet("-_./");
  struct Case {
    std::string text;
    HexCase letters;
    bool ok;
    std::string bytes;
  };
  // The case of the hex letters decides whether "a%2fb" and "a%2Fb" are read. A raw space, a "+"
  // and the two bytes of an accented letter are refused because none of them is in the kept set.
  const Case cases[] = {
      {"", HexCase::Upper, true, ""},
      {"a/b.c", HexCase::Upper, true, "a/b.c"},
      {"a%20b%2F", HexCase::Upper, true, "a b/"},
      {"%41", HexCase::Upper, true, "A"},  // a kept byte escaped anyway is still read
      {"a%2fb", HexCase::Upper, false, ""},
      {"a%2fb", HexCase::Lower, true, "a/b"},
      {"a%2Fb", HexCase::Lower, false, ""},
      {"a b", HexCase::Upper, false, ""},
      {"%", HexCase::Upper, false, ""},
      {"%4", HexCase::Upper, false, ""},
      {"ab%", HexCase::Upper, false, ""},
      {"%GG", HexCase::Upper, false, ""},
      {"+", HexCase::Upper, false, ""},
      {"\xc3\xa9", HexCase::Upper, false, ""},
  };
  for (const Case& c : cases) {
    const auto decoded = velmora::percent_decode_exact(c.text, kept, c.letters);
    // Stops the test on a mismatch, since an empty optional must not be dereferenced below.
    ASSERT_EQ(decoded.has_value(), c.ok) << c.text;
    if (c.ok) {
      EXPECT_EQ(*decoded, c.bytes) << c.text;
    }
  }
  // What the writer gives is read back, for every byte.
  const std::string bytes = velmora::base_test::every_byte();
  for (const HexCase letters : {HexCase::Upper, HexCase::Lower}) {
    // Writer and reader get the same set and letter case. The optional is compared with the string
    // directly, so a refused text fails the check as well.
    EXPECT_EQ(velmora::percent_decode_exact(velmora::percent_encode(bytes, kept, letters), kept, letters), bytes);
  }
}

}  // namespace
