// The connection manager's geometry rules: the card and side-page widths for a tab page's width, and the product's
// receiving window fitted to a screen's visible area.

#include <gtest/gtest.h>

#include "velmora/ui/desktop/pages/server_page.hpp"

namespace velmora::ui::desktop::pages {
namespace {

TEST(CmPageWidths, TheCardKeepsItsWidthWithinASmallCorrection) {
  struct Case {
    int width;
    CmPageWidths expected;
  };
  const std::vector<Case> cases = {
      {300, {300, 0}}, {290, {290, 0}}, {700, {300, 400}}, {680, {280, 400}},
      {730, {300, 430}},  // correction -30: out of range
      {320, {300, 20}},   // correction 380: out of range
      {249, {300, 0}},    // correction 51: out of range
  };
  for (const Case& c : cases) {
    EXPECT_EQ(cmPageWidths(c.width), c.expected) << c.width;
  }
}

TEST(VelmoraReceivingWindow, FitsTheScreenItOverlapsMostAndClampsHeightAndTop) {
  const QRect left(0, 0, 1000, 800);
  const QRect right(1000, 0, 1000, 800);
  struct AreaCase {
    const char* what;
    QRect bounds;
    std::vector<QRect> areas;
    std::optional<QRect> expected;
  };
  const std::vector<AreaCase> areas = {
      {"more on the right", QRect(900, 10, 300, 400), {left, right}, right},
      {"equal overlap: the first listed", QRect(850, 10, 300, 400), {left, right}, left},
      {"no overlap: the first listed", QRect(5000, 10, 300, 400), {right, left}, right},
      {"no screen", QRect(0, 0, 300, 400), {}, std::nullopt},
  };
  for (const AreaCase& c : areas) {
    EXPECT_EQ(velmoraReceivingWorkArea(c.bounds, c.areas), c.expected) << c.what;
  }
  struct FrameCase {
    const char* what;
    QRect bounds;
    double wanted;
    QRect expected;
  };
  const QRect area(0, 25, 1280, 695);
  const std::vector<FrameCase> frames = {
      {"fits as it is", QRect(980, 25, 300, 490), 520, QRect(980, 25, 300, 520)},
      {"taller than the area", QRect(980, 100, 300, 490), 2000, QRect(980, 25, 300, 695)},
      {"near the bottom: moved up just enough", QRect(980, 600, 300, 100), 300, QRect(980, 420, 300, 300)},
      {"at least one high", QRect(980, 25, 300, 490), 0, QRect(980, 25, 300, 1)},
  };
  for (const FrameCase& c : frames) {
    EXPECT_EQ(velmoraReceivingFrame(c.bounds, area, c.wanted), c.expected) << c.what;
  }
}

}  // namespace
}  // namespace velmora::ui::desktop::pages
