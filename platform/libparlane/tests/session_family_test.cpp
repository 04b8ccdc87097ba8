// The session family of the stand-in core, driven through the bridge as a session window calls it: what a session
// keeps of the UI's requests, the options it stores for the peer, and the clear failures of what it cannot do.

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "velmora_ui/bridge/testing/core_fixture.hpp"

namespace velmora::ui::bridge::testing {
namespace {

using nlohmann::json;

class SessionFamily : public CoreFixture {
 protected:
  void SetUp() override {
    CoreFixture::SetUp();
    auto added = impl->sessionAddSync(sid, "123456789", false, false, false, false, false, "", false, "", false, {});
    ASSERT_TRUE(added) << added.error().message;
  }
  json session_state() { return backdoor->take_json(backdoor->parlane_test_session_state(sid.text().c_str())); }

  const SessionId sid{"3b241101-e2bb-4255-8caf-4136c566a962"};
};

TEST_F(SessionFamily, LoginsAndReconnectsAreCountedAndNoSecretIsKept) {
  auto login = impl->sessionLogin(sid, "ada", "os-secret", "peer-secret", true);
  ASSERT_TRUE(await(login));
  auto reconnect = impl->sessionReconnect(sid, true);
  ASSERT_TRUE(await(reconnect));
  auto remember = impl->sessionGetRemember(sid);
  auto remembered = await(remember);
  ASSERT_TRUE(remembered);
  EXPECT_EQ(*remembered, std::optional<bool>(true));
  const json state = session_state();
  EXPECT_EQ(state["logins"], 1);
  EXPECT_EQ(state["reconnects"], 1);
  EXPECT_EQ(state["force_relay"], true);
  EXPECT_EQ(state.dump().find("secret"), std::string::npos) << state.dump();
}

TEST_F(SessionFamily, SessionOptionsAreThePeersOptions) {
  auto toggle = impl->sessionToggleOption(sid, "view-only");
  ASSERT_TRUE(await(toggle));
  EXPECT_EQ(impl->sessionGetToggleOptionSync(sid, "view-only").value_or(false), true);
  EXPECT_EQ(impl->mainGetPeerOptionSync("123456789", "view-only").value_or(""), "Y");
  auto again = impl->sessionToggleOption(sid, "view-only");
  ASSERT_TRUE(await(again));
  EXPECT_EQ(impl->sessionGetToggleOptionSync(sid, "view-only").value_or(true), false);
  auto set = impl->sessionPeerOption(sid, "codec-preference", "auto");
  ASSERT_TRUE(await(set));
  auto read = impl->sessionGetOption(sid, "codec-preference");
  auto value = await(read);
  ASSERT_TRUE(value);
  EXPECT_EQ(*value, std::optional<std::string>("auto"));
}

TEST_F(SessionFamily, DisplaysSizesAndKeyboardModesAreKeptPerSession) {
  auto shown = impl->sessionSwitchDisplay(true, sid, {0, 1});
  ASSERT_TRUE(await(shown));
  auto size = impl->sessionSetSize(sid, 1, 1280, 1024);
  ASSERT_TRUE(await(size));
  EXPECT_TRUE(impl->sessionIsKeyboardModeSupported(sid, "map").value_or(false));
  EXPECT_FALSE(impl->sessionIsKeyboardModeSupported(sid, "telepathy").value_or(true));
  auto mode = impl->sessionSetKeyboardMode(sid, "legacy");
  ASSERT_TRUE(await(mode));
  auto bad = impl->sessionSetKeyboardMode(sid, "telepathy");
  auto refused = await(bad);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().code, "INVALID_KEYBOARD_MODE");
  const json state = session_state();
  EXPECT_EQ(state["shown_displays"], json::array({0, 1}));
  EXPECT_EQ(state["display_sizes"]["1"], json::array({1280, 1024}));
  EXPECT_EQ(state["keyboard_mode"], "legacy");
}

TEST_F(SessionFamily, WhatTheStandInCannotDoIsAClearFailure) {
  const SessionId unknown{"00000000-0000-4000-8000-000000000000"};
  auto reconnect = impl->sessionReconnect(unknown, false);
  auto missing = await(reconnect);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().code, "SESSION_NOT_FOUND");
  auto sides = impl->sessionSwitchSides(sid);
  auto switched = await(sides);
  ASSERT_FALSE(switched);
  EXPECT_EQ(switched.error().code, "NOT_SUPPORTED");
  // Saving or copying a screenshot the stand-in never took answers an error text; discarding it has nothing to do.
  for (const auto& [action, fails] : {std::pair{"0:/tmp/x.png", true}, {"1", true}, {"2", false}}) {
    auto handle = impl->sessionHandleScreenshot(sid, action);
    auto handled = await(handle);
    ASSERT_TRUE(handled) << action;
    EXPECT_EQ(!handled->empty(), fails) << action;
  }
  auto rdp = impl->sessionNewRdp(sid);
  auto answer = await(rdp);
  ASSERT_FALSE(answer) << "no RDP server stands behind the stand-in's remote side";
  EXPECT_EQ(answer.error().code, "NOT_SUPPORTED");
}

}  // namespace
}  // namespace velmora::ui::bridge::testing
