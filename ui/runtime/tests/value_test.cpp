/*
 * Checks that a Value keeps its kind exactly, that the typed map lookups fall back instead of
 * converting, and that a Reply compares by kind and content. The debug text serves as the expected
 * form in the first and last tests, so it has to show differences such as 2 against 2.0.
 */
#include <gtest/gtest.h>

#include "velmora/ui/runtime/value.hpp"

namespace velmora::ui::runtime {
namespace {

TEST(Value, KindsAreKeptApartWithoutConversions) {
  struct Case {
    Value value;
    Value::Kind kind;
    std::string debug;
  };
  // -9007199254740993 is -(2^53 + 1), which a double cannot hold, so that row fails if integers
  // pass through floating point. The map row is given as dx, b and expected as b, dx: the text
  // lists keys in sorted order.
  const Case cases[] = {
      {Value(), Value::Kind::kNull, "null"},
      {Value(nullptr), Value::Kind::kNull, "null"},
      {Value(true), Value::Kind::kBool, "true"},
      {Value(0), Value::Kind::kInt, "0"},
      {Value(std::int64_t{-9007199254740993}), Value::Kind::kInt, "-9007199254740993"},
      {Value(2.0), Value::Kind::kDouble, "2.0"},
      {Value(0.5), Value::Kind::kDouble, "0.5"},
      {Value("light"), Value::Kind::kString, "\"light\""},  // a literal is text, not a Boolean
      {Value(""), Value::Kind::kString, "\"\""},
      {Value::list({5, "a\n"}), Value::Kind::kList, "[5,\"a\\n\"]"},
      {Value("t\tq\"\x01"), Value::Kind::kString, "\"t\\tq\\\"\\u0001\""},  // texts as JSON writes them
      {Value::map({{"dx", 3}, {"b", Value::list({})}}), Value::Kind::kMap, "{\"b\":[],\"dx\":3}"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(c.value.kind(), c.kind) << c.debug;
    EXPECT_EQ(c.value.debug_string(), c.debug);
  }
  // Kind counts in equality, so equal numbers of different kinds differ, and an empty text is not
  // null.
  EXPECT_NE(Value(1), Value(1.0));
  EXPECT_NE(Value(""), Value());
  EXPECT_EQ(Value(1).as_double(), nullptr);
  EXPECT_EQ(Value(1.0).as_int(), nullptr);
}

TEST(Value, TypedMapLookupsFallBackOnMissingOrWrongKinds) {
  const Value arg = Value::map({{"enabled", true}, {"dx", 3}, {"owner", "tab"}, {"dy", 2.5}, {"voice", 1}});
  EXPECT_TRUE(arg.bool_at("enabled", false));
  EXPECT_FALSE(arg.bool_at("voiceEnabled", false));
  EXPECT_EQ(arg.int_at("dx", 0), 3);
  EXPECT_EQ(arg.int_at("dy", 0), 0);  // a double is not an integer
  EXPECT_EQ(arg.string_at("owner", ""), "tab");
  // The integer 1 is not turned into the text "1"; the fallback is returned.
  EXPECT_EQ(arg.string_at("voice", ""), "");
  // Lookups on a value that is not a map act as if the key were missing: find gives null and
  // int_at its fallback, here 7.
  EXPECT_EQ(Value::list({1, 2}).find("dx"), nullptr);
  EXPECT_EQ(Value().int_at("dx", 7), 7);
}

TEST(Reply, ThreeKindsCompareByContent) {
  const Reply ok = Reply::success(Value::map({{"enabled", false}}));
  const Reply failed = Reply::error("startup_failed", "msg");
  EXPECT_TRUE(ok.is_success());
  EXPECT_EQ(ok.value().find("enabled")->kind(), Value::Kind::kBool);
  EXPECT_TRUE(failed.is_error());
  EXPECT_EQ(failed.error().code, "startup_failed");
  EXPECT_TRUE(failed.error().details.is_null());
  EXPECT_TRUE(Reply::not_implemented().is_not_implemented());
  // Success without a value is the same as success with a null value.
  EXPECT_EQ(Reply::success(), Reply::success(Value()));
  EXPECT_NE(Reply::success(), Reply::not_implemented());
  EXPECT_EQ(failed.debug_string(), "error(\"startup_failed\",\"msg\",null)");
}

}  // namespace
}  // namespace velmora::ui::runtime
