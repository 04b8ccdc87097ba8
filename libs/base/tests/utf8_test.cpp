// The shared UTF-8 helpers against Python's own codec: the bytes of each code point, which byte strings are
// well-formed, where the first fault lies, and the lossy conversion, whose maximal-subpart rule is the one of
// bytes.decode('utf-8', 'replace').
#include "velmora/base/utf8.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "python_lines.hpp"
#include "velmora/base/hex.hpp"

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

// Malformed sequences of every kind, alone, between ASCII letters and cut short, and random mixes that are mostly
// lead and continuation bytes.
std::vector<std::string> malformed_cases() {
  std::vector<std::string> cases = {
      "",
      "plain ascii",
      "caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80",
      "\xC0\x80",                  // overlong NUL: two bytes that can begin nothing, two replacements
      "\xC1\xBF",                  // overlong
      "\xE0\x80\xAF",              // overlong three-byte form: three replacements
      "\xE0\xA0",                  // a three-byte form cut short at the end: one
      "\xED\xA0\x80",              // a surrogate: three replacements
      "\xED\x9F\xBF",              // U+D7FF, well-formed
      "\xF0\x80\x80\x80",          // overlong four-byte form
      "\xF0\x90\x80",              // a four-byte form cut short
      "\xF4\x90\x80\x80",          // above U+10FFFF
      "\xF4\x8F\xBF\xBF",          // U+10FFFF, well-formed
      "\xF5\x80",                  // lead bytes that no sequence has
      "\xF8\x88\x80\x80\x80",      // a five-byte form
      "\xFF\xFE",
      "\xE2\x82",                  // cut short at the end
      "\xE2\x82z",                 // cut short by an ASCII byte: one replacement, then the z
      "\xE2\x82\xE2\x82\xAC",      // cut short by the next lead byte
      "\xF0\x9F\x98",              // four-byte form cut short
      "\x80\x80",                  // stray continuation bytes, one replacement each
      "a\xC3",
      "a\xC3\xA9\xC3",
      std::string("nul\0\x80", 5),
  };
  std::mt19937 random(20240611);
  for (int i = 0; i < 300; ++i) {
    std::string text(1 + random() % 12, '\0');
    for (auto& c : text) c = static_cast<char>(random() % 4 == 0 ? random() % 0x80 : 0x80 + random() % 0x80);
    cases.push_back(text);
  }
  return cases;
}

std::vector<std::string> hex_of_each(const std::vector<std::string>& texts) {
  std::vector<std::string> out;
  for (const auto& text : texts) out.push_back(to_hex(text));
  return out;
}

TEST(Utf8, LossyConversionIsPythonsReplaceDecoding) {
  const auto cases = malformed_cases();
  const auto args = hex_of_each(cases);
  const auto lines = python_lines(
      "import sys\n"
      "for a in sys.argv[1:]:\n"
      "  t = bytes.fromhex(a).decode('utf-8', 'replace')\n"
      "  print(t.encode('utf-8').hex() + ' ' + ','.join(str(ord(c)) for c in t))\n",
      args);
  ASSERT_EQ(lines.size(), cases.size());
  for (std::size_t i = 0; i < cases.size(); ++i) {
    std::string points;
    for (const char32_t cp : velmora::decode_utf8(cases[i])) {
      if (!points.empty()) points += ',';
      points += std::to_string(static_cast<std::uint32_t>(cp));
    }
    EXPECT_EQ(to_hex(velmora::to_utf8_lossy(cases[i])) + " " + points, lines[i]) << "bytes " << args[i];
  }
  // The two cases on which an earlier rule of ours replaced the whole run by one U+FFFD.
  EXPECT_EQ(velmora::to_utf8_lossy("\xC0\x80"), "\xEF\xBF\xBD\xEF\xBF\xBD");
  EXPECT_EQ(velmora::to_utf8_lossy("\xED\xA0\x80"), "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD");
}

// Where the strict decoder stops: Python's UnicodeDecodeError gives the start and end of the bad part, and says
// "unexpected end of data" where the input ended inside a sequence (no length then). Each case's first fault (or
// none) and its validity must be Python's.
void expect_faults_where_python_stops(const std::vector<std::string>& cases) {
  const auto args = hex_of_each(cases);
  const auto lines = python_lines(
      "import sys\n"
      "for a in sys.argv[1:]:\n"
      "  try:\n"
      "    bytes.fromhex(a).decode('utf-8'); print('none')\n"
      "  except UnicodeDecodeError as e:\n"
      "    print(e.start, 'end' if e.reason == 'unexpected end of data' else e.end - e.start)\n",
      args);
  ASSERT_EQ(lines.size(), cases.size());
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const auto fault = velmora::first_utf8_fault(cases[i]);
    std::string ours = "none";
    if (fault) {
      ours = std::to_string(fault->valid_up_to) + " " +
             (fault->error_len ? std::to_string(*fault->error_len) : std::string("end"));
    }
    EXPECT_EQ(ours, lines[i]) << "bytes " << args[i];
    EXPECT_EQ(velmora::is_valid_utf8(cases[i]), !fault);
  }
}

TEST(Utf8, FirstFaultIsWherePythonsStrictDecoderStops) {
  const auto cases = malformed_cases();
  expect_faults_where_python_stops(cases);
}

// Long ASCII runs are passed over a word at a time: a fault or a well-formed sequence placed at every offset of
// runs around the word's length, a sequence cut by a word's end, and a fault right after a whole word all give the
// place (and validity) Python's strict decoder gives.
TEST(Utf8, FaultsAmongAsciiRunsAreFoundWherePythonsStrictDecoderStops) {
  const std::vector<std::string> inserts = {"\x80", "\xC3\xA9", "\xE2\x82\xAC", "\xED\xA0\x80", "\xE2\x82",
                                            "\xF0\x9F\x98\x80", "\xFF"};
  std::vector<std::string> cases;
  for (std::size_t run : {7, 8, 9, 15, 16, 17, 24}) {
    for (std::size_t at = 0; at <= run; ++at) {
      for (const auto& insert : inserts) {
        cases.push_back(std::string(at, 'a') + insert + std::string(run - at, 'b'));
      }
    }
  }
  expect_faults_where_python_stops(cases);
}

// One byte of the high half anywhere, first, last or inside a word's run, makes a text other than ASCII.
TEST(Utf8, IsAsciiIsFalseForAHighByteWhereverItStands) {
  EXPECT_TRUE(velmora::is_ascii(""));
  for (std::size_t length = 1; length <= 17; ++length) {
    const std::string plain(length, '\x7F');
    EXPECT_TRUE(velmora::is_ascii(plain)) << length;
    for (std::size_t at = 0; at < length; ++at) {
      for (char high : {'\x80', '\xFF'}) {
        std::string text = plain;
        text[at] = high;
        EXPECT_FALSE(velmora::is_ascii(text)) << length << " at " << at;
      }
    }
  }
}

TEST(Utf8, StepGivesCodePointsAndSubpartLengths) {
  struct Case {
    std::string bytes;
    bool ok;
    std::size_t length;
    char32_t code_point;
  };
  const Case cases[] = {
      {"A", true, 1, U'A'},          {"\xC3\xA9", true, 2, 0xE9},          {"\xE2\x82\xAC", true, 3, 0x20AC},
      {"\xF0\x9F\x98\x80", true, 4, 0x1F600}, {"\xC0\x80", false, 1, 0},   {"\xE0\x80", false, 1, 0},
      {"\xED\xA0\x80", false, 1, 0},  {"\xE2\x82z", false, 2, 0},        {"\xF0\x9F\x98z", false, 3, 0},
      {"\xE2\x82", false, 0, 0},        {"\x80", false, 1, 0},
  };
  for (const Case& c : cases) {
    const velmora::Utf8Step step = velmora::next_utf8(c.bytes, 0);
    EXPECT_EQ(step.ok, c.ok) << to_hex(c.bytes);
    EXPECT_EQ(step.length, c.length) << to_hex(c.bytes);
    if (c.ok) {
      EXPECT_EQ(static_cast<std::uint32_t>(step.code_point), static_cast<std::uint32_t>(c.code_point));
    }
  }
}

}  // namespace
