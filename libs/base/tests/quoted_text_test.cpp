// The JSON and TOML string forms against Python's json module (byte for byte) and its TOML reader (the text read
// back), and the TOML key rule.
#include "velmora/base/quoted_text.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "python_lines.hpp"
#include "velmora/base/hex.hpp"

namespace {

using velmora::to_hex;

// Every byte from 0x00 to 0x7F, quotes and backslashes among them, and some UTF-8.
std::vector<std::string> texts() {
  std::string all_ascii;
  for (int c = 0; c < 0x80; ++c) all_ascii.push_back(static_cast<char>(c));
  return {"", "plain", "say \"hi\"\\", "tab\there\nnew\rline\b\f", std::string("nul\0in", 6), "del\x7f",
          "caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80", all_ascii};
}

using velmora::base_test::python_lines;

TEST(QuotedText, JsonStringIsPythonsJsonByteForByte) {
  std::vector<std::string> args;
  for (const auto& text : texts()) args.push_back(to_hex(text));
  const auto lines = python_lines(
      "import sys, json\n"
      "for a in sys.argv[1:]:\n"
      "  print(json.dumps(bytes.fromhex(a).decode('utf-8'), ensure_ascii=False).encode('utf-8').hex())\n",
      args);
  ASSERT_EQ(lines.size(), args.size());
  for (std::size_t i = 0; i < args.size(); ++i) {
    std::string ours;
    velmora::append_json_string(ours, texts()[i]);
    EXPECT_EQ(to_hex(ours), lines[i]) << ours;
  }
}

TEST(QuotedText, TomlBasicStringReadsBackInPythonsTomlReader) {
  std::vector<std::string> args;
  for (const auto& text : texts()) args.push_back(to_hex("k = " + velmora::toml_basic_string(text)));
  const auto lines = python_lines(
      "import sys, tomllib\n"
      "for a in sys.argv[1:]:\n"
      "  print(tomllib.loads(bytes.fromhex(a).decode('utf-8'))['k'].encode('utf-8').hex())\n",
      args);
  ASSERT_EQ(lines.size(), args.size());
  for (std::size_t i = 0; i < args.size(); ++i) EXPECT_EQ(lines[i], to_hex(texts()[i])) << i;
  // The forms the configuration files already hold: upper-case hex, DEL escaped.
  EXPECT_EQ(velmora::toml_basic_string("\x01\x1f\x7f"), "\"\\u0001\\u001F\\u007F\"");
}

TEST(QuotedText, TomlKeysAreBareOnlyWhenTheyMayBe) {
  EXPECT_EQ(velmora::toml_key("enable-udp_punch9"), "enable-udp_punch9");
  EXPECT_EQ(velmora::toml_key("with space"), "\"with space\"");
  EXPECT_EQ(velmora::toml_key("a.b"), "\"a.b\"");
  EXPECT_EQ(velmora::toml_key(""), "\"\"");
}

}  // namespace
