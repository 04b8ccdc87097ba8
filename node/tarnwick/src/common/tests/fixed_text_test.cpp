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
