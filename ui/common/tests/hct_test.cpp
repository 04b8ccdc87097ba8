// Hue, chroma and tone: known answers of the sRGB primaries, the error palette that every seed-based scheme shares,
// and the secondary roles of the product's seed.

#include <gtest/gtest.h>

#include "velmora/ui/common/hct.hpp"

namespace velmora::ui::common {
namespace {

TEST(Hct, PrimariesHaveTheirKnownHueChromaAndTone) {
  struct Case {
    Argb colour;
    double hue, chroma, tone;
  };
  for (const Case c : {Case{0xFFFF0000, 27.408, 113.358, 53.233}, Case{0xFF0000FF, 282.788, 87.231, 32.303},
                       Case{0xFF00FF00, 142.140, 108.410, 87.737}}) {
    const Hct hct = hct_of(c.colour);
    EXPECT_NEAR(hct.hue, c.hue, 0.01) << std::hex << c.colour;
    EXPECT_NEAR(hct.chroma, c.chroma, 0.01) << std::hex << c.colour;
    EXPECT_NEAR(hct.tone, c.tone, 0.01) << std::hex << c.colour;
  }
}

TEST(Hct, TheErrorPaletteAndRoundTrips) {
  // The error roles of every seed-based scheme: hue 25, chroma 84.
  EXPECT_EQ(argb_of(25, 84, 40), 0xFFBA1A1Au);
  EXPECT_EQ(argb_of(25, 84, 80), 0xFFFFB4ABu);
  EXPECT_EQ(argb_of(25, 84, 100), 0xFFFFFFFFu);
  EXPECT_EQ(argb_of(25, 0, 50), argb_of(200, 0, 50)) << "without chroma the hue does not matter";
  for (Argb colour : {0xFF155BBDu, 0xFF84BEFFu, 0xFF336699u, 0xFFC0FFEEu}) {
    const Hct hct = hct_of(colour);
    EXPECT_EQ(argb_of(hct.hue, hct.chroma, hct.tone), colour) << std::hex << colour;
  }
}

TEST(Hct, SecondaryRolesOfTheProductSeed) {
  const SecondaryRoles light = secondary_from_seed(0xFF155BBD, false);
  const SecondaryRoles dark = secondary_from_seed(0xFF155BBD, true);
  EXPECT_EQ(light.secondary, 0xFF575E71u);
  EXPECT_EQ(light.onSecondary, 0xFFFFFFFFu);
  EXPECT_EQ(dark.secondary, 0xFFBFC6DCu);
  EXPECT_EQ(dark.onSecondary, 0xFF293041u);
  const double seed_hue = hct_of(0xFF155BBD).hue;
  EXPECT_NEAR(hct_of(light.secondary).hue, seed_hue, 1.5) << "the seed's hue";
  EXPECT_NEAR(hct_of(light.secondary).chroma, 16, 1.0);
  EXPECT_NEAR(hct_of(dark.secondary).tone, 80, 0.5);
}

}  // namespace
}  // namespace velmora::ui::common
