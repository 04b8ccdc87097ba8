#include <gtest/gtest.h>

#include <QScreen>
#include <QWidget>

#include "app/work_area_cache.hpp"
#include "qt_support.hpp"

namespace velmora::host {
namespace {

using testing_support::app;
using testing_support::spin_until;

TEST(WorkAreaCache, FullScreenRecordsTheScreensWorkAreaAndEntriesEndWithTheirWindow) {
  app();
  WorkAreaCache cache;
  auto* window = new QWidget();
  window->show();
  testing_support::spin_turns();
  EXPECT_FALSE(cache.size_for(window).has_value());  // never entered full screen

  window->showFullScreen();
  ASSERT_TRUE(spin_until([&] { return cache.size_for(window).has_value(); }));
  EXPECT_EQ(*cache.size_for(window), QSizeF(window->screen()->availableGeometry().size()));

  // Leaving and entering again replaces the entry (one per window).
  window->showNormal();
  testing_support::spin_turns();
  window->showFullScreen();
  testing_support::spin_turns();
  EXPECT_EQ(cache.size(), 1u);

  auto* child = new QWidget(window);  // not a window: never recorded
  child->setWindowState(Qt::WindowFullScreen);
  EXPECT_FALSE(cache.size_for(child).has_value());

  delete window;
  EXPECT_EQ(cache.size(), 0u);
}

}  // namespace
}  // namespace velmora::host
