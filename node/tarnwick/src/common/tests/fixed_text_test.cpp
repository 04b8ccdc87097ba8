#include <gtest/gtest.h>

#include "tarnwick/common/fixed_text.hpp"

namespace tarnwick::common {
namespace {

using namespace std::chrono_literals;

TEST(FixedTextTest, DurationsInTheShortForm) {
  EXPECT_EQ(format_duration(20s), "20s");
  EXPECT_EQ(format_duration(2s), "2s");
  EXPECT_EQ(format_duration(1500ms), "1.5s");
  EXPECT_EQ(format_duration(300ms), "300ms");
  EXPECT_EQ(format_duration(1001ms), "1.001s");
  EXPECT_EQ(format_duration(std::chrono::nanoseconds(1'000'000'001)), "1.000000001s");
  EXPECT_EQ(format_duration(2500us), "2.5ms");
  EXPECT_EQ(format_duration(12us), "12\u00b5s");
  EXPECT_EQ(format_duration(1500ns), "1.5\u00b5s");
  EXPECT_EQ(format_duration(7ns), "7ns");
  EXPECT_EQ(format_duration(0ns), "0ns");
  EXPECT_EQ(format_duration(90s), "90s");
}

TEST(FixedTextTest, QuotedTextsEscapeWhatWouldBreakTheLine) {
  EXPECT_EQ(quote_debug("plain"), "\"plain\"");
  EXPECT_EQ(quote_debug("a\"b\\c"), "\"a\\\"b\\\\c\"");
  EXPECT_EQ(quote_debug("t\tn\nr\r"), "\"t\\tn\\nr\\r\"");
  EXPECT_EQ(quote_debug(std::string("z\0z", 3)), "\"z\\0z\"");
  EXPECT_EQ(quote_debug("\x01\x7f"), "\"\\u{1}\\u{7f}\"");
  EXPECT_EQ(quote_debug("caf\u00e9"), "\"caf\u00e9\"");
  EXPECT_EQ(quote_debug("\u0085"), "\"\\u{85}\"");
}

TEST(FixedTextTest, DecoderMessages) {
  EXPECT_EQ(invalid_type(found_integer(5), "a string"), "invalid type: integer `5`, expected a string");
  EXPECT_EQ(invalid_type(found_string("x"), "a boolean"), "invalid type: string \"x\", expected a boolean");
  EXPECT_EQ(invalid_value(found_integer(-1), "u32"), "invalid value: integer `-1`, expected u32");
  EXPECT_EQ(invalid_type(found_float(1.5), "u32"), "invalid type: floating point `1.5`, expected u32");
  EXPECT_EQ(found_float(2), "floating point `2.0`");
  EXPECT_EQ(found_boolean(true), "boolean `true`");
  EXPECT_EQ(missing_field("network_name"), "missing field `network_name`");
  EXPECT_EQ(invalid_length(1, struct_with_elements("PortForwardConfig", 3)),
            "invalid length 1, expected struct PortForwardConfig with 3 elements");
  EXPECT_EQ(struct_with_elements("ConfigSourceConfig", 1), "struct ConfigSourceConfig with 1 element");
  EXPECT_EQ(unknown_variant("admin", {"user", "webhook"}), "unknown variant `admin`, expected `user` or `webhook`");
  EXPECT_EQ(unknown_variant("x", {"a", "b", "c"}), "unknown variant `x`, expected one of `a`, `b`, `c`");
}

TEST(FixedTextTest, DebugFormsInBothLayouts) {
  EXPECT_EQ(debug_tuple("NotFound", {}, false), "NotFound");
  EXPECT_EQ(debug_tuple("ConnIdNotMatch", {"7", "9"}, false), "ConnIdNotMatch(7, 9)");
  EXPECT_EQ(debug_tuple("ConnIdNotMatch", {"7", "9"}, true), "ConnIdNotMatch(\n    7,\n    9,\n)");
  std::string inner = debug_tuple("ConnIdNotMatch", {"7", "9"}, true);
  EXPECT_EQ(debug_tuple("TunnelError", {inner}, true),
            "TunnelError(\n    ConnIdNotMatch(\n        7,\n        9,\n    ),\n)");
  EXPECT_EQ(debug_struct("P", {{"a", "1"}, {"b", "\"x\""}}, false), "P { a: 1, b: \"x\" }");
  EXPECT_EQ(debug_struct("P", {{"a", "1"}}, true), "P {\n    a: 1,\n}");
  std::string value = "\"t\"";
  EXPECT_EQ(debug_option(&value, false), "Some(\"t\")");
  EXPECT_EQ(debug_option(nullptr, true), "None");
}

}  // namespace
}  // namespace tarnwick::common
