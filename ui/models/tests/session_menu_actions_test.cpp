// The menus' multi-call toggles and choices against the stand-in core: the read after an awaited toggle sees the
// new state, the follow-cursor and show-my-cursor rules flip their companions, and a codec choice is stored before
// the core is asked to apply it.

#include <gtest/gtest.h>

#include "velmora_ui/bridge/testing/core_fixture.hpp"
#include "velmora_ui/models/session_menu_actions.hpp"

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

}  // namespace
}  // namespace velmora::ui::models
