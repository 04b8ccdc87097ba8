// Lossy UTF-8 decoding against CPython's own decoder with errors="replace", which replaces each maximal
// ill-formed subpart by one U+FFFD (the Unicode recommendation that the node's other UTF-8 checks follow too).
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <random>

#include "tarnwick/utils/utf8.hpp"
#include "velmora/hex.hpp"
#include "velmora/testing/oracle.hpp"

namespace tarnwick::utils {
namespace {

std::vector<std::string> byte_strings() {
  std::vector<std::string> texts = {
      "",
      "plain ascii",
      "caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80",
      "\xc0\x80",          // overlong NUL: two bytes that can begin nothing
      "\xc1\xbf",          // overlong as well
      "\xe0\x80\xaf",      // overlong three-byte form
      "\xed\xa0\x80",      // a surrogate
      "\xf0\x80\x80\x80",  // overlong four-byte form
      "\xf4\x90\x80\x80",  // above U+10FFFF
      "\xf5\x80",          // a lead byte that no sequence has
      "\xff\xfe",
      "\xe2\x82",          // cut short at the end
      "\xe2\x82z",         // cut short by an ASCII byte
      "\xf0\x9f\x98",      // four-byte form cut short
      "\x80\x80",          // stray continuation bytes
      "a\xc3",
  };
  std::mt19937 random(20240611);
  for (int i = 0; i < 200; ++i) {
    std::string text(1 + random() % 12, '\0');
    // Mostly bytes above 0x7F, so that leads, continuations and their bad mixes are all frequent.
    for (auto& c : text) c = static_cast<char>(random() % 4 == 0 ? random() % 0x80 : 0x80 + random() % 0x80);
    texts.push_back(text);
  }
  return texts;
}

TEST(Utf8OracleTest, LossyDecodingAgreesWithPython) {
  const auto texts = byte_strings();
  nlohmann::json request = nlohmann::json::array();
  for (const auto& text : texts) request.push_back(velmora::to_hex(text));
  auto oracle = velmora::testing::run_python(
      "import json, sys\n"
      "texts = json.load(sys.stdin)\n"
      "print(json.dumps([[ord(c) for c in bytes.fromhex(t).decode('utf-8', 'replace')] for t in texts]))\n",
      {}, request.dump());
  ASSERT_EQ(oracle.exit_code, 0) << oracle.err;
  auto results = nlohmann::json::parse(oracle.out);
  ASSERT_EQ(results.size(), texts.size());
  for (std::size_t i = 0; i < texts.size(); ++i) {
    SCOPED_TRACE("bytes: " + velmora::to_hex(texts[i]));
    const std::u32string decoded = decode_utf8(texts[i]);
    EXPECT_EQ(std::vector<std::uint32_t>(decoded.begin(), decoded.end()), results[i].get<std::vector<std::uint32_t>>());
  }
}

}  // namespace
}  // namespace tarnwick::utils
