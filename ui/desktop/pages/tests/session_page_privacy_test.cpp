// The remote page's body rebuild against the window's last privacy-mode request, on the manual clock: a rebuild
// long after it dismisses the session's dialogs and unblocks the page; one within three seconds keeps them.

#include <gtest/gtest.h>

#include "session_test_support.hpp"
#include "velmora/testing_qt/qt_app.hpp"
#include "velmora/ui/common/my_theme.hpp"
#include "velmora/ui/desktop/pages/remote_page.hpp"
#include "velmora/ui/models/privacy_toggle_time.hpp"

namespace velmora::ui::desktop::pages {
namespace {

using namespace std::chrono_literals;

class SessionPagePrivacyTest : public testing_qt::WithQtApp, public models::testing::SessionFixture {
 protected:
  void TearDown() override {
    if (page) page->session().dialogManager().dismissAll();
    page.reset();
    settle();
    SessionFixture::TearDown();
  }
  void open() {
    page = std::make_unique<RemotePage>(context, "RemoteDesktopScreen", "123456789", models::StartOptions{},
                                         [this]() -> common::OverlayTarget* { return &overlay; });
    SessionPanelsDeps deps;
    deps.theme = []() -> const common::ThemeData& { return common::MyTheme::lightTheme(); };
    deps.translate = [](const std::string& key) { return key; };
    page->enablePanels(std::move(deps));
    settle();
  }
  models::FfiModel& model() { return page->session().ffiModel(); }
  std::string session_id() { return page->session().sessionId().text(); }
  void peer_info() {
    const std::string text = models::testing::peer_info_event(models::testing::kTwoDisplays).dump();
    ASSERT_TRUE(backdoor->parlane_test_push_session_event(session_id().c_str(), text.c_str()));
    settle();
    ASSERT_FALSE(model().pi.version.empty());
  }
  void show_dialog() {
    dialog = std::make_unique<runtime::Task<common::DialogResult<bool>>>(page->session().dialogManager().show<bool>(
        [](common::DialogControls<bool>&) { return common::CustomAlertDialog{}; }, {.tag = "held"}));
    settle();
    ASSERT_EQ(page->session().dialogManager().tags(), std::vector<std::string>{"held"});
  }
  std::vector<std::string> shown() { return page->session().dialogManager().tags(); }

  std::unique_ptr<SessionPage> page;
  std::unique_ptr<runtime::Task<common::DialogResult<bool>>> dialog;
};

TEST_F(SessionPagePrivacyTest, TheFirstPictureLongAfterAPrivacyRequestClearsDialogsAndBlockingButSoonAfterKeepsThem) {
  open();
  peer_info();
  model().firstImagePending.set(true);
  settle();

  // No request yet (an hour ago, as the window knows it): the first picture clears the page.
  show_dialog();
  page->panels()->overlayState().setMiddleBlocked(true);
  model().firstImagePending.set(false);
  settle();
  EXPECT_TRUE(shown().empty());
  EXPECT_FALSE(page->panels()->overlayState().middleBlocked().get());

  // An unrelated model change is no rebuild of the body: a dialog shown now stays.
  show_dialog();
  model().notifyListeners();
  settle();
  EXPECT_EQ(shown(), std::vector<std::string>{"held"});

  // A privacy request from this window; the picture goes and comes back three seconds later: all stays.
  models::PrivacyModeToggleTime::of(registry, scheduler).markNow();
  page->panels()->overlayState().setMiddleBlocked(true);
  model().firstImagePending.set(true);
  scheduler.advance(3000ms);
  model().firstImagePending.set(false);
  settle();
  EXPECT_EQ(shown(), std::vector<std::string>{"held"});
  EXPECT_TRUE(page->panels()->overlayState().middleBlocked().get());

  // A millisecond past the three seconds it is a fresh start again.
  model().firstImagePending.set(true);
  scheduler.advance(1ms);
  model().firstImagePending.set(false);
  settle();
  EXPECT_TRUE(shown().empty());
  EXPECT_FALSE(page->panels()->overlayState().middleBlocked().get());
}

}  // namespace
}  // namespace velmora::ui::desktop::pages
