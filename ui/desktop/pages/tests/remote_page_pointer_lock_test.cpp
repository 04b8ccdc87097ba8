// The remote page's pointer-lock centre: while relative mouse mode is on, a moved, resized or restored window (told
// to the page by its tab host) re-centres the locked pointer once it has been still for 100 ms; a mode switched off
// cancels the wait.

#include <gtest/gtest.h>

#include <QWidget>

#include "session_test_support.hpp"
#include "velmora/testing_qt/qt_app.hpp"
#include "velmora/ui/common/my_theme.hpp"
#include "velmora/ui/desktop/pages/remote_page.hpp"
#include "velmora/ui/desktop/pages/view_camera_page.hpp"
#include "velmora/ui/desktop/widgets/remote_toolbar/remote_toolbar.hpp"
#include "velmora/ui/models/relative_mouse_model.hpp"

namespace velmora::ui::desktop::pages {
namespace {

class RemotePagePointerLockTest : public testing_qt::WithQtApp, public models::testing::SessionFixture {
 protected:
  void TearDown() override {
    if (page) page->session().dialogManager().dismissAll();
    window.reset();
    settle();
    SessionFixture::TearDown();
  }
  void open() {
    geometry.windowId = [] { return std::optional<int>(1); };
    geometry.windowFrame = [this] {
      ++frames_read;
      return std::optional<models::Rect>(models::Rect{100, 50, 800, 600});
    };
    geometry.firstView = [] { return std::optional<models::ViewMetrics>(models::ViewMetrics{800, 560, 1.0}); };
    context.relativeMouse = &geometry;
    window = std::make_unique<QWidget>();
    window->resize(800, 600);
    page = new RemotePage(context, "RemoteDesktopScreen", "123456789", models::StartOptions{},
                          [this]() -> common::OverlayTarget* { return &overlay; }, nullptr, window.get());
    page->resize(800, 600);
    window->show();
    settle();
    page->session().inputModel().updateImageViewSize(models::ViewSize{800, 560});
  }
  models::InputModel& input() { return page->session().inputModel(); }
  // The window moved, as the tab host tells its remote pages.
  void nudge(int dx) {
    window->move(window->pos() + QPoint(dx, 0));
    page->windowGeometryChanged();
    testing_qt::spin_turns();
  }
  void resize(int width) {
    window->resize(width, 600);
    page->windowGeometryChanged();
    testing_qt::spin_turns();
  }

  models::RelativeMouseWindow geometry;
  int frames_read = 0;
  std::unique_ptr<QWidget> window;
  RemotePage* page = nullptr;  // owned by the window
};

TEST_F(RemotePagePointerLockTest, AStillWindowReCentresOnceAndOnlyWhileTheModeIsOn) {
  open();
  ASSERT_NE(page->keyboardContext(), nullptr);

  // Mode off: a moved window asks for nothing.
  nudge(10);
  resize(820);
  EXPECT_FALSE(page->pointerLockCenterPending());

  // Mode on: moves and a resize wait for the window to be still, then update (the wait is the page's real 100 ms,
  // so how many updates a loaded machine sees is not asserted).
  input().relativeMouseMode.set(true);
  nudge(10);
  EXPECT_TRUE(page->pointerLockCenterPending());
  nudge(10);
  resize(800);
  ASSERT_TRUE(testing_qt::spin_until([&] { return !page->pointerLockCenterPending(); }));
  settle();
  EXPECT_GE(frames_read, 1);
  ASSERT_TRUE(input().relativeMouse().pointerLockCenterScreen().has_value());
  EXPECT_TRUE(input().relativeMouseMode.get());

  // A window maximised and restored re-centres too.
  int before = frames_read;
  window->showMaximized();
  page->windowGeometryChanged();
  testing_qt::spin_turns();
  ASSERT_TRUE(testing_qt::spin_until([&] { return frames_read > before; }));

  // The mode going off cancels a waiting update.
  ASSERT_TRUE(testing_qt::spin_until([&] { return !page->pointerLockCenterPending(); }));
  before = frames_read;
  nudge(10);
  ASSERT_TRUE(page->pointerLockCenterPending());
  input().setRelativeMouseMode(false);
  EXPECT_FALSE(page->pointerLockCenterPending());
  testing_qt::spin_turns();
  EXPECT_EQ(frames_read, before);
}

TEST_F(RemotePagePointerLockTest, AnUpdateDueWhileThePageIsHiddenIsDropped) {
  open();
  input().relativeMouseMode.set(true);
  nudge(10);
  ASSERT_TRUE(page->pointerLockCenterPending());
  page->hide();
  ASSERT_TRUE(testing_qt::spin_until([&] { return !page->pointerLockCenterPending(); }));
  settle();
  EXPECT_EQ(frames_read, 0);
  EXPECT_TRUE(input().relativeMouseMode.get());
}

// The remote page's toolbar is away while the pointer is captured and back as it was afterwards; a camera page's
// toolbar never goes for it.
TEST_F(RemotePagePointerLockTest, TheToolbarIsAwayWhileThePointerIsCapturedOnRemotePagesOnly) {
  for (const bool camera : {false, true}) {
    SCOPED_TRACE(camera ? "camera" : "remote");
    window = std::make_unique<QWidget>();
    window->resize(1000, 700);
    SessionPage* shown = nullptr;
    auto overlay_of = [this]() -> common::OverlayTarget* { return &overlay; };
    if (camera) {
      shown = new ViewCameraPage(context, "DesktopViewCameraScreen", "123456789", models::StartOptions{}, overlay_of,
                                 nullptr, window.get());
    } else {
      shown = new RemotePage(context, "DesktopRemoteScreen", "123456789", models::StartOptions{}, overlay_of, nullptr,
                             window.get());
    }
    shown->resize(1000, 700);
    window->show();
    settle();
    const std::string sid = shown->session().sessionId().text();
    const std::string info = models::testing::peer_info_event(models::testing::kTwoDisplays).dump();
    ASSERT_TRUE(backdoor->parlane_test_push_session_event(sid.c_str(), info.c_str()));
    settle();
    widgets::RemoteToolbar* toolbar = shown->attachToolbar(
        std::make_shared<widgets::ToolbarState>(impl.get(), [](const std::string&) {}), widgets::RemoteToolbarHooks{});
    ASSERT_NE(toolbar, nullptr);
    ASSERT_TRUE(testing_qt::spin_until([&] { settle(); return toolbar->isVisible(); }));

    models::InputModel& input = shown->session().inputModel();
    input.relativeMouseMode.set(true);
    testing_qt::spin_turns();
    EXPECT_EQ(toolbar->isVisible(), camera);
    input.relativeMouseMode.set(false);
    testing_qt::spin_turns();
    EXPECT_TRUE(toolbar->isVisible());
    shown->session().dialogManager().dismissAll();
    window.reset();
    settle();
  }
}

}  // namespace
}  // namespace velmora::ui::desktop::pages
