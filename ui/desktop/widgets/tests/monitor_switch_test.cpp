// Monitor switching's pure parts: the stepping of the switch buttons (labels, tooltips, wrapping, all displays and
// stale indices), the monitor menu's turn by dock edge, and the display map's geometry (the two-display example
// worked by hand, scaled displays, nothing drawn without area).

#include <gtest/gtest.h>

#include "velmora/testing_qt/qt_app.hpp"
#include "velmora/ui/desktop/widgets/remote_toolbar/monitor_switch.hpp"

namespace velmora::ui::desktop::widgets {
namespace {

TEST(MonitorCycle, LabelsTooltipsAndTheNextDisplay) {
  struct Case {
    int total, current;
    const char* label;
    const char* tooltip;
    std::optional<int> next;
  };
  const Case cases[] = {
      {2, 1, "2", "Switch display (2/2)", 0},   // the first follows the last
      {3, 0, "1", "Switch display (1/3)", 1},
      {3, -1, "*", "Switch display (*/3)", 0},  // all displays shown: the first is next
      {3, 7, "*", "Switch display (*/3)", 0},   // a stale index steps to the first
      {1, 0, "1", "Switch display (1/1)", std::nullopt},
      {0, 0, "*", "Switch display (*/0)", std::nullopt},
  };
  for (const Case& c : cases) {
    const MonitorCycle cycle{c.total, c.current};
    EXPECT_EQ(cycle.label(), c.label) << c.total << "/" << c.current;
    EXPECT_EQ(cycle.tooltip("Switch display"), c.tooltip);
    EXPECT_EQ(cycle.nextTarget(), c.next) << c.total << "/" << c.current;
  }
}

TEST(MonitorMenu, TurnsByTheDockEdge) {
  EXPECT_EQ(monitorMenuQuarterTurns(ToolbarEdge::top), 0);
  EXPECT_EQ(monitorMenuQuarterTurns(ToolbarEdge::bottom), 0);
  EXPECT_EQ(monitorMenuQuarterTurns(ToolbarEdge::right), 3);
  EXPECT_EQ(monitorMenuQuarterTurns(ToolbarEdge::left), 1);
}

models::Display display(double x, double y, int64_t w, int64_t h, double scale = 1.0) {
  models::Display d;
  d.x = x;
  d.y = y;
  d.width = w;
  d.height = h;
  d.scale = scale;
  return d;
}

TEST(DisplayMap, TwoSideBySideDisplaysFillTheBandAsWorkedByHand) {
  const DisplayMap map = displayMap({display(0, 0, 1920, 1080), display(1920, 0, 1920, 1080)}, 1);
  const double f = 32.0 / 1080 * 0.75;
  ASSERT_EQ(map.boxes.size(), 2u);
  EXPECT_NEAR(map.width, 3840 * f + 8, 1e-9);
  EXPECT_NEAR(map.width, 93.33, 0.01);
  EXPECT_NEAR(map.height, 32, 1e-9);
  EXPECT_NEAR(map.boxes[0].left, 4, 1e-9);
  EXPECT_NEAR(map.boxes[0].top, 4, 1e-9);
  EXPECT_NEAR(map.boxes[0].width, 42.67, 0.01);
  EXPECT_NEAR(map.boxes[0].height, 24, 1e-9);
  EXPECT_NEAR(map.boxes[0].fontSize, 15.6, 1e-9);
  EXPECT_NEAR(map.boxes[1].left, 1920 * f + 4, 1e-9);
  EXPECT_FALSE(map.boxes[0].current);
  EXPECT_TRUE(map.boxes[1].current);
  EXPECT_EQ(map.boxes[1].number, 2);

  velmora::testing_qt::qt_app();
  const QPixmap drawn = drawDisplayMap(map, 0xFF2C8CFF, 0xFF424242);
  EXPECT_EQ(drawn.width(), 94);
  EXPECT_EQ(drawn.height(), 32);
  // The current display's box is filled with the given colour, the other white.
  const QImage image = drawn.toImage();
  EXPECT_EQ(image.pixelColor(static_cast<int>(1920 * f + 8), 8).rgb() & 0xFFFFFF, 0x2C8CFFu);
  EXPECT_EQ(image.pixelColor(8, 8).rgb() & 0xFFFFFF, 0xFFFFFFu);
}

TEST(DisplayMap, ScaledDisplaysCountAtTheirLogicalSizeAndNoAreaDrawsNothing) {
  // A 2880 x 1800 display at scale 2 counts as 1440 x 900, beside a 1440 x 900 one.
  const DisplayMap map = displayMap({display(0, 0, 2880, 1800, 2.0), display(1440, 0, 1440, 900, 0.5)}, 0);
  ASSERT_EQ(map.boxes.size(), 2u);
  EXPECT_NEAR(map.boxes[0].width, map.boxes[1].width, 1e-9);
  EXPECT_NEAR(map.boxes[0].height, 24, 1e-9);
  EXPECT_TRUE(displayMap({}, 0).boxes.empty());
  EXPECT_EQ(displayMap({}, 0).width, 0);
  EXPECT_EQ(displayMap({display(0, 0, 0, 1080)}, 0).width, 0);
  EXPECT_EQ(displayMap({display(0, 0, 1920, 0)}, 0).width, 0);
  velmora::testing_qt::qt_app();
  EXPECT_TRUE(drawDisplayMap(DisplayMap{}, 0xFF2C8CFF, 0xFF424242).isNull());
}

}  // namespace
}  // namespace velmora::ui::desktop::widgets
