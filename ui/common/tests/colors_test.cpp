#include <gtest/gtest.h>

#include <sstream>

#include "velmora/testing/oracle.hpp"
#include "velmora/ui/common/colors.hpp"

namespace velmora::ui::common {
namespace {

TEST(Str2Color, KnownAnswers) {
  EXPECT_EQ(str2color(""), 0xFF000000u);
  EXPECT_EQ(str2color("a"), 0xFF000061u);
  EXPECT_EQ(str2color("ab"), 0xFF000C21u);  // 97 * 31 + 98 = 3105
  EXPECT_EQ(str2color("a", 127), 0x7F000061u);
  // A hash with bit 15 set still gives a green channel below 0x80.
  for (const char* text : {"velmora", "1234567890", "peer-id-macOS", "\xE4\xBD\xA0\xE5\xA5\xBD"}) {
    EXPECT_LT((str2color(text) >> 8) & 0xFF, 0x80u) << text;
  }
}

TEST(Str2Color, MatchesPythonOnUtf16CodeUnits) {
  const std::vector<std::string> texts = {"a", "Red", "peer 123 macOS", "\xE4\xBD\xA0\xE5\xA5\xBD",
                                          "\xF0\x9F\x98\x80 emoji", "Teal", "a much longer text with spaces",
                                          // Lower-cased by Unicode's rules: the Kelvin sign is a "k", so "pink".
                                          "Pin\xE2\x84\xAA", "pIN\xE2\x84\xAA", "\xC4\xB0ndigo", "GREY",
                                          "Gr\xC3\xA9y"};
  std::string input;
  for (const auto& text : texts) input += text + "\n";
  const auto oracle = velmora::testing::run_oracle("str2color.py", {}, input);
  ASSERT_EQ(oracle.exit_code, 0) << oracle.err;
  std::istringstream lines(oracle.out);
  for (const auto& text : texts) {
    std::string first;
    std::string second;
    lines >> first >> second;
    EXPECT_EQ(str2color(text, 127), std::stoul(first, nullptr, 16)) << text;
    EXPECT_EQ(str2color2(text, {}), std::stoul(second, nullptr, 16)) << text;
  }
}

TEST(Str2Color2, PaletteNamesYellowHashingAndTakenColours) {
  constexpr Argb kRed = 0xFFF44336;
  constexpr Argb kOrange = 0xFFFF9800;
  EXPECT_EQ(str2color2("Red", {}), kRed);
  EXPECT_EQ(str2color2("yellow", {}), 0xFFFFEB3Bu);
  EXPECT_EQ(str2color2("ab", {}), kOrange);  // 195 mod 12 = 3
  EXPECT_EQ(str2color2("ab", {kOrange}), kRed);
  const std::vector<Argb> all = {0xFFF44336, 0xFF4CAF50, 0xFF2196F3, 0xFFFF9800, 0xFF9C27B0, 0xFF9E9E9E,
                                 0xFF00BCD4, 0xFFCDDC39, 0xFF009688, 0xFFF48FB1, 0xFF3F51B5, 0xFF795548};
  EXPECT_EQ(str2color2("ab", all), kOrange);
  EXPECT_EQ(str2color2("ab", {kOrange, kRed}), 0xFF4CAF50u);
}

TEST(ColourRules, OpacityAndInterpolation) {
  EXPECT_EQ(with_opacity(0xFF000000, 60), 0x99000000u);
  EXPECT_EQ(with_opacity(0xFF244778, 12), 0x1F244778u);
  EXPECT_EQ(with_opacity(0x12345678, 100), 0xFF345678u);
  EXPECT_EQ(lerp_argb(0xFF000000, 0xFFFFFFFF, 0.5), 0xFF808080u);
  EXPECT_EQ(lerp_argb(0x00000000, 0xFF102030, 1.0), 0xFF102030u);
  EXPECT_EQ(lerp_argb(0x11223344, 0x55667788, 0.0), 0x11223344u);
}

// The accessibility guidelines' worked values: black on white 21:1, #767676 on white just above 4.5:1, #777777
// just below it; the order of the two colours and their alpha do not matter.
TEST(ColourRules, ContrastRatiosMatchTheGuidelinesWorkedValues) {
  EXPECT_NEAR(contrast_ratio(0xFF000000, 0xFFFFFFFF), 21.0, 1e-9);
  EXPECT_NEAR(contrast_ratio(0xFFFFFFFF, 0xFF000000), 21.0, 1e-9);
  EXPECT_NEAR(contrast_ratio(0xFF336699, 0x80336699), 1.0, 1e-9);
  EXPECT_NEAR(contrast_ratio(0xFF767676, 0xFFFFFFFF), 4.54, 0.005);
  EXPECT_LT(contrast_ratio(0xFF777777, 0xFFFFFFFF), 4.5);
  // An accent that reads stays; one that does not moves toward the text colour just far enough.
  EXPECT_EQ(readable_accent(0xFF155BBD, 0xFFFFFFFF, 0xFF000000), 0xFF155BBDu);
  const Argb moved = readable_accent(0xFF2196F3, 0xFFFFFFFF, 0xFF000000);
  EXPECT_NE(moved, 0xFF2196F3u);
  EXPECT_GE(contrast_ratio(moved, 0xFFFFFFFF), 4.5);
  EXPECT_LT(contrast_ratio(lerp_argb(0xFF2196F3, 0xFF000000, 0.0), 0xFFFFFFFF), 4.5);
  EXPECT_EQ(readable_accent(0xFFFFFFFF, 0xFFFFFFFF, 0xFFFFFFFF), 0xFFFFFFFFu) << "no way to read: the text colour";
}

}  // namespace
}  // namespace velmora::ui::common
