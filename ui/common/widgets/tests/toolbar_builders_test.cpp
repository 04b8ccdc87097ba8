// The toolbar's option builders against the stand-in core: which control actions a session is offered (by peer
// platform, view-only mode, permissions and connection kind; the stand-in can take screenshots) and that each one reaches the loopback peer; the
// display toggles' view-only rule; the view style stored by its radio items; the OS password sent when stored and
// asked for when not.

#include <gtest/gtest.h>

#include "session_test_support.hpp"
#include "velmora/ui/common/widgets/toolbar.hpp"
#include "velmora/ui/models/privacy_toggle_time.hpp"

namespace velmora::ui::common::widgets {
namespace {

std::vector<std::string> labels(const std::vector<TTextMenu>& items) {
  std::vector<std::string> out;
  for (const TTextMenu& item : items) out.push_back(item.divider ? "---" : item.label);
  return out;
}
const TTextMenu* find(const std::vector<TTextMenu>& items, const std::string& label) {
  for (const TTextMenu& item : items) {
    if (!item.divider && item.label == label) return &item;
  }
  return nullptr;
}

class ToolbarBuildersTest : public models::testing::SessionFixture {
 protected:
  void open(const std::string& platform, models::StartOptions options = {}) {
    start("123456789", std::move(options));
    nlohmann::json info = models::testing::peer_info_event(models::testing::kTwoDisplays);
    info["platform"] = platform;
    push(info);
  }
  // What the loopback peer received, in order.
  nlohmann::json received() {
    nlohmann::json state = backdoor->take_json(backdoor->parlane_test_session_state(sid().c_str()));
    return state["input"];
  }
  bool received_kind(const std::string& kind) {
    for (const auto& entry : received()) {
      if (entry.value("kind", "") == kind) return true;
    }
    return false;
  }
  ControlHooks hooks() {
    ControlHooks h;
    h.clipboardText = [this] { return clipboard; };
    h.showSetOsPassword = [this](bool login, std::function<void()> onClose) {
      dialogs.push_back(login ? "os-password login" : "os-password edit");
      closers.push_back(std::move(onClose));
    };
    h.connect = [this](const std::string& kind, std::optional<std::string>) { dialogs.push_back("connect " + kind); };
    h.showRestart = [this] { dialogs.push_back("restart"); };
    return h;
  }
  std::optional<std::string> clipboard;
  std::vector<std::string> dialogs;
  std::vector<std::function<void()>> closers;
};

TEST_F(ToolbarBuildersTest, ControlActionsFollowThePeerAndTheSessionAndReachTheLoopbackPeer) {
  open("Linux");
  const std::vector<std::string> full = {"OS Password",  "Send clipboard keystrokes", "Transfer file",
                                         "View camera",  "Terminal (beta)",           "TCP tunneling",
                                         "---",          "Insert Ctrl + Alt + Del",   "Restart remote device",
                                         "Insert Lock",  "Switch Sides",              "Refresh",
                                         "Take screenshot"};
  std::vector<TTextMenu> items = toolbarControls(ffi, hooks());
  EXPECT_EQ(labels(items), full);
  find(items, "Insert Ctrl + Alt + Del")->onPressed();
  find(items, "Insert Lock")->onPressed();
  clipboard = "Grüße, 世界 ✓";
  find(items, "Send clipboard keystrokes")->onPressed();
  settle();
  std::vector<std::string> kinds;
  std::string typed;
  for (const auto& entry : received()) {
    kinds.push_back(entry.value("kind", ""));
    if (entry.value("kind", "") == "text") typed = entry.value("value", "");
  }
  EXPECT_EQ(kinds, (std::vector<std::string>{"ctrl_alt_del", "lock_screen", "text"}));
  EXPECT_EQ(typed, "Grüße, 世界 ✓");
  // An empty clipboard types nothing.
  clipboard.reset();
  find(items, "Send clipboard keystrokes")->onPressed();
  settle();
  EXPECT_EQ(received().size(), 3u);
  find(items, "View camera")->onPressed();
  EXPECT_EQ(dialogs, std::vector<std::string>{"connect camera"});

  // View-only: neither Ctrl+Alt+Del nor Lock; without the keyboard also no password, typing or elevation.
  ffi->ffiModel().viewOnly = true;
  EXPECT_FALSE(find(toolbarControls(ffi, hooks()), "Insert Ctrl + Alt + Del"));
  EXPECT_FALSE(find(toolbarControls(ffi, hooks()), "Insert Lock"));
  ffi->ffiModel().viewOnly = false;
  ffi->ffiModel().setPermissions({{"keyboard", false}, {"restart", false}});
  EXPECT_EQ(labels(toolbarControls(ffi, hooks())),
            (std::vector<std::string>{"Transfer file", "View camera", "Terminal (beta)", "TCP tunneling", "---",
                                      "Refresh", "Take screenshot"}));
}

TEST_F(ToolbarBuildersTest, APeerWithoutSecureAttentionGetsNoCtrlAltDelAndACameraViewOnlyRefresh) {
  open("Windows");
  EXPECT_FALSE(find(toolbarControls(ffi, hooks()), "Insert Ctrl + Alt + Del"));
  // A Windows peer without secure attention offers elevation, first of all.
  EXPECT_EQ(toolbarControls(ffi, hooks()).front().label, "Request Elevation");
  EXPECT_TRUE(find(toolbarControls(ffi, hooks()), "Insert Lock"));
  ffi.reset();
  settle();
  models::StartOptions camera;
  camera.isViewCamera = true;
  open("Linux", camera);
  EXPECT_EQ(labels(toolbarControls(ffi, hooks())), (std::vector<std::string>{"Refresh", "Take screenshot"}));
}

TEST_F(ToolbarBuildersTest, TheOsPasswordIsSentWhenStoredAndAskedForWhenNot) {
  open("Linux");
  std::vector<TTextMenu> items = toolbarControls(ffi, hooks());
  const TTextMenu* entry = find(items, "OS Password");
  ASSERT_TRUE(entry && entry->onEdit);
  entry->onPressed();
  settle();
  EXPECT_EQ(dialogs, std::vector<std::string>{"os-password login"});
  auto os_passwords = [this] {
    return backdoor->take_json(backdoor->parlane_test_session_state(sid().c_str()))["os_passwords"].get<int>();
  };
  EXPECT_EQ(os_passwords(), 0);
  runtime::Task<void> storing = [](bridge::ParlaneImpl& core, bridge::SessionId id) -> runtime::Task<void> {
    bridge::CoreFuture<void> set = core.sessionPeerOption(id, "os-password", "s3cret");
    (void)co_await std::move(set);
  }(*impl, ffi->sessionId());
  ASSERT_TRUE(bridge::testing::settle_until_ready(*backdoor, scheduler, storing));
  entry->onPressed();
  settle();
  EXPECT_EQ(os_passwords(), 1);
  // The edit button opens the editor; the item's next press only ends the edit and sends nothing.
  entry->onEdit();
  entry->onPressed();
  settle();
  EXPECT_EQ(os_passwords(), 1);
  EXPECT_EQ(dialogs.back(), "os-password edit");
  EXPECT_FALSE(logged("s3cret"));
}

TEST_F(ToolbarBuildersTest, DisplayTogglesKeepClipboardOffInViewOnlyAndACameraGetsOnlyTheMonitor) {
  open("Linux");
  ffi->ffiModel().viewOnly = true;
  std::vector<TToggleMenu> toggles = toolbarDisplayToggle(ffi);
  std::vector<std::string> names;
  for (const TToggleMenu& t : toggles) names.push_back(t.label);
  EXPECT_EQ(names, (std::vector<std::string>{"Show quality monitor", "Mute", "Disable clipboard",
                                             "Lock after session end"}));
  EXPECT_TRUE(toggles[2].value);
  EXPECT_FALSE(toggles[2].onChanged);
  // Mute stores the session's toggle.
  toggles[1].onChanged(true);
  settle();
  EXPECT_TRUE(*impl->sessionGetToggleOptionSync(ffi->sessionId(), "disable-audio"));
  ffi.reset();
  settle();
  models::StartOptions camera;
  camera.isViewCamera = true;
  open("Linux", camera);
  ASSERT_EQ(toolbarDisplayToggle(ffi).size(), 1u);
}

TEST_F(ToolbarBuildersTest, AViewStyleChoiceIsStoredAndShownAsTheGroupValueNextTime) {
  open("Linux");
  runtime::Task<std::vector<TRadioMenu>> building = toolbarViewStyle(ffi);
  std::vector<TRadioMenu> items = await(building);
  ASSERT_EQ(items.size(), 3u);
  EXPECT_EQ(items[1].value, "adaptive");
  items[1].onChanged(std::string("adaptive"));
  items[1].onChanged(std::nullopt);  // no value: nothing
  settle();
  runtime::Task<std::vector<TRadioMenu>> again = toolbarViewStyle(ffi);
  EXPECT_EQ(await(again)[0].groupValue, "adaptive");
}

// Display switching while privacy mode is on: a Mac always; Windows from 1.4.8 with the two implementations that
// leave the other displays alone; nothing else.
TEST_F(ToolbarBuildersTest, DisplaySwitchingInPrivacyModeFollowsPlatformVersionAndImplementation) {
  open("Linux");
  struct Case {
    const char* platform;
    const char* version;
    const char* impl;
    bool allowed;
  };
  const Case cases[] = {
      {"Mac OS", "1.0.0", "anything", true},
      {"Windows", "1.4.8", "privacy_mode_impl_mag", true},
      {"Windows", "1.4.9", "privacy_mode_impl_exclude_from_capture", true},
      {"Windows", "1.4.7", "privacy_mode_impl_mag", false},
      {"Windows", "1.4.8", "privacy_mode_impl_virtual_display", false},
      {"Linux", "1.4.8", "privacy_mode_impl_mag", false},
  };
  for (const Case& c : cases) {
    ffi->ffiModel().pi.platform = c.platform;
    ffi->ffiModel().pi.version = c.version;
    EXPECT_EQ(allowDisplaySwitchInPrivacyMode(*ffi, c.impl), c.allowed) << c.platform << " " << c.version << " " << c.impl;
  }
}

// The privacy item's request moves the window's time of the last privacy request (the pages read it); building the
// menu, or a change without a value, does not.
TEST_F(ToolbarBuildersTest, APrivacyModeRequestMovesTheWindowsLastRequestTime) {
  open("Linux");
  models::PrivacyModeToggleTime& toggles = models::PrivacyModeToggleTime::of(registry, scheduler);
  const runtime::TimePoint before = toggles.get();
  std::vector<TToggleMenu> items = toolbarPrivacyMode(ffi);
  ASSERT_EQ(items.size(), 1u);
  ASSERT_TRUE(items[0].onChanged);
  scheduler.advance(std::chrono::seconds(5));
  items[0].onChanged(std::nullopt);
  EXPECT_EQ(toggles.get(), before);
  items[0].onChanged(true);
  EXPECT_EQ(toggles.get(), scheduler.now());
  EXPECT_FALSE(toggles.settled());
  scheduler.advance(std::chrono::milliseconds(3001));
  EXPECT_TRUE(toggles.settled());
}

}  // namespace
}  // namespace velmora::ui::common::widgets
