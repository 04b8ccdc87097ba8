// The menus' multi-call toggles and choices against the stand-in core: the read after an awaited toggle sees the
// new state, the follow-cursor and show-my-cursor rules flip their companions, and a codec choice is stored before
// the core is asked to apply it; the OS-password entry sends only a stored password, a resolution is never asked
// for all displays, a chosen input source re-chooses the keyboard mode, view choices are stored before the canvas
// reads them, and leaving view-only mode keeps the remote cursor shown when the core's read fails.

#include <gtest/gtest.h>

#include "session_test_support.hpp"
#include "velmora/ui/bridge/testing/core_fixture.hpp"
#include "velmora/ui/models/session_menu_actions.hpp"

namespace velmora::ui::models {
namespace {

class SessionMenuActions : public bridge::testing::CoreFixture {
 protected:
  void SetUp() override {
    CoreFixture::SetUp();
    ASSERT_TRUE(impl->sessionAddSync(sid, "123456789", false, false, false, false, false, "", false, "", false, {}));
  }
  template <class T>
  T run(runtime::Task<T> task) {
    return await(task);
  }
  bool flag(const char* name) { return impl->sessionGetToggleOptionSync(sid, name).value_or(false); }
  void set(const char* name, bool on) {
    if (flag(name) != on) run(toggleAndRead(*impl, sid, name));
    ASSERT_EQ(flag(name), on) << name;
  }

  const bridge::SessionId sid{"3b241101-e2bb-4255-8caf-4136c566a962"};
};

TEST_F(SessionMenuActions, TheCursorMenuShowsTheRemoteCursorWhileItIsFollowed) {
  struct Case {
    bool follow, show;
    bool show_after_build, reported_off;
  } cases[] = {{true, false, true, true}, {false, false, false, true}, {true, true, true, false}, {false, true, true, false}};
  for (const Case& c : cases) {
    set("follow-remote-cursor", c.follow);
    set("show-remote-cursor", c.show);
    EXPECT_EQ(run(applyFollowCursorRuleOnBuild(*impl, sid)), c.reported_off) << c.follow << c.show;
    EXPECT_EQ(flag("show-remote-cursor"), c.show_after_build) << c.follow << c.show;
  }
  // Built with both off, then following is switched on: the remote cursor comes on with it.
  set("follow-remote-cursor", false);
  set("show-remote-cursor", false);
  const bool was_off = run(applyFollowCursorRuleOnBuild(*impl, sid));
  EXPECT_TRUE(run(switchFollowRemoteCursor(*impl, sid, was_off)));
  EXPECT_TRUE(flag("show-remote-cursor"));
  // Built with it on: switching following leaves it alone.
  EXPECT_FALSE(run(switchFollowRemoteCursor(*impl, sid, false)));
  EXPECT_TRUE(flag("show-remote-cursor"));
}

TEST_F(SessionMenuActions, ShowingMyCursorOutsideViewOnlyModeEntersIt) {
  ShowMyCursorState on = run(switchShowMyCursor(*impl, sid));
  EXPECT_TRUE(on.showMyCursor);
  EXPECT_TRUE(on.viewOnly);
  ShowMyCursorState off = run(switchShowMyCursor(*impl, sid));
  EXPECT_FALSE(off.showMyCursor);
  EXPECT_TRUE(off.viewOnly) << "switching it off leaves view-only mode on";
  ShowMyCursorState left = run(switchViewOnly(*impl, sid));
  EXPECT_FALSE(left.viewOnly);
  EXPECT_FALSE(left.showMyCursor);
}

TEST_F(SessionMenuActions, ACodecChoiceIsStoredBeforeTheCoreAppliesIt) {
  backdoor->parlane_test_clear_call_log();
  EXPECT_TRUE(run(chooseCodec(*impl, sid, "h265")));
  settle();
  std::vector<std::string> order;
  for (const std::string& fn : backdoor->call_names()) {
    if (fn == "session_peer_option" || fn == "session_change_prefer_codec") order.push_back(fn);
  }
  EXPECT_EQ(order, (std::vector<std::string>{"session_peer_option", "session_change_prefer_codec"}));
  auto read = impl->sessionGetOption(sid, "codec-preference");
  auto value = await(read);
  ASSERT_TRUE(value);
  EXPECT_EQ(*value, std::optional<std::string>("h265"));

  backdoor->script("session_peer_option", {{"error", {{"code", "READ_ONLY"}}}});
  backdoor->parlane_test_clear_call_log();
  EXPECT_FALSE(run(chooseCodec(*impl, sid, "vp8")));
  settle();
  EXPECT_TRUE(backdoor->calls_of("session_change_prefer_codec").empty()) << "nothing to apply when the store failed";

  backdoor->parlane_test_clear_call_log();
  EXPECT_TRUE(run(switchTrueColor(*impl, sid)));
  settle();
  EXPECT_EQ(backdoor->calls_of("session_change_prefer_codec").size(), 1u);
}

TEST_F(SessionMenuActions, TheWheelIsReversedByTheSessionElseByTheUserDefault) {
  struct Case {
    const char* session;  // nullptr: never set
    const char* user_default;
    bool reversed;
  } cases[] = {{nullptr, "Y", true}, {nullptr, "", false}, {"N", "Y", false}, {"Y", "", true}, {"", "Y", true}};
  for (const Case& c : cases) {
    auto user = impl->mainSetUserDefaultOption("reverse_mouse_wheel", c.user_default);
    ASSERT_TRUE(await(user));
    if (c.session != nullptr) {
      auto own = impl->sessionSetReverseMouseWheel(sid, c.session);
      ASSERT_TRUE(await(own));
    }
    EXPECT_EQ(reverseMouseWheel(*impl, sid), c.reversed) << (c.session ? c.session : "<unset>") << "/" << c.user_default;
  }
  auto user = impl->mainSetUserDefaultOption("reverse_mouse_wheel", "");
  ASSERT_TRUE(await(user));
  EXPECT_TRUE(run(switchReverseMouseWheel(*impl, sid, true)));
  EXPECT_FALSE(run(switchReverseMouseWheel(*impl, sid, false)));
  EXPECT_EQ(impl->sessionGetReverseMouseWheelSync(sid).value_or(std::nullopt), std::optional<std::string>("N"));
}

TEST_F(SessionMenuActions, ANewConnectionReusesThisSessionsTokenWhenTheCoreHasOne) {
  auto entries = newConnectionEntries([](const std::string& key) { return "<" + key + ">"; });
  ASSERT_EQ(entries.size(), 4u);
  EXPECT_EQ(entries[2].label, "<Terminal> (beta)");
  EXPECT_EQ(entries[3].kind, NewConnectionKind::portForward);
  EXPECT_EQ(newConnectionToken(*impl, sid), std::nullopt) << "the stand-in keeps no token: none is handed on";
  backdoor->script("session_get_conn_token", {{"result", "conn-token-1"}, {"times", 1}});
  EXPECT_EQ(newConnectionToken(*impl, sid), std::optional<std::string>("conn-token-1"));
  backdoor->script("session_get_conn_token", {{"error", {{"code", "BROKEN"}}}, {"times", 1}});
  EXPECT_EQ(newConnectionToken(*impl, sid), std::nullopt) << "a failed read starts without a token too";
}

TEST_F(SessionMenuActions, TheBlockEntrySendsTheCommandForItsOwnState) {
  backdoor->parlane_test_clear_call_log();
  bool blocked = run(switchBlockInput(*impl, sid, false));
  EXPECT_TRUE(blocked);
  blocked = run(switchBlockInput(*impl, sid, blocked));
  EXPECT_FALSE(blocked);
  const auto calls = backdoor->calls_of("session_toggle_option");
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[0]["args"]["value"], "block-input");
  EXPECT_EQ(calls[1]["args"]["value"], "unblock-input");
  EXPECT_FALSE(flag("block-input")) << "a command, never a kept flag";
}

TEST_F(SessionMenuActions, TheOsPasswordEntrySendsAStoredPasswordOrOpensTheDialog) {
  int opened = 0;
  auto open = [&opened] { ++opened; };
  EXPECT_FALSE(run(osPasswordEntry(*impl, sid, open)));
  settle();
  EXPECT_EQ(opened, 1);
  EXPECT_TRUE(backdoor->calls_of("session_input_os_password").empty()) << "never an empty password";
  auto stored = impl->sessionPeerOption(sid, "os-password", "hunter2");
  ASSERT_TRUE(await(stored));
  EXPECT_TRUE(run(osPasswordEntry(*impl, sid, open)));
  settle();
  EXPECT_EQ(opened, 1);
  EXPECT_EQ(backdoor->calls_of("session_input_os_password").size(), 1u);
}

TEST_F(SessionMenuActions, AResolutionIsNeverAskedForWhileAllDisplaysAreShown) {
  EXPECT_FALSE(run(changeResolution(*impl, sid, -1, 1920, 1080)));
  settle();
  EXPECT_TRUE(backdoor->calls_of("session_change_resolution").empty());
  EXPECT_TRUE(run(changeResolution(*impl, sid, 1, 1920, 1080)));
  EXPECT_EQ(backdoor->calls_of("session_change_resolution")[0]["args"],
            (nlohmann::json{{"sessionId", sid.text()}, {"display", 1}, {"width", 1920}, {"height", 1080}}));
}

class SessionMenuChoices : public testing::SessionFixture {};

TEST_F(SessionMenuChoices, ViewChoicesAreStoredBeforeTheCanvasReadsThem) {
  start("123456789");
  push(testing::peer_info_event(Json::array({Json{{"x", 0}, {"y", 0}, {"width", 1920}, {"height", 1080}, {"cursor_embedded", 0}}})));
  ffi->canvasModel().setArea(960, 540);
  auto adaptive = chooseViewStyle(*ffi, "adaptive");
  EXPECT_TRUE(await(adaptive));
  EXPECT_EQ(ffi->canvasModel().lastViewStyle().style, "adaptive");
  EXPECT_DOUBLE_EQ(ffi->canvasModel().scale(), 0.5) << "the canvas fitted the display into its area";
  auto bad = chooseViewStyle(*ffi, "stretched");
  EXPECT_FALSE(await(bad));
  EXPECT_EQ(ffi->canvasModel().lastViewStyle().style, "adaptive");

  auto edge = chooseScrollStyle(*ffi, "scrolledge");
  EXPECT_TRUE(await(edge));
  EXPECT_EQ(ffi->canvasModel().scrollStyle(), ScrollStyle::scrolledge);
  auto thick = chooseEdgeScrollThickness(*ffi, 33.6);
  EXPECT_TRUE(await(thick));
  EXPECT_EQ(ffi->canvasModel().edgeScrollEdgeThickness(), 34);
  EXPECT_EQ(impl->mainGetPeerOptionSync("123456789", "edge-scroll-edge-thickness").value_or(""), "34");

  backdoor->parlane_test_clear_call_log();
  sendClipboardKeystrokes(*impl, ffi->sessionId(), std::nullopt);
  sendClipboardKeystrokes(*impl, ffi->sessionId(), std::string());
  sendClipboardKeystrokes(*impl, ffi->sessionId(), std::string("typed ü"));
  settle();
  const auto typed = backdoor->calls_of("session_input_string");
  ASSERT_EQ(typed.size(), 1u) << "only a clipboard holding text is typed";
  EXPECT_EQ(typed[0]["args"]["value"], "typed ü");
}

TEST_F(SessionMenuChoices, ACustomScaleIsClampedStoredAndShownInTheCustomStyle) {
  start("123456789");
  push(testing::peer_info_event(Json::array({Json{{"x", 0}, {"y", 0}, {"width", 1920}, {"height", 1080}, {"cursor_embedded", 0}}})));
  ffi->canvasModel().setArea(960, 540);
  struct Case {
    int64_t percent;
    const char* stored;
    double scale;
  } cases[] = {{3, "5", 0.05}, {150, "150", 1.5}, {5000, "1000", 10.0}};
  for (const Case& c : cases) {
    auto applied = applyCustomScale(*ffi, c.percent);
    EXPECT_TRUE(await(applied)) << c.percent;
    EXPECT_EQ(impl->mainGetPeerUiOptionSync("123456789", "custom_scale_percent").value_or(""), c.stored) << c.percent;
    EXPECT_EQ(ffi->canvasModel().lastViewStyle().style, "custom") << c.percent;
    EXPECT_DOUBLE_EQ(ffi->canvasModel().scale(), c.scale) << c.percent;
  }
  backdoor->parlane_test_clear_call_log();
  auto again = applyCustomScale(*ffi, 200);
  EXPECT_TRUE(await(again));
  EXPECT_TRUE(backdoor->calls_of("session_set_view_style").empty()) << "already custom";

  backdoor->script("session_set_ui_option", {{"error", {{"code", "READ_ONLY"}, {"message", "store is read-only"}}}, {"times", 1}});
  auto failed = applyCustomScale(*ffi, 120);
  EXPECT_FALSE(await(failed));
  EXPECT_TRUE(logged("[CustomScale] Apply failed: store is read-only"));
  EXPECT_DOUBLE_EQ(ffi->canvasModel().scale(), 2.0) << "the last applied scale stays";
}

TEST_F(SessionMenuChoices, LeavingViewOnlyModeReadsTheRemoteCursorAndKeepsItWhenTheReadFails) {
  start("123456789");
  push(testing::peer_info_event(Json::array({Json{{"x", 0}, {"y", 0}, {"width", 4}, {"height", 4}, {"cursor_embedded", 0}}})));
  ShowRemoteCursorState::init(registry, "123456789", false);
  auto shown = [&] {
    auto state = ShowRemoteCursorState::find(registry, "123456789");
    return state != nullptr && state->get();
  };
  push({{"name", "sync_peer_option"}, {"k", "view-only"}, {"v", "true"}});
  EXPECT_TRUE(shown()) << "view-only mode shows the remote cursor";
  backdoor->script("session_get_toggle_option_sync", {{"error", {{"code", "BROKEN"}}}, {"times", 1}});
  push({{"name", "sync_peer_option"}, {"k", "view-only"}, {"v", "false"}});
  EXPECT_FALSE(ffi->ffiModel().viewOnly);
  EXPECT_TRUE(shown()) << "a failed read changes nothing";
  push({{"name", "sync_peer_option"}, {"k", "view-only"}, {"v", "true"}});
  push({{"name", "sync_peer_option"}, {"k", "view-only"}, {"v", "false"}});
  EXPECT_FALSE(shown()) << "read from the core: the option is off";
  ShowRemoteCursorState::remove(registry, "123456789");
}

TEST_F(SessionMenuChoices, TheUiKeySourceLeavesTheViewAndChoosesMapMode) {
  start("123456789");
  push(testing::peer_info_event(Json::array({Json{{"x", 0}, {"y", 0}, {"width", 4}, {"height", 4}, {"cursor_embedded", 0}}})));
  auto legacy = impl->sessionSetKeyboardMode(ffi->sessionId(), "legacy");
  ASSERT_TRUE(await(legacy));
  (void)impl->sessionEnterOrLeave(ffi->sessionId(), true);
  backdoor->parlane_test_clear_call_log();
  auto choosing = chooseInputSource(*ffi, "Input source 2");
  settle();
  ASSERT_TRUE(choosing.is_ready());
  EXPECT_EQ(stateGlobal.getInputSource(impl.get(), false), "Input source 2");
  EXPECT_EQ(impl->mainGetInputSource().value_or(""), "Input source 2");
  const auto names = backdoor->call_names();
  auto at = [&](const std::string& fn) { return std::find(names.begin(), names.end(), fn) - names.begin(); };
  ASSERT_LT(at("session_enter_or_leave"), static_cast<long>(names.size()));
  EXPECT_EQ(backdoor->calls_of("session_enter_or_leave")[0]["args"]["enter"], false);
  EXPECT_LT(at("main_set_input_source"), at("session_enter_or_leave"));
  EXPECT_LT(at("session_enter_or_leave"), at("session_set_keyboard_mode"));
  EXPECT_EQ(ffi->inputModel().keyboardMode(), "map") << "the first supported of map and legacy, read back";
}

}  // namespace
}  // namespace velmora::ui::models
