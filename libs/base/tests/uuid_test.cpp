// UUID text against Python's uuid module: the written form, the forms read, and random version-4 values.
#include "velmora/base/uuid.hpp"

#include <gtest/gtest.h>

#include <array>
#include <set>
#include <string>

#include "python_lines.hpp"
#include "velmora/base/hex.hpp"
#include "velmora/testing/oracle.hpp"

namespace {

using velmora::UuidForms;

TEST(Uuid, TextIsPythonsUuidText) {
  std::array<std::uint8_t, 16> bytes{};
  // Gives sixteen different bytes, each 0x11 above the last: 0x0F, 0x20, up to 0xFD, then 0x10E,
  // which the cast cuts to 0x0E. The first and last bytes are below 0x10, so a writer that drops a
  // leading zero digit would fail here.
  for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<std::uint8_t>(0x0F + i * 0x11);
  // Python gets the bytes as 32 plain hex digits, so the hyphens and the letter case in its output
  // are its own choice.
  const auto python =
      velmora::testing::run_python("import sys, uuid\nprint(uuid.UUID(hex=sys.argv[1]))", {velmora::to_hex(bytes)});
  ASSERT_EQ(python.exit_code, 0) << python.err;
  // Python's print ends its output with a newline, which uuid_text does not write.
  EXPECT_EQ(velmora::uuid_text(bytes) + "\n", python.out);
}

// Each form is read to the bytes Python reads from it; the hyphenated-only reader takes the plain form alone.
TEST(Uuid, ReadsTheFormsPythonReads) {
  // All cases spell the same UUID, which is why one fixed text can be expected of each of them
  // below.
  struct Case {
    std::string text;
    bool hyphenated;  // also read by UuidForms::Hyphenated
  };
  const Case cases[] = {
      {"67e55044-10b1-426f-9247-bb680e5fe0c8", true},
      {"67E55044-10B1-426F-9247-BB680E5FE0C8", true},
      {"67e5504410b1426f9247bb680e5fe0c8", false},
      {"{67e55044-10b1-426f-9247-bb680e5fe0c8}", false},
      {"urn:uuid:67e55044-10b1-426f-9247-bb680e5fe0c8", false},
  };
  // The texts go to one Python run as separate arguments, and it prints one line for each in the
  // same order, so lines[i] belongs to cases[i].
  std::vector<std::string> texts;
  for (const Case& c : cases) texts.push_back(c.text);
  const auto lines =
      velmora::base_test::python_lines("import sys, uuid\nfor t in sys.argv[1:]: print(uuid.UUID(t).hex)", texts);
  // Stops the test here on a wrong count, because the loop indexes lines by case number.
  ASSERT_EQ(lines.size(), std::size(cases));
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    const auto any = velmora::parse_uuid(cases[i].text);
    ASSERT_TRUE(any) << cases[i].text << ": " << any.error().message();
    EXPECT_EQ(velmora::to_hex(*any), lines[i]) << cases[i].text;
    EXPECT_EQ(velmora::uuid_text(*any), "67e55044-10b1-426f-9247-bb680e5fe0c8");
    const auto plain = velmora::parse_uuid(cases[i].text, UuidForms::Hyphenated);
    EXPECT_EQ(plain.has_value(), cases[i].hyphenated) << cases[i].text;
  }
}

// Messages are compared whole, so wording, positions and counts are all fixed by these cases.
// Positions count from 1: the z is the last of 36 characters and is reported at 36.
TEST(Uuid, RefusalsSayWhatIsWrong) {
  struct Case {
    std::string text;
    UuidForms forms;
    std::string message;
  };
  // The common start of the invalid-character messages; each case adds the character found and its
  // position.
  const std::string invalid =
      "UUID parsing failed: invalid character: expected an optional prefix of `urn:uuid:` "
      "followed by [0-9a-fA-F-], found ";
  // The two bytes C3 A9 are one UTF-8 character and are reported as one. Where the first two
  // groups are 7 and 5 digits long, the message names group 1, the first that is wrong.
  const Case cases[] = {
      {"67e55044-10b1-426f-9247-bb680e5fe0cz", UuidForms::Any, invalid + "`z` at 36"},
      {"67e55044-10b1-426f-9247-bb680e5fe0c\xc3\xa9", UuidForms::Any, invalid + "`\xc3\xa9` at 36"},
      {"67e55044-10b1-426f-9247", UuidForms::Any, "UUID parsing failed: invalid group count: expected 5, found 4"},
      {"67e5504-410b1-426f-9247-bb680e5fe0c8", UuidForms::Any,
       "UUID parsing failed: invalid group length in group 1: expected 8, found 7"},
      {"67e55044", UuidForms::Any,
       "UUID parsing failed: invalid length: expected length 32 for simple format, found 8"},
      {"urn:uuid:67e5504410b1426f9247bb680e5fe0c8", UuidForms::Any,
       "UUID parsing failed: invalid group count: expected 5, found 1"},
      {"{67e55044-10b1-426f-9247-bb680e5fe0c8}", UuidForms::Hyphenated, invalid + "`{` at 1"},
      {"urn:uuid:67e55044-10b1-426f-9247-bb680e5fe0c8", UuidForms::Hyphenated, invalid + "`u` at 1"},
      {"67e5504410b1426f9247bb680e5fe0c8", UuidForms::Hyphenated,
       "UUID parsing failed: invalid group count: expected 5, found 1"},
      {"", UuidForms::Hyphenated, "UUID parsing failed: invalid group count: expected 5, found 1"},
  };
  for (const Case& c : cases) {
    const auto parsed = velmora::parse_uuid(c.text, c.forms);
    // Has to stop the test on failure, since the next line reads the error.
    ASSERT_FALSE(parsed) << c.text;
    EXPECT_EQ(parsed.error().message(), c.message);
  }
}

TEST(Uuid, RandomValuesAreVersionFourOfTheRfcVariant) {
  // The set drops duplicates while the vector keeps every text, so equal sizes mean that all 32
  // values differ.
  std::set<std::string> seen;
  std::vector<std::string> texts;
  for (int i = 0; i < 32; ++i) {
    const auto bytes = velmora::random_uuid_v4();
    texts.push_back(velmora::uuid_text(bytes));
    seen.insert(texts.back());
  }
  EXPECT_EQ(seen.size(), texts.size()) << "a repeated random UUID";
  const auto lines = velmora::base_test::python_lines(
      "import sys, uuid\nfor t in sys.argv[1:]:\n  u = uuid.UUID(t)\n  print(u.version, u.variant == uuid.RFC_4122)",
      texts);
  ASSERT_EQ(lines.size(), texts.size());
  // Python prints the version number and whether the variant is the RFC one, so each line must
  // read exactly this.
  for (const std::string& line : lines) EXPECT_EQ(line, "4 True");
}

}  // namespace
