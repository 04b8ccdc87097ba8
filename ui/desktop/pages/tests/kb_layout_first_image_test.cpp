// The local keyboard type asked at a session's first image, on remote and camera pages: only where the window's
// rule says the question applies to the peer, and only while the core holds neither "ISO" nor "Not ISO". This
// build's own rule (a macOS controller's) never applies, so the app shows nothing; a stand-in rule plays a
// controller that asks.

#include <gtest/gtest.h>

#include "session_test_support.hpp"
#include "velmora/testing_qt/qt_app.hpp"
#include "velmora/ui/common/dialog_body.hpp"
#include "velmora/ui/desktop/pages/remote_page.hpp"
#include "velmora/ui/desktop/pages/view_camera_page.hpp"
#include "velmora/ui/desktop/widgets/kb_layout_chooser.hpp"

namespace velmora::ui::desktop::pages {
namespace {

class KbLayoutFirstImageTest : public testing_qt::WithQtApp, public models::testing::SessionFixture {
 protected:
  void TearDown() override {
    if (page) page->session().dialogManager().dismissAll();
    page.reset();
    settle();
    SessionFixture::TearDown();
  }
  void open(bool camera) {
    auto overlay_of = [this]() -> common::OverlayTarget* { return &overlay; };
    if (camera) {
      page = std::make_unique<ViewCameraPage>(context, "DesktopViewCameraScreen", "123456789", models::StartOptions{},
                                              overlay_of);
    } else {
      page = std::make_unique<RemotePage>(context, "DesktopRemoteScreen", "123456789", models::StartOptions{},
                                          overlay_of);
    }
    settle();
    // The connecting dialog goes with the peer information.
    nlohmann::json info = models::testing::peer_info_event(models::testing::kTwoDisplays);
    info["platform"] = peer_platform;
    const std::string session_id = page->session().sessionId().text();
    ASSERT_TRUE(backdoor->parlane_test_push_session_event(session_id.c_str(), info.dump().c_str()));
    settle();
    ASSERT_EQ(page->session().ffiModel().pi.platform, peer_platform);
  }
  void first_image() {
    ASSERT_TRUE(page->session().ffiModel().firstImagePending.get());
    ASSERT_TRUE(backdoor->parlane_test_push_texture(page->session().sessionId().text().c_str(), 0, false));
    for (int i = 0; i < 5; ++i) settle();
    ASSERT_FALSE(page->session().ffiModel().firstImagePending.get());
  }
  // The title of the dialog on top of the session's dialogs, or "" when none is shown.
  std::string shown_title() {
    const auto* entry = page->session().dialogManager().top();
    if (entry == nullptr) return "";
    const std::vector<std::string> texts = common::shown_texts(entry->body());
    return texts.empty() ? "<untitled>" : texts.front();
  }

  std::string peer_platform = "Mac OS";
  std::unique_ptr<SessionPage> page;
};

TEST_F(KbLayoutFirstImageTest, TheChooserIsOfferedOnlyWhereTheQuestionAppliesAndNoTypeIsStored) {
  struct Case {
    const char* what;
    bool camera;
    bool asking_rule;  // a stand-in controller that asks for "Mac OS" peers, as "Linux"
    const char* peer;
    const char* stored;
    bool offered;
  } cases[] = {
      {"this build's rule, remote", false, false, "Mac OS", "", false},
      {"this build's rule, camera", true, false, "Mac OS", "", false},
      {"asking, nothing stored, remote", false, true, "Mac OS", "", true},
      {"asking, nothing stored, camera", true, true, "Mac OS", "", true},
      {"asking, another text stored", false, true, "Mac OS", "ANSI", true},
      {"asking, ISO stored", false, true, "Mac OS", "ISO", false},
      {"asking, Not ISO stored", true, true, "Mac OS", "Not ISO", false},
      {"asking, a Windows peer", false, true, "Windows", "", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    widgets::KbLayoutPlatformRule asking = [](const std::string& peer) {
      return peer == "Mac OS" ? std::string("Linux") : std::string();
    };
    // No rule of the window's own: this build's.
    widgets::setKbLayoutPlatformRule(registry, c.asking_rule ? asking : nullptr);
    // Written as the core's own option: the core's setter takes only the two types.
    auto storing = impl->mainSetLocalOption("kb_layout_type", c.stored);
    settle();
    ASSERT_EQ(impl->getLocalKbLayoutType().value_or("?"), c.stored);
    peer_platform = c.peer;
    open(c.camera);
    EXPECT_EQ(shown_title(), "") << "nothing before the first image";
    first_image();
    EXPECT_EQ(shown_title(), c.offered ? "Select local keyboard type (Linux)" : "");
    if (c.asking_rule && std::string(c.peer) == "Mac OS") {
      EXPECT_EQ(widgets::kbLayoutTypeOf(registry).get(), c.stored) << "the window's type was read from the core";
    }
    page->session().dialogManager().dismissAll();
    page.reset();
    settle();
  }
}

}  // namespace
}  // namespace velmora::ui::desktop::pages
