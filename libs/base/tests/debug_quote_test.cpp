// The debug form of texts: the characters it escapes are the control characters of Python's Unicode database
// (category Cc), the short escapes where it has them, and nothing else.
#include "velmora/base/debug_quote.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "python_lines.hpp"
#include "velmora/base/hex.hpp"
#include "velmora/base/utf8.hpp"

namespace {

using velmora::quote_debug;

TEST(DebugQuote, EscapesExactlyTheControlCharacters) {
  // Every code point below U+0800 (all of C0, C1 and the two-byte forms) and a sample above.
  std::vector<char32_t> points;
  for (char32_t c = 0; c < 0x800; ++c) points.push_back(c);
  for (char32_t c : {0x2028, 0x200B, 0xFEFF, 0xFFFD, 0x1F600, 0x10FFFF}) points.push_back(c);
  std::string ours;
  std::vector<std::string> args;
  for (std::size_t i = 0; i < points.size(); i += 256) {
    std::string chunk;
    for (std::size_t j = i; j < points.size() && j < i + 256; ++j) velmora::append_utf8(chunk, points[j]);
    args.push_back(velmora::to_hex(chunk));
    ours += velmora::to_hex(quote_debug(chunk)) + "\n";
  }
  const auto lines = velmora::base_test::python_lines(R"py(
import sys, unicodedata
short = {'"': '\\"', '\\': '\\\\', '\n': '\\n', '\r': '\\r', '\t': '\\t', '\0': '\\0'}
def one(c):
  if c in short: return short[c]
  if unicodedata.category(c) == 'Cc': return '\\u{%x}' % ord(c)
  return c
for a in sys.argv[1:]:
  t = bytes.fromhex(a).decode('utf-8')
  print(('"' + ''.join(one(c) for c in t) + '"').encode('utf-8').hex())
)py",
                                                      args);
  std::string python;
  for (const auto& line : lines) python += line + "\n";
  EXPECT_EQ(ours, python);
}

TEST(DebugQuote, KnownTexts) {
  EXPECT_EQ(quote_debug(""), "\"\"");
  EXPECT_EQ(quote_debug("say \"hi\"\n"), "\"say \\\"hi\\\"\\n\"");
  EXPECT_EQ(quote_debug(std::string("a\0b\x07\x1f\x7f", 6)), "\"a\\0b\\u{7}\\u{1f}\\u{7f}\"");
  EXPECT_EQ(quote_debug("tab\tcr\rback\\slash"), "\"tab\\tcr\\rback\\\\slash\"");
  EXPECT_EQ(quote_debug("caf\xC2\x85"
                        "e \xC2\xA0"),
            "\"caf\\u{85}e \xC2\xA0\"");
  // Bytes that are no UTF-8 are copied as they are; a lone C2 is no C1 control.
  EXPECT_EQ(quote_debug("\xFF\xC2"), "\"\xFF\xC2\"");
  EXPECT_EQ(quote_debug("\xC2z"), "\"\xC2z\"");
}

}  // namespace
