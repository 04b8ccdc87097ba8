// The view-style updater on the manual clock: any number of layouts within one pass give one update with the last
// size, a pixel-ratio change alone gives one too, an unchanged layout or an infinite size none, and an updater
// dropped before its turn runs nothing. A watched area's resizes reach it as layouts.

#include <gtest/gtest.h>

#include <QWidget>
#include <limits>

#include "velmora/testing_qt/qt_app.hpp"
#include "velmora/ui/desktop/widgets/remote_toolbar/view_style_updater.hpp"
#include "velmora/ui/runtime/manual_scheduler.hpp"

namespace velmora::ui::desktop::widgets {
namespace {

TEST(ViewStyleUpdater, LayoutsOfOnePassGiveOneUpdateWithTheLastSize) {
  runtime::ManualScheduler scheduler;
  std::vector<QSize> applied;
  auto updater = std::make_unique<ViewStyleUpdater>(scheduler, [&applied](QSize s) { applied.push_back(s); });
  updater->layout(800, 600, 1.0);
  updater->layout(810, 600, 1.0);
  updater->layout(820, 610, 1.0);
  EXPECT_TRUE(updater->updateScheduled());
  scheduler.run_pending();
  EXPECT_EQ(applied, std::vector<QSize>{QSize(820, 610)});
  EXPECT_FALSE(updater->updateScheduled());

  // The same size and ratio again: nothing; the ratio alone: one more.
  updater->layout(820, 610, 1.0);
  scheduler.run_pending();
  EXPECT_EQ(applied.size(), 1u);
  updater->layout(820, 610, 2.0);
  scheduler.run_pending();
  EXPECT_EQ(applied.size(), 2u);

  // An unbounded offer is no size.
  updater->layout(std::numeric_limits<double>::infinity(), 610, 2.0);
  updater->layout(500, std::numeric_limits<double>::quiet_NaN(), 2.0);
  scheduler.run_pending();
  EXPECT_EQ(applied.size(), 2u);

  // Dropped before its turn: nothing runs.
  updater->layout(300, 200, 2.0);
  updater.reset();
  scheduler.run_pending();
  EXPECT_EQ(applied.size(), 2u);
}

TEST(ViewStyleUpdater, AWatchedAreasResizesAreLayouts) {
  velmora::testing_qt::qt_app();
  runtime::ManualScheduler scheduler;
  std::vector<QSize> applied;
  QWidget area;
  new ViewStyleUpdater(scheduler, [&applied](QSize s) { applied.push_back(s); }, &area);
  area.resize(640, 480);
  area.show();
  area.resize(700, 500);
  area.resize(720, 520);
  scheduler.run_pending();
  ASSERT_EQ(applied.size(), 1u);
  EXPECT_EQ(applied.back(), QSize(720, 520));
}

}  // namespace
}  // namespace velmora::ui::desktop::widgets
