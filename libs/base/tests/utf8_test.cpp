// The shared UTF-8 helpers against Python's own codec: the bytes of each code point, and which byte strings are
// well-formed.
#include "velmora/utf8.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "python_lines.hpp"
#include "velmora/hex.hpp"

namespace {

using velmora::to_hex;
using velmora::base_test::python_lines;

TEST(Utf8, AppendMatchesPythonAtEveryLengthBoundary) {
  const std::vector<char32_t> points = {0x0,    0x41,   0x7F,    0x80,    0x7FF,    0x800,   0xD7FF,
                                        0xE000, 0xFFFD, 0xFFFF,  0x10000, 0x1F600, 0x10FFFF};
  std::vector<std::string> args;
  std::string ours;
  for (const char32_t cp : points) {
    args.push_back(std::to_string(static_cast<unsigned long>(cp)));
    std::string one;
    velmora::append_utf8(one, cp);
    ours += to_hex(one) + "\n";
    EXPECT_EQ(velmora::utf8_length(one), 1U) << args.back();
  }
  const auto lines = python_lines("import sys\nfor a in sys.argv[1:]: print(chr(int(a)).encode('utf-8').hex())", args);
  std::string python;
  for (const auto& line : lines) python += line + "\n";
  EXPECT_EQ(ours, python);
}

TEST(Utf8, ValidationAgreesWithPythonsStrictDecoder) {
  const std::vector<std::string> cases = {
      "",
      "plain ascii",
      "caf\xC3\xA9",
      "\xE2\x82\xAC",
      "\xF0\x9F\x98\x80",
      "\xF4\x8F\xBF\xBF",      // U+10FFFF
      "\xF4\x90\x80\x80",      // past U+10FFFF
      "\xC0\xAF",              // overlong '/'
      "\xC1\xBF",              // overlong
      "\xE0\x80\xAF",          // overlong in three bytes
      "\xF0\x80\x80\xAF",      // overlong in four bytes
      "\xED\xA0\x80",          // a surrogate
      "\xED\x9F\xBF",          // U+D7FF, just below the surrogates
      "\xE2\x82",              // cut short
      "ab\xF0\x9F\x98",        // cut short at the end
      "\x80",                  // a stray continuation byte
      "\xFF",                  // never in UTF-8
      "\xF8\x88\x80\x80\x80",  // a five-byte form
      "a\xC3\xA9z\xE2\x82\xAC",
  };
  std::vector<std::string> args;
  std::string ours;
  for (const auto& text : cases) {
    args.push_back(to_hex(text));
    ours += velmora::is_valid_utf8(text) ? "valid\n" : "invalid\n";
  }
  const auto lines = python_lines(
      "import sys\n"
      "for a in sys.argv[1:]:\n"
      "  try:\n"
      "    bytes.fromhex(a).decode('utf-8'); print('valid')\n"
      "  except UnicodeDecodeError: print('invalid')\n",
      args);
  std::string python;
  for (const auto& line : lines) python += line + "\n";
  EXPECT_EQ(ours, python);
}

TEST(Utf8, SequenceLengthAtEachStart) {
  const std::string text = "a\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80\x80";
  EXPECT_EQ(velmora::utf8_sequence_length(text, 0), 1U);
  EXPECT_EQ(velmora::utf8_sequence_length(text, 1), 2U);
  EXPECT_EQ(velmora::utf8_sequence_length(text, 2), 0U);  // inside a sequence
  EXPECT_EQ(velmora::utf8_sequence_length(text, 3), 3U);
  EXPECT_EQ(velmora::utf8_sequence_length(text, 6), 4U);
  EXPECT_EQ(velmora::utf8_sequence_length(text, 10), 0U);  // the stray byte at the end
  EXPECT_EQ(velmora::utf8_length(text), 4U);  // a stray continuation byte counts as no code point
}

}  // namespace
