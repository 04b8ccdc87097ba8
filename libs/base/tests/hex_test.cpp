// Hex digits against Python's bytes.hex(), int(c, 16) and bytes.fromhex().
#include "velmora/base/hex.hpp"

#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>

#include "every_byte.hpp"
#include "python_lines.hpp"

namespace {

using velmora::HexCase;

// RFC 4648 section 10's Base16 vectors: upper case written, either case read.
TEST(Hex, RfcVectors) {
  // The expected text is in upper case, so it can be compared directly with the upper-case writer
  // only.
  const std::pair<std::string_view, std::string_view> vectors[] = {
      {"", ""},             {"f", "66"},             {"fo", "666F"},            {"foo", "666F6F"},
      {"foob", "666F6F62"}, {"fooba", "666F6F6261"}, {"foobar", "666F6F626172"},
  };
  for (const auto& [bytes, text] : vectors) {
    EXPECT_EQ(velmora::to_hex(bytes, HexCase::Upper), text);
    // Reads the upper-case vector and then the lower-case text that to_hex writes by default. For
    // "foo" these are 666F6F and 666f6f, and both must give the same three bytes.
    for (const std::string& digits : {std::string(text), velmora::to_hex(bytes)}) {
      const auto back = velmora::from_hex(digits);
      ASSERT_TRUE(back) << digits;
      EXPECT_EQ(velmora::text_of(*back), bytes) << digits;
    }
  }
}

TEST(Hex, DigitsCasesAndSeparatorsArePythons) {
  const std::string all = velmora::base_test::every_byte();
  // The script prints four lines that are checked by position: all bytes in lower case, all in
  // upper case, the first five with spaces, and the last six with colons. A separator stands only
  // between bytes, as in "00 01 02 03 04".
  const auto lines = velmora::base_test::python_lines(
      "import sys\nb = bytes(range(256))\nprint(b.hex())\nprint(b.hex().upper())\nprint(b[:5].hex(' '))\n"
      "print(b[250:].hex(':').upper())",
      {});
  ASSERT_EQ(lines.size(), 4u);
  EXPECT_EQ(velmora::to_hex(all), lines[0]);
  EXPECT_EQ(velmora::to_hex(all, HexCase::Upper), lines[1]);
  EXPECT_EQ(velmora::to_hex(std::string_view(all).substr(0, 5), HexCase::Lower, " "), lines[2]);
  EXPECT_EQ(velmora::to_hex(std::string_view(all).substr(250), HexCase::Upper, ":"), lines[3]);
  EXPECT_EQ(velmora::to_hex(std::string_view()), "");
  const std::array<std::uint8_t, 3> bytes = {0xAB, 0x01, 0x9C};
  EXPECT_EQ(velmora::to_hex(bytes), "ab019c");
  EXPECT_EQ(velmora::hex_digit(0x1F), 'f') << "only the low four bits count";
  EXPECT_EQ(velmora::hex_digit(10, HexCase::Upper), 'A');
}

// Every character: what int(c, 16) reads, and that the one-case readers refuse the other case's letters.
TEST(Hex, DigitValuesOfEveryByte) {
  // The membership test comes first because int() raises an error for a character that is no
  // digit; those bytes print -1, the value hex_value returns for them.
  const auto lines = velmora::base_test::python_lines(
      "for b in range(256):\n"
      "  c = chr(b)\n"
      "  print(int(c, 16) if c in '0123456789abcdefABCDEF' else -1)",
      {});
  ASSERT_EQ(lines.size(), 256u);
  for (int b = 0; b < 256; ++b) {
    // Where char is signed, bytes from 128 up become negative here, so hex_value must cope with
    // negative characters too.
    const char c = static_cast<char>(b);
    const int expected = std::stoi(lines[static_cast<std::size_t>(b)]);
    EXPECT_EQ(velmora::hex_value(c), expected) << b;
    const bool upper_letter = c >= 'A' && c <= 'F';
    const bool lower_letter = c >= 'a' && c <= 'f';
    // Naming a case refuses only the letters of the other one. The digits 0 to 9 belong to neither
    // letter range and are read under both.
    EXPECT_EQ(velmora::hex_value(c, HexCase::Lower), upper_letter ? -1 : expected) << b;
    EXPECT_EQ(velmora::hex_value(c, HexCase::Upper), lower_letter ? -1 : expected) << b;
  }
}

TEST(Hex, FromHexReadsEvenDigitRunsOnly) {
  struct Case {
    std::string text;
    bool ok;
    velmora::Bytes bytes;
  };
  // "abc" fails for its odd length, while "0g" and "0x00" are even and fail for a character. The
  // last case gives its length explicitly, since a plain literal would end at the zero byte and
  // test an odd length instead.
  const Case cases[] = {
      {"", true, {}},
      {"00ff7F", true, {0x00, 0xFF, 0x7F}},
      {"DeadBeef", true, {0xDE, 0xAD, 0xBE, 0xEF}},
      {"abc", false, {}},
      {"0g", false, {}},
      {"00 ff", false, {}},
      {" 00", false, {}},
      {"0x00", false, {}},
      {std::string("0\0", 2), false, {}},
  };
  for (const Case& c : cases) {
    const auto bytes = velmora::from_hex(c.text);
    // Fatal, so that the dereference below is reached only with a value present.
    ASSERT_EQ(bytes.has_value(), c.ok) << c.text;
    if (c.ok) {
      EXPECT_EQ(*bytes, c.bytes) << c.text;
    }
  }
  // Python reads the accepted ones alike.
  const auto lines = velmora::base_test::python_lines(
      "import sys\nfor t in sys.argv[1:]: print(bytes.fromhex(t).hex())", {"00ff7F", "DeadBeef"});
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(velmora::to_hex(*velmora::from_hex("00ff7F")), lines[0]);
  EXPECT_EQ(velmora::to_hex(*velmora::from_hex("DeadBeef")), lines[1]);
}

}  // namespace
