#include <gtest/gtest.h>

#include <set>

#include "tarnwick/common/uuid.hpp"

namespace tarnwick::common {
namespace {

TEST(UuidTest, ReadsTheFourFormsAndWritesHyphenatedLowerCase) {
  const std::string expected = "67e55044-10b1-426f-9247-bb680e5fe0c8";
  for (const char* text : {"67e5504410b1426f9247bb680e5fe0c8", "67E55044-10B1-426F-9247-BB680E5FE0C8",
                           "{67e55044-10b1-426f-9247-bb680e5fe0c8}", "urn:uuid:67e55044-10b1-426f-9247-bb680e5fe0c8"}) {
    auto uuid = Uuid::parse(text);
    ASSERT_TRUE(uuid) << text << ": " << uuid.error().message();
    EXPECT_EQ(to_string(*uuid), expected);
  }
}

TEST(UuidTest, Refusals) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"67e55044-10b1-426f-9247-bb680e5fe0cz",
       "UUID parsing failed: invalid character: expected an optional prefix of `urn:uuid:` followed by "
       "[0-9a-fA-F-], found `z` at 36"},
      {"67e55044-10b1-426f-9247", "UUID parsing failed: invalid group count: expected 5, found 4"},
      {"67e5504-410b1-426f-9247-bb680e5fe0c8",
       "UUID parsing failed: invalid group length in group 1: expected 8, found 7"},
      {"67e55044", "UUID parsing failed: invalid length: expected length 32 for simple format, found 8"},
      {"", "UUID parsing failed: invalid length: expected length 32 for simple format, found 0"},
      // The prefix and the braces are no faulty characters: the fault is what stands behind them, where only the
      // hyphenated form may stand, and positions still count from the start of the whole text.
      {"urn:uuid:67e55044", "UUID parsing failed: invalid group count: expected 5, found 1"},
      {"urn:uuid:67e5504410b1426f9247bb680e5fe0c8", "UUID parsing failed: invalid group count: expected 5, found 1"},
      {"{67e5504410b1426f9247bb680e5fe0c8}", "UUID parsing failed: invalid group count: expected 5, found 1"},
      {"{}", "UUID parsing failed: invalid group count: expected 5, found 1"},
      {"urn:uuid:67e55044-10b1-426f-9247-bb680e5fe0c", "UUID parsing failed: invalid group length in group 5: "
                                                      "expected 12, found 11"},
      {"{67e55044-10b1-426f-9247-bb680e5fe0c8-}", "UUID parsing failed: invalid group count: expected 5, found 6"},
      {"urn:uuid:67e55044-10b1-426f-9247-bb680e5fe0cz", "UUID parsing failed: invalid character: expected an "
                                                       "optional prefix of `urn:uuid:` followed by [0-9a-fA-F-], "
                                                       "found `z` at 45"},
      {"{67e55044-10b1-426f-9247-bb680e5fe0c8", "UUID parsing failed: invalid character: expected an optional "
                                                "prefix of `urn:uuid:` followed by [0-9a-fA-F-], found `{` at 1"},
      {"URN:UUID:67e55044-10b1-426f-9247-bb680e5fe0c8", "UUID parsing failed: invalid character: expected an "
                                                       "optional prefix of `urn:uuid:` followed by [0-9a-fA-F-], "
                                                       "found `U` at 1"},
  };
  for (const auto& [text, message] : cases) {
    auto uuid = Uuid::parse(text);
    ASSERT_FALSE(uuid) << text;
    EXPECT_EQ(uuid.error().message(), message);
  }
}

TEST(UuidTest, RandomIdsAreVersionFour) {
  std::set<std::string> seen;
  for (int i = 0; i < 64; ++i) {
    Uuid uuid = Uuid::new_v4();
    EXPECT_EQ(uuid.version(), 4);
    EXPECT_EQ(uuid.bytes[8] & 0xC0, 0x80);
    seen.insert(to_string(uuid));
  }
  EXPECT_EQ(seen.size(), 64u);
}

}  // namespace
}  // namespace tarnwick::common
