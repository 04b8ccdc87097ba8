// Repaint nudges: which windows get which lifecycle message, and when.

#include <gtest/gtest.h>

#include <QMouseEvent>
#include <QTest>

#include "velmora/host/app/velmora_window_rendering.hpp"
#include "velmora/platform/ui_engine/engine_view.hpp"
#include "velmora/platform/ui_engine/managed_window.hpp"
#include "velmora/testing_qt/qt_app.hpp"
#include "velmora/ui/runtime/manual_scheduler.hpp"

namespace velmora::host {

namespace ui_engine = velmora::platform::ui_engine;

namespace {

// A managed window with an engine view as its central widget, so a test can read from the view
// which lifecycle messages its window got. The view is a raw pointer because setCentralWidget
// hands it to the window, which deletes it.
struct EngineWindow {
  EngineWindow() {
    view = new ui_engine::EngineView({}, {});
    window.setCentralWidget(view);
    window.resize(200, 150);
  }
  void show_active() {
    window.show();
    window.activateWindow();
    // Activation is granted by the window system some time later, hence the wait. A failed ASSERT
    // here returns only from this helper; the calling test runs on.
    ASSERT_TRUE(testing_qt::spin_until([this] { return QApplication::activeWindow() == &window; }));
  }
  ui_engine::ManagedWindow window;
  ui_engine::EngineView* view;
};

struct WindowRenderingTest : testing_qt::WithQtApp, ::testing::Test {
  // Declared before the rendering object that is built on it, so it is also destroyed after it.
  // Queued work waits until a test calls run_pending.
  ui::runtime::ManualScheduler main;
  VelmoraWindowRendering rendering{main};
};

TEST_F(WindowRenderingTest, OutsideTheProductNothingIsInstalled) {
  rendering.install(false);
  EXPECT_FALSE(rendering.installed());
  EngineWindow a;
  a.show_active();
  // Draining the queue and spinning gives a stray nudge its chance to arrive before the zero is
  // checked.
  main.run_pending();
  testing_qt::spin_turns();
  EXPECT_EQ(a.view->lifecycle_messages(), 0);
}

TEST_F(WindowRenderingTest, TheKeyWindowResumesOnALaterTurnAndOtherVisibleWindowsAreInactive) {
  rendering.install(true);
  rendering.install(true);  // a second install adds nothing
  EngineWindow a;
  EngineWindow b;
  b.window.show();
  // Activated last, so this is the key window while the other one is merely visible.
  a.show_active();
  // Nothing at once: the nudges run on a later turn of the main queue.
  const int before = a.view->lifecycle_messages();
  main.run_pending();
  // Waits for the count to grow, since the message may reach the view only after run_pending has
  // returned.
  ASSERT_TRUE(testing_qt::spin_until([&] { return a.view->lifecycle_messages() > before; }));
  EXPECT_EQ(a.view->lifecycle_state(), "AppLifecycleState.resumed");
  // A repair of the other window says it is only visible.
  VelmoraWindowRendering::repair(b.window);
  ASSERT_TRUE(testing_qt::spin_until([&] { return !b.view->lifecycle_state().empty(); }));
  EXPECT_EQ(b.view->lifecycle_state(), "AppLifecycleState.inactive");
}

TEST_F(WindowRenderingTest, HiddenMinimisedAndNonEngineWindowsGetNothing) {
  rendering.install(true);
  EngineWindow shown;
  shown.show_active();
  EngineWindow hidden;
  EngineWindow minimised;
  minimised.window.showMinimized();
  QMainWindow plain;
  plain.setCentralWidget(new QWidget);
  plain.show();
  // The casts give the braced list one element type, which a range-for needs to deduce it.
  for (QWidget* window : {static_cast<QWidget*>(&hidden.window), static_cast<QWidget*>(&minimised.window),
                          static_cast<QWidget*>(&plain)}) {
    VelmoraWindowRendering::repair(*window);
  }
  main.run_pending();
  testing_qt::spin_turns();
  EXPECT_EQ(hidden.view->lifecycle_messages(), 0);
  EXPECT_EQ(minimised.view->lifecycle_messages(), 0);
}

TEST_F(WindowRenderingTest, ALeftClickNudgesItsWindowAndARightClickDoesNot) {
  rendering.install(true);
  EngineWindow a;
  a.show_active();
  main.run_pending();
  testing_qt::spin_turns();
  // Counted once the nudges from activation have drained, so that growth after this comes from the
  // click.
  const int before = a.view->lifecycle_messages();
  QTest::mouseClick(a.window.windowHandle(), Qt::LeftButton, Qt::NoModifier, QPoint(20, 20));
  ASSERT_TRUE(testing_qt::spin_until([&] { return a.view->lifecycle_messages() > before; }));
  EXPECT_EQ(a.view->lifecycle_state(), "AppLifecycleState.resumed");
  // A right click sends nothing.
  const int after_left = a.view->lifecycle_messages();
  QTest::mouseClick(a.window.windowHandle(), Qt::RightButton, Qt::NoModifier, QPoint(20, 20));
  main.run_pending();
  testing_qt::spin_turns();
  EXPECT_EQ(a.view->lifecycle_messages(), after_left);
}

}  // namespace
}  // namespace velmora::host
