// The decoder of the core's event texts: the kinds of the values it gives, and its bound on nesting.
#include "velmora/ui/models/event_json.hpp"

#include <gtest/gtest.h>

#include <string>

namespace velmora::ui::models {
namespace {

std::string nested_arrays(std::size_t levels) { return std::string(levels, '[') + std::string(levels, ']'); }

TEST(EventJson, IntegersStayIntegersAndOtherNumbersAreDoubles) {
  auto value = decode_json_value(R"({"name":"x","i":-3,"u":7,"f":1.5,"b":true,"n":null,"l":[1,"a"]})");
  ASSERT_TRUE(value) << value.error();
  const auto& map = *value->as_map();
  EXPECT_EQ(*map.at("i").as_int(), -3);
  EXPECT_EQ(*map.at("u").as_int(), 7);
  EXPECT_EQ(*map.at("f").as_double(), 1.5);
  EXPECT_TRUE(*map.at("b").as_bool());
  EXPECT_TRUE(map.at("n").is_null());
  EXPECT_EQ(map.at("l").as_list()->size(), 2u);
  EXPECT_FALSE(decode_json_value("{\"name\":"));
}

// Arrays and objects nest at most 127 levels; a deeper text fails instead of overflowing the stack (half a million
// levels did).
TEST(EventJson, NestingIsLimitedTo127Levels) {
  EXPECT_TRUE(decode_json_value(nested_arrays(127)));
  auto deeper = decode_json_value(nested_arrays(128));
  ASSERT_FALSE(deeper);
  EXPECT_EQ(deeper.error(), "nesting deeper than 127 levels");
  std::string objects;
  for (int i = 0; i < 128; ++i) objects += "{\"a\":";
  objects += "1" + std::string(128, '}');
  EXPECT_FALSE(decode_json_value(objects));
  EXPECT_FALSE(decode_json_value(nested_arrays(500000)));
}

}  // namespace
}  // namespace velmora::ui::models
