// The UTF-8 check of the node's error values against CPython's strict decoder: where the valid prefix ends, how
// long the bad sequence is (none when the input ends inside a sequence) and the message built from the two. (The
// fault finder itself is checked against Python on many more inputs in libs/base.)
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "tarnwick/common/text_errors.hpp"
#include "velmora/base/hex.hpp"
#include "velmora/testing/oracle.hpp"

namespace tarnwick::common {
namespace {

std::vector<std::string> byte_strings() {
  return {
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
      "ab\xff cd",          // the fault after a valid prefix
      "caf\xc3\xa9\xe2\x82",  // a valid two-byte form, then a cut three-byte one
  };
}

TEST(Utf8ErrorOracleTest, ValidationFaultsAgreeWithPython) {
  const auto texts = byte_strings();
  nlohmann::json request = nlohmann::json::array();
  for (const auto& text : texts) request.push_back(velmora::to_hex(text));
  // [start, length or null] of the first fault, or null for valid text.
  auto oracle = velmora::testing::run_python(
      "import json, sys\n"
      "def fault(t):\n"
      "  try:\n"
      "    bytes.fromhex(t).decode('utf-8')\n"
      "    return None\n"
      "  except UnicodeDecodeError as e:\n"
      "    return [e.start, None if e.reason == 'unexpected end of data' else e.end - e.start]\n"
      "print(json.dumps([fault(t) for t in json.load(sys.stdin)]))\n",
      {}, request.dump());
  ASSERT_EQ(oracle.exit_code, 0) << oracle.err;
  auto results = nlohmann::json::parse(oracle.out);
  ASSERT_EQ(results.size(), texts.size());
  for (std::size_t i = 0; i < texts.size(); ++i) {
    SCOPED_TRACE("bytes: " + velmora::to_hex(texts[i]));
    const auto checked = validate_utf8(texts[i]);
    const auto& expected = results[i];
    ASSERT_EQ(checked.has_value(), expected.is_null());
    if (checked) continue;
    const Utf8Error& error = checked.error();
    const auto start = expected[0].get<std::size_t>();
    EXPECT_EQ(error.valid_up_to, start);
    if (expected[1].is_null()) {
      EXPECT_EQ(error.error_len, std::nullopt);
      EXPECT_EQ(error.message(), "incomplete utf-8 byte sequence from index " + std::to_string(start));
    } else {
      const auto length = expected[1].get<std::size_t>();
      EXPECT_EQ(error.error_len, length);
      EXPECT_EQ(error.message(), "invalid utf-8 sequence of " + std::to_string(length) + " bytes from index " +
                                     std::to_string(start));
    }
  }
}

}  // namespace
}  // namespace tarnwick::common
