// The product's resolution sizes and window fit: the choices merged and ordered, which sizes a peer can create, and
// the fitted frame (the worked example of a 2560 x 1440 display on a 1440 x 900 work area, a small display kept at
// scale 1, the frame kept on the screen, and no frame where the screen leaves no room).

#include <gtest/gtest.h>

#include "velmora/ui/common/widgets/resolution_fit.hpp"

namespace velmora::ui::common::widgets {
namespace {

using models::Resolution;

TEST(ResolutionChoices, ThePeersSizesAndTheThreeFixedOnesWidestFirstWithoutDuplicates) {
  const std::vector<Resolution> peer = {{1280, 720}, {1920, 1080}, {1920, 1200}, {3840, 2160}};
  const std::vector<Resolution> expected = {{3840, 2160}, {2560, 1440}, {2048, 1152}, {1920, 1200},
                                            {1920, 1080}, {1280, 720}};
  EXPECT_EQ(velmoraResolutionChoices(peer), expected);
  EXPECT_EQ(velmoraResolutionChoices({}), (std::vector<Resolution>{{2560, 1440}, {2048, 1152}, {1920, 1080}}));
}

TEST(ResolutionChoices, AVirtualScreenIsCreatableOnlyWhereThePeerSaysSo) {
  struct Case {
    const char* additions;
    Resolution size;
    bool creatable;
  };
  const Case cases[] = {
      {R"({})", {1920, 1080}, false},
      {R"({"velmora_virtual_display":0})", {1920, 1080}, false},
      {R"({"velmora_virtual_display":"1"})", {1920, 1080}, false},
      {R"({"velmora_virtual_display":1})", {1920, 1080}, true},
      {R"({"velmora_virtual_display":1})", {2560, 1440}, true},
      {R"({"velmora_virtual_display":1})", {2048, 1152}, false},
      {R"({"velmora_virtual_display":1,"velmora_virtual_display_2048":1})", {2048, 1152}, true},
      {R"({"velmora_virtual_display":1,"velmora_virtual_display_2048":1})", {1280, 720}, false},
      {R"([1])", {1920, 1080}, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(velmoraCanCreateResolution(c.size, models::Json::parse(c.additions)), c.creatable)
        << c.additions << " " << c.size.text();
  }
}

TEST(ResolutionFrame, TheDisplayIsShownWholeAtAScaleOfAtMostOneAndKeptOnTheScreen) {
  const Frame work{0, 0, 1440, 900};
  // 1438 / 2560 and 870 / 1440: the width decides, k = 0.56171875.
  auto fitted = velmoraResolutionFrame(work, {2, 30}, Frame{100, 100, 800, 600}, {2560, 1440});
  ASSERT_TRUE(fitted);
  EXPECT_DOUBLE_EQ(fitted->width, 1440);
  EXPECT_DOUBLE_EQ(fitted->height, 838.875);
  EXPECT_DOUBLE_EQ(fitted->left, 0);  // centred on the old frame would reach past the left edge
  EXPECT_DOUBLE_EQ(fitted->top, 0);
  // A small display keeps one point per pixel and the window grows no larger than it plus the chrome.
  auto small = velmoraResolutionFrame(work, {2, 30}, Frame{300, 200, 800, 600}, {640, 480});
  ASSERT_TRUE(small);
  EXPECT_EQ(*small, (Frame{700 - 321, 500 - 255, 642, 510}));
  // A screen with an offset: the frame stays inside it.
  auto offset = velmoraResolutionFrame(Frame{1440, 25, 1280, 775}, {0, 0}, Frame{2600, 700, 400, 300}, {1280, 720});
  ASSERT_TRUE(offset);
  EXPECT_DOUBLE_EQ(offset->right(), 2720);
  EXPECT_DOUBLE_EQ(offset->bottom(), 800);
  // Chrome larger than the screen leaves no room: no frame, the window stays as it is.
  EXPECT_FALSE(velmoraResolutionFrame(work, {1500, 30}, Frame{0, 0, 800, 600}, {1920, 1080}));
  EXPECT_FALSE(velmoraResolutionFrame(work, {2, 30}, Frame{0, 0, 800, 600}, {0, 1080}));
}

}  // namespace
}  // namespace velmora::ui::common::widgets
