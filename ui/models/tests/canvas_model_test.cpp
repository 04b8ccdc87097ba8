// The canvas of a session against the stand-in core: the view style the core keeps for the session gives the scale
// and the centred offset, a larger image follows the pointer, and the small decoders of its texts.

#include "velmora_ui/models/canvas_model.hpp"

#include <gtest/gtest.h>

#include "session_test_support.hpp"

namespace velmora::ui::models {
namespace {

using nlohmann::json;

const json kOneDisplay = json::array({{{"x", 0}, {"y", 0}, {"width", 1920}, {"height", 1080}, {"velmora_display_id", 5}}});

class CanvasModelTest : public testing::SessionFixture {
 protected:
  CanvasModel& canvas() { return ffi->canvasModel(); }
  void set_view_style(const std::string& style) {
    auto set = impl->sessionSetViewStyle(ffi->sessionId(), style);
    ASSERT_TRUE(await(set));
  }
  void refit() {
    auto fitting = canvas().updateViewStyle();
    ASSERT_TRUE(bridge::testing::settle_until_ready(*backdoor, scheduler, fitting));
  }
};

TEST_F(CanvasModelTest, TheViewStyleGivesTheScaleAndTheCentredOffset) {
  start("123456789");
  push(testing::peer_info_event(kOneDisplay, 0));
  drive(100);
  canvas().setArea(960, 720);
  struct Case {
    const char* style;
    double scale, x, y;
    bool overflow;
  } cases[] = {
      {"adaptive", 0.5, 0, 90, false},       // 960 / 1920 is the smaller fit
      {"original", 1.0, -480, -180, true},   // one remote pixel on one pixel
  };
  for (const auto& c : cases) {
    set_view_style(c.style);
    refit();
    EXPECT_DOUBLE_EQ(canvas().scale(), c.scale) << c.style;
    EXPECT_DOUBLE_EQ(canvas().x(), c.x) << c.style;
    EXPECT_DOUBLE_EQ(canvas().y(), c.y) << c.style;
    EXPECT_EQ(canvas().imageOverflow(), c.overflow) << c.style;
  }
  // Nothing changed: listeners are not told again.
  int told = 0;
  auto listening = canvas().listen([&] { ++told; });
  refit();
  EXPECT_EQ(told, 0);
  // The image larger than the area follows the pointer: at the area's top right corner the image's top right
  // corner shows.
  canvas().moveDesktopMouse(960, 0);
  EXPECT_DOUBLE_EQ(canvas().x(), -960);
  EXPECT_DOUBLE_EQ(canvas().y(), 0);
  canvas().clear();
  EXPECT_DOUBLE_EQ(canvas().scale(), 1);
  EXPECT_EQ(canvas().lastViewStyle(), ViewStyle());
}

TEST_F(CanvasModelTest, ACustomScaleComesFromTheSessionsOption) {
  start("123456789");
  push(testing::peer_info_event(kOneDisplay, 0));
  drive(100);
  canvas().setArea(1000, 1000);
  auto option = impl->sessionSetUiOption(ffi->sessionId(), "custom_scale_percent", "25");
  ASSERT_TRUE(await(option));
  set_view_style("custom");
  refit();
  EXPECT_DOUBLE_EQ(canvas().scale(), 0.25);
  EXPECT_DOUBLE_EQ(canvas().x(), (1000 - 1920 * 0.25) / 2);
}

TEST(CanvasTexts, ScrollStylesAndCustomScalePercents) {
  EXPECT_EQ(*scrollStyleFromString("scrollbar"), ScrollStyle::scrollbar);
  EXPECT_EQ(*scrollStyleFromString("scrolledge"), ScrollStyle::scrolledge);
  EXPECT_EQ(*scrollStyleFromString("scrollauto"), ScrollStyle::scrollauto);
  auto unknown = scrollStyleFromString("ScrollBar");
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error(), "Unknown ScrollStyle string value: 'ScrollBar'");

  struct Case {
    std::optional<std::string> text;
    int percent;
  } cases[] = {{std::nullopt, 100}, {"", 100}, {"150", 150}, {"4", 5}, {"1001", 1000},
               {"-20", 5},          {"12x", 100}, {" 50", 100}, {"99999999999999999999", 100}};
  for (const auto& c : cases) EXPECT_EQ(parseCustomScalePercent(c.text), c.percent) << c.text.value_or("<none>");
  EXPECT_DOUBLE_EQ(percentToScale(250), 2.5);

  ViewStyle adaptive{"adaptive", 800, 600, 1600, 900};
  EXPECT_DOUBLE_EQ(adaptive.scale(), 0.5);
  ViewStyle zero{"adaptive", 800, 600, 0, 900};
  EXPECT_DOUBLE_EQ(zero.scale(), 1.0);
  EXPECT_EQ((ViewStyle{"adaptive", 800.004, 600, 1600, 900}), adaptive) << "equal to a hundredth of a pixel";
  EXPECT_NE((ViewStyle{"adaptive", 800.01, 600, 1600, 900}), adaptive);
}

}  // namespace
}  // namespace velmora::ui::models
