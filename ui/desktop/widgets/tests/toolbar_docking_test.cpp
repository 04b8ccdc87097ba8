// The toolbar's dock position: the geometry of each edge, the fraction text that applies, the lenient parse, the
// drag bounds' reading rule, and the stored real texts, which equal Python's repr of the same value.

#include <gtest/gtest.h>

#include <random>
#include <sstream>

#include "velmora/testing/oracle.hpp"
#include "velmora/ui/desktop/widgets/remote_toolbar/toolbar_docking.hpp"

namespace velmora::ui::desktop::widgets {
namespace {

TEST(ToolbarDocking, EachEdgeTouchesItsSideAtTheFractionOfTheFreeLength) {
  const QSize window(1000, 700), toolbar(400, 40);
  EXPECT_EQ(toolbarOffsetForEdge(ToolbarEdge::top, window, toolbar, 0.5), QPoint(300, 0));
  EXPECT_EQ(toolbarOffsetForEdge(ToolbarEdge::bottom, window, toolbar, 0.25), QPoint(150, 660));
  EXPECT_EQ(toolbarOffsetForEdge(ToolbarEdge::right, window, QSize(40, 400), 1.0), QPoint(960, 300));
  EXPECT_EQ(toolbarOffsetForEdge(ToolbarEdge::left, window, QSize(40, 400), 0.0), QPoint(0, 0));
  EXPECT_EQ(fractionBoundsForEdge(ToolbarEdge::top, 0.2, 0.8), (std::pair<double, double>{0.2, 0.8}));
  EXPECT_EQ(fractionBoundsForEdge(ToolbarEdge::left, 0.2, 0.8), (std::pair<double, double>{0.0, 1.0}));
  for (const char* text : {"top", "right", "bottom", "left"}) EXPECT_STREQ(edgeText(edgeFromText(text)), text);
  EXPECT_EQ(edgeFromText("Left"), ToolbarEdge::top);
  EXPECT_EQ(edgeFromText(""), ToolbarEdge::top);
}

TEST(ToolbarDocking, TheStoredFractionThatAppliesAndHowItReads) {
  struct Case {
    ToolbarEdge edge;
    const char* dragX;
    bool multi;
    const char* frac;
    const char* raw;
  };
  const Case cases[] = {
      {ToolbarEdge::top, "0.3", true, "0.7", "0.7"}, {ToolbarEdge::top, "0.3", true, "", "0.3"},
      {ToolbarEdge::left, "0.3", true, "", "0.5"},   {ToolbarEdge::top, "0.3", false, "0.7", "0.3"},
      {ToolbarEdge::top, "", false, "0.7", "0.5"},   {ToolbarEdge::bottom, "", true, "", "0.5"},
  };
  for (const Case& c : cases) EXPECT_EQ(toolbarRawFraction(c.edge, c.dragX, c.multi, c.frac), c.raw) << c.frac;
  EXPECT_EQ(parseFraction(" 0.25 "), 0.25);
  EXPECT_EQ(parseFraction("+1"), 1.0);
  for (const char* bad : {"", " ", "abc", "0.5x", "nan", "inf", "1e999", "+-1", "0. 5"}) EXPECT_FALSE(parseFraction(bad)) << bad;
  struct Bounds {
    const char* left;
    const char* right;
    double lower, upper;
  };
  const Bounds bounds[] = {{"0.2", "0.8", 0.2, 0.8}, {"0.9", "0.1", 0.0, 1.0}, {"-0.1", "0.5", 0.0, 1.0},
                           {"0.1", "1.5", 0.0, 1.0}, {"x", "0.4", 0.0, 0.4},   {"", "", 0.0, 1.0}};
  for (const Bounds& b : bounds) {
    EXPECT_EQ(readDragBounds(b.left, b.right), (std::pair<double, double>{b.lower, b.upper})) << b.left << " " << b.right;
  }
}

TEST(ToolbarDocking, StoredRealsAreWhatPythonsReprWrites) {
  std::vector<double> values = {0.0, 1.0, 0.5, 0.1, 1.0 / 3.0, 2.0 / 3.0, 0.123456789, 1e-4, 5e-5, 1.5e-7, 0.999999999999};
  std::mt19937_64 random(70);
  std::uniform_real_distribution<double> unit(0.0, 1.0);
  for (int i = 0; i < 200; ++i) values.push_back(unit(random));
  std::string ours, input;
  for (double v : values) {
    ours += fractionText(v) + "\n";
    char hex[64];
    std::snprintf(hex, sizeof(hex), "%a\n", v);
    input += hex;
  }
  const auto python = velmora::testing::run_python(
      "import sys\nfor line in sys.stdin.read().split():\n    print(repr(float.fromhex(line)))\n", {}, input);
  ASSERT_EQ(python.exit_code, 0) << python.err;
  EXPECT_EQ(ours, python.out);
}

// The drag's geometry: the nearest edge with the preview's pull of 50 pixels and ties to the earlier edge, the
// fraction of a drag (0.5 when the toolbar does not fit, clamped), the grab kept inside the toolbar and the size
// a toolbar takes on each edge.
TEST(ToolbarDrag, TheNearestEdgeTheFractionAndTheGrab) {
  const QSizeF window(1000, 700);
  // The preview on the left: 40 from the top and 60 from the left keeps the left edge (60 - 50 < 40)...
  EXPECT_EQ(nearestToolbarEdge({60, 40}, window, true, ToolbarEdge::top, ToolbarEdge::left), ToolbarEdge::left);
  // ...5 from the top moves it to the top.
  EXPECT_EQ(nearestToolbarEdge({60, 5}, window, true, ToolbarEdge::top, ToolbarEdge::left), ToolbarEdge::top);
  // Equally near to top and left (the preview at the bottom, far): the earlier edge.
  EXPECT_EQ(nearestToolbarEdge({30, 30}, window, true, ToolbarEdge::bottom, ToolbarEdge::bottom), ToolbarEdge::top);
  // Right and bottom equally near: right comes first.
  EXPECT_EQ(nearestToolbarEdge({990, 690}, window, true, ToolbarEdge::top, std::nullopt), ToolbarEdge::right);
  // Without multi-edge docking the current edge, wherever the pointer is.
  EXPECT_EQ(nearestToolbarEdge({5, 690}, window, false, ToolbarEdge::top, ToolbarEdge::top), ToolbarEdge::top);

  EXPECT_DOUBLE_EQ(fractionForAlignedDrag(400, 100, 0.0, 1000, 1.0, 400), 0.5);
  EXPECT_DOUBLE_EQ(fractionForAlignedDrag(100, 100, 0.0, 1000, 1.0, 400), 0.0);
  EXPECT_DOUBLE_EQ(fractionForAlignedDrag(900, 0, 0.2, 1000, 0.8, 400), 0.8);
  EXPECT_DOUBLE_EQ(fractionForAlignedDrag(-50, 0, 0.2, 1000, 0.8, 400), 0.2);
  // A window narrower than the toolbar: 0.5, still clamped to the bounds.
  EXPECT_DOUBLE_EQ(fractionForAlignedDrag(10, 0, 0.0, 300, 1.0, 400), 0.5);
  EXPECT_DOUBLE_EQ(fractionForAlignedDrag(10, 0, 0.6, 300, 1.0, 400), 0.6);

  EXPECT_DOUBLE_EQ(dragGrabOffsetForEdge(std::nullopt, ToolbarEdge::top, QSize(400, 40)), 0.0);
  EXPECT_DOUBLE_EQ(dragGrabOffsetForEdge(500.0, ToolbarEdge::top, QSize(400, 40)), 400.0);
  EXPECT_DOUBLE_EQ(dragGrabOffsetForEdge(-3.0, ToolbarEdge::left, QSize(40, 400)), 0.0);
  EXPECT_DOUBLE_EQ(dragGrabOffsetForEdge(120.0, ToolbarEdge::left, QSize(40, 400)), 120.0);

  EXPECT_EQ(toolbarSizeForEdge(ToolbarEdge::top, std::nullopt), QSize(360, 40));
  EXPECT_EQ(toolbarSizeForEdge(ToolbarEdge::right, std::nullopt), QSize(40, 360));
  EXPECT_EQ(toolbarSizeForEdge(ToolbarEdge::left, QSize(420, 52)), QSize(52, 420));
  EXPECT_EQ(toolbarSizeForEdge(ToolbarEdge::bottom, QSize(52, 420)), QSize(420, 52));
}

}  // namespace
}  // namespace velmora::ui::desktop::widgets
