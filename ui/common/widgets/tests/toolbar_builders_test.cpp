// The toolbar's option builders against the stand-in core: which control actions a session is offered (by peer
// platform, view-only mode, permissions and connection kind; the stand-in can take screenshots) and that each one reaches the loopback peer; the
// display toggles' view-only rule; the view style stored by its radio items; the OS password sent when stored and
// asked for when not.

#include <gtest/gtest.h>

#include "session_test_support.hpp"
#include "velmora/ui/common/widgets/toolbar.hpp"
#include "velmora/ui/common/widgets/control_actions.hpp"
#include "velmora/ui/models/shared_states.hpp"
#include "velmora/ui/runtime/task_util.hpp"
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
                                         "View camera",  "Terminal (beta)",           "TCP tunneling", "Note",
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
            (std::vector<std::string>{"Transfer file", "View camera", "Terminal (beta)", "TCP tunneling", "Note",
                                      "---", "Refresh", "Take screenshot"}));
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

// Typing the clipboard into a Wayland desktop asks first; OK types it once (a second quick OK does nothing) and
// the session is not asked again; "remember" stores the peer's consent; the reset row, offered only once consent
// exists, brings the prompt back. A desktop that is not Wayland types at once.
TEST_F(ToolbarBuildersTest, WaylandDesktopsAskBeforeTheClipboardIsTypedAndTheChoiceCanBeReset) {
  start("123456789");
  nlohmann::json info = models::testing::peer_info_event(models::testing::kTwoDisplays);
  info["platform"] = "Linux";
  info["platform_additions"] = nlohmann::json{{"is_wayland", true}}.dump();
  push(info);
  clipboard = "héllo ✓";
  auto texts = [this] {
    std::vector<std::string> out;
    for (const auto& entry : received()) {
      if (entry.value("kind", "") == "text") out.push_back(entry.value("value", ""));
    }
    return out;
  };
  auto press = [this](const std::string& label) {
    const std::vector<TTextMenu> items = toolbarControls(ffi, hooks());
    const TTextMenu* item = find(items, label);
    ASSERT_NE(item, nullptr) << label;
    item->onPressed();
    settle();
  };
  auto prompt_shown = [this] {
    if (top() == nullptr) return false;
    for (const std::string& t : shown_texts(*top())) {
      if (t == "wayland-keyboard-input-disabled-tip") return true;
    }
    return false;
  };
  EXPECT_FALSE(find(toolbarControls(ffi, hooks()), "wayland-keyboard-input-reset-choice-tip")) << "no consent yet";
  press("Send clipboard keystrokes");
  ASSERT_TRUE(prompt_shown());
  EXPECT_TRUE(texts().empty()) << "nothing is typed before OK";
  auto ok = top()->onSubmit;
  ok();
  ok();  // pressed twice quickly
  settle();
  EXPECT_EQ(texts(), std::vector<std::string>{"héllo ✓"});
  EXPECT_FALSE(prompt_shown());
  EXPECT_TRUE(isWaylandKeyboardPromptSuppressedForConnection(*ffi, ffi->sessionId().text()));
  EXPECT_NE(impl->mainGetPeerOptionSync("123456789", kWaylandKeyboardOption).value_or(""), "Y") << "not remembered";
  press("Send clipboard keystrokes");
  EXPECT_FALSE(prompt_shown());
  EXPECT_EQ(texts().size(), 2u) << "typed at once in the same session";

  press("wayland-keyboard-input-reset-choice-tip");
  EXPECT_FALSE(isWaylandKeyboardPromptSuppressedForConnection(*ffi, ffi->sessionId().text()));
  EXPECT_FALSE(find(toolbarControls(ffi, hooks()), "wayland-keyboard-input-reset-choice-tip"));
  press("Send clipboard keystrokes");
  ASSERT_TRUE(prompt_shown()) << "asked again after the reset";
  // Cancel types nothing.
  auto cancel = top()->onCancel;
  cancel();
  settle();
  EXPECT_EQ(texts().size(), 2u);

  // Remembered: stored as "Y" for the peer, and the reset row is offered from the stored consent alone.
  press("Send clipboard keystrokes");
  ASSERT_TRUE(prompt_shown());
  std::vector<const CheckboxNode*> boxes;
  visit_nodes(*top(), [&](const Node& n) {
    if (const auto* box = std::get_if<CheckboxNode>(&n.v)) boxes.push_back(box);
  });
  ASSERT_EQ(boxes.size(), 1u);
  auto tick = boxes[0]->on_changed;
  tick(true);
  settle();
  auto remembered_ok = top()->onSubmit;
  remembered_ok();
  settle();
  EXPECT_EQ(texts().size(), 3u);
  EXPECT_EQ(impl->mainGetPeerOptionSync("123456789", kWaylandKeyboardOption).value_or(""), "Y");
  clearWaylandKeyboardPromptSuppressedForConnection(*ffi, ffi->sessionId().text());  // as a new session would be
  EXPECT_TRUE(find(toolbarControls(ffi, hooks()), "wayland-keyboard-input-reset-choice-tip"));
  press("Send clipboard keystrokes");
  EXPECT_FALSE(prompt_shown()) << "the stored consent types at once";
  EXPECT_EQ(texts().size(), 4u);
  press("wayland-keyboard-input-reset-choice-tip");
  EXPECT_NE(impl->mainGetPeerOptionSync("123456789", kWaylandKeyboardOption).value_or(""), "Y");
}

// A clipboard that could not be typed keeps the prompt open for another try; the next OK types it. A consent that
// could not be stored still lets this session type.
TEST_F(ToolbarBuildersTest, TheWaylandPromptStaysOpenWhenTypingFailsAndStillSuppressesWhenStoringFails) {
  start("123456789");
  nlohmann::json info = models::testing::peer_info_event(models::testing::kTwoDisplays);
  info["platform"] = "Linux";
  info["platform_additions"] = nlohmann::json{{"is_wayland", true}}.dump();
  push(info);
  clipboard = "x";
  find(toolbarControls(ffi, hooks()), "Send clipboard keystrokes")->onPressed();
  settle();
  ASSERT_NE(top(), nullptr);
  backdoor->script("session_input_string", {{"error", {{"code", "IO"}, {"message", "peer gone"}}}, {"times", 1}});
  auto ok = top()->onSubmit;
  ok();
  settle();
  ASSERT_NE(top(), nullptr) << "the prompt stays for another try";
  EXPECT_FALSE(isWaylandKeyboardPromptSuppressedForConnection(*ffi, ffi->sessionId().text()));
  std::vector<const CheckboxNode*> boxes;
  visit_nodes(*top(), [&](const Node& n) {
    if (const auto* box = std::get_if<CheckboxNode>(&n.v)) boxes.push_back(box);
  });
  ASSERT_EQ(boxes.size(), 1u);
  ASSERT_TRUE(boxes[0]->on_changed) << "usable again once the try is over";
  auto tick = boxes[0]->on_changed;
  tick(true);
  settle();
  backdoor->script("main_set_peer_option", {{"error", {{"code", "READ_ONLY"}, {"message", "store is read-only"}}}, {"times", 1}});
  auto again = top()->onSubmit;
  again();
  settle();
  EXPECT_EQ(top(), nullptr);
  EXPECT_TRUE(isWaylandKeyboardPromptSuppressedForConnection(*ffi, ffi->sessionId().text()));
  EXPECT_NE(impl->mainGetPeerOptionSync("123456789", kWaylandKeyboardOption).value_or(""), "Y");
  EXPECT_TRUE(received_kind("text"));
}

TEST_F(ToolbarBuildersTest, APeerThatIsNotAWaylandDesktopGetsTheClipboardTypedAtOnce) {
  open("Linux");
  clipboard = "plain";
  find(toolbarControls(ffi, hooks()), "Send clipboard keystrokes")->onPressed();
  settle();
  EXPECT_EQ(top(), nullptr);
  EXPECT_TRUE(received_kind("text"));
}

// The note: with no account logged in the login dialog comes first and the note only after a login (then the main
// window refreshes its user); with an account it opens at once; accounts turned off in the core offer no note.
TEST_F(ToolbarBuildersTest, TheNoteNeedsALoginFirstWhenNoAccountIsLoggedIn) {
  open("Linux");
  struct Case {
    const char* what;
    std::optional<bool> login;  // what the login dialog answers; none: already logged in
    bool noted;
    int refreshed;
  } cases[] = {{"login cancelled", false, false, 0}, {"logged in", true, true, 1}, {"already logged in", std::nullopt, true, 0}};
  for (const Case& c : cases) {
    ffi->dialogManager().dismissAll();
    settle();
    const std::string token = c.login ? "" : "token-1";
    runtime::Task<void> storing = [](bridge::ParlaneImpl& core, std::string t) -> runtime::Task<void> {
      const std::string key = "access_token";
      bridge::CoreFuture<void> set = core.mainSetLocalOption(key, t);
      (void)co_await std::move(set);
    }(*impl, token);
    ASSERT_TRUE(bridge::testing::settle_until_ready(*backdoor, scheduler, storing));
    int asked = 0, refreshed = 0;
    ControlHooks h = hooks();
    const std::optional<bool> answer = c.login;
    h.loginDialog = [&asked, answer]() -> runtime::Task<std::optional<bool>> {
      ++asked;
      co_return answer;
    };
    h.refreshCurrentUser = [&refreshed] { ++refreshed; };
    const std::vector<TTextMenu> items = toolbarControls(ffi, h);
    ASSERT_TRUE(find(items, "Note")) << c.what;
    find(items, "Note")->onPressed();
    settle();
    EXPECT_EQ(asked, c.login ? 1 : 0) << c.what;
    EXPECT_EQ(refreshed, c.refreshed) << c.what;
    const bool noted = top() != nullptr && std::get_if<TextNode>(&top()->title->v) != nullptr &&
                       std::get<TextNode>(top()->title->v).text == "Note";
    EXPECT_EQ(noted, c.noted) << c.what;
  }
  backdoor->script("is_disable_account", {{"result", true}});
  EXPECT_FALSE(find(toolbarControls(ffi, hooks()), "Note"));
}

// A Windows peer offers blocking its user's input (with the permission); the label turns with the state, each press
// toggles "block-input" or "unblock-input" and turns the state at once.
TEST_F(ToolbarBuildersTest, BlockingUserInputOnWindowsTogglesTheRightOptionAndTurnsTheLabel) {
  open("Windows");
  models::initSharedStates(ffi->context().registry, ffi->id());
  const TTextMenu* block = nullptr;
  std::vector<TTextMenu> items = toolbarControls(ffi, hooks());
  block = find(items, "Block user input");
  ASSERT_NE(block, nullptr);
  EXPECT_EQ(labels(items)[static_cast<std::size_t>(block - items.data()) - 1], "Insert Lock") << "after Insert Lock";
  block->onPressed();
  settle();
  EXPECT_TRUE(models::BlockInputState::find(ffi->context().registry, ffi->id())->get());
  auto toggled = [this] {
    const nlohmann::json calls = backdoor->calls_of("session_toggle_option");
    return calls.empty() ? std::string() : calls.back()["args"].value("value", std::string());
  };
  EXPECT_EQ(toggled(), "block-input");
  items = toolbarControls(ffi, hooks());
  const TTextMenu* unblock = find(items, "Unblock user input");
  ASSERT_NE(unblock, nullptr);
  unblock->onPressed();
  settle();
  EXPECT_FALSE(models::BlockInputState::find(ffi->context().registry, ffi->id())->get());
  EXPECT_EQ(toggled(), "unblock-input");
  ffi->ffiModel().setPermissions({{"block_input", false}});
  EXPECT_FALSE(find(toolbarControls(ffi, hooks()), "Block user input"));
  ffi.reset();
  settle();
  open("Linux");
  EXPECT_FALSE(find(toolbarControls(ffi, hooks()), "Block user input")) << "Windows only";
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
