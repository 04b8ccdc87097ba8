#include "velmora/result.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <string>

namespace {

enum class Kind { NotFound, Invalid };
struct Error {
  Kind kind;
  std::string message;
};

velmora::Result<int, Error> parse_positive(int raw) {
  if (raw <= 0) return velmora::err(Error{Kind::Invalid, "not positive"});
  return raw;
}

velmora::Result<int, Error> doubled(int raw) {
  VELMORA_TRY(int value, parse_positive(raw));
  return value * 2;
}

velmora::Result<void, Error> check(int raw) {
  VELMORA_TRY_VOID(parse_positive(raw));
  return {};
}

TEST(Result, ValueAndErrorPropagate) {
  EXPECT_EQ(doubled(21).value(), 42);
  auto failed = doubled(-1);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().kind, Kind::Invalid);
  EXPECT_EQ(failed.error().message, "not positive");
  EXPECT_TRUE(check(3));
  EXPECT_FALSE(check(0));
  EXPECT_EQ(doubled(0).value_or(7), 7);
}

TEST(Result, SameValueAndErrorTypeStayDistinct) {
  velmora::Result<std::string, std::string> ok = std::string("value");
  velmora::Result<std::string, std::string> bad = velmora::err(std::string("error"));
  EXPECT_TRUE(ok.has_value());
  EXPECT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error(), "error");
}

TEST(Result, MoveOnlyValues) {
  velmora::Result<std::unique_ptr<int>, Error> r = std::make_unique<int>(5);
  std::unique_ptr<int> taken = std::move(r).value();
  EXPECT_EQ(*taken, 5);
}

}  // namespace
