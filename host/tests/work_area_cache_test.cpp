#include <gtest/gtest.h>

#include <QScreen>
#include <QWidget>

#include "velmora/host/app/work_area_cache.hpp"
#include "velmora/testing_qt/qt_app.hpp"

namespace velmora::host {
namespace {

using velmora::testing_qt::qt_app;
using velmora::testing_qt::spin_turns;
using velmora::testing_qt::spin_until;

TEST(WorkAreaCache, FullScreenRecordsTheScreensWorkAreaAndEntriesEndWithTheirWindow) {
  qt_app();
  WorkAreaCache cache;
  auto* window = new QWidget();
  window->show();
  spin_turns(10);
  EXPECT_FALSE(cache.size_for(window).has_value());  // never entered full screen

  window->showFullScreen();
  ASSERT_TRUE(spin_until([&] { return cache.size_for(window).has_value(); }));
  EXPECT_EQ(*cache.size_for(window), QSizeF(window->screen()->availableGeometry().size()));

  // Leaving and entering again replaces the entry (one per window).
  window->showNormal();
  spin_turns(10);
  window->showFullScreen();
  spin_turns(10);
  EXPECT_EQ(cache.size(), 1u);

  auto* child = new QWidget(window);  // not a window: never recorded
  child->setWindowState(Qt::WindowFullScreen);
  EXPECT_FALSE(cache.size_for(child).has_value());

  delete window;
  EXPECT_EQ(cache.size(), 0u);
}

}  // namespace
}  // namespace velmora::host
