// The session family of the stand-in core, driven through the bridge as a session window calls it: what a session
// keeps of the UI's requests, the options it stores for the peer, and the clear failures of what it cannot do.

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "velmora/ui/bridge/testing/core_fixture.hpp"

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

// A session is counted under the connection type the UI gives it: the first of file transfer, camera view, port
// forward and terminal whose flag is set (an RDP connection is a port forward), else remote desktop; the numbers are
// the positions in the UI's connection types (remote desktop 0, file transfer 1, port forward 2, RDP 3, camera view
// 4, terminal 5).
TEST_F(SessionFamily, SessionsAreCountedUnderTheConnectionTypeTheUiGivesThem) {
  struct Case {
    const char* what;
    bool fileTransfer, viewCamera, portForward, rdp, terminal;
    int32_t type;
  } cases[] = {
      {"file transfer", true, false, false, false, false, 1},
      {"camera view", false, true, false, false, false, 4},
      {"port forward", false, false, true, false, false, 2},
      {"RDP", false, false, true, true, false, 2},
      {"terminal", false, false, false, false, true, 5},
  };
  const std::string peer = "555666777";
  int n = 0;
  for (const Case& c : cases) {
    backdoor->parlane_test_reset();
    const SessionId id("3b241101-e2bb-4255-8caf-4136c566a9" + std::to_string(10 + n++));
    auto added = impl->sessionAddSync(id, peer, c.fileTransfer, c.viewCamera, c.portForward, c.rdp, c.terminal, "",
                                      false, "", false, {});
    ASSERT_TRUE(added) << c.what;
    for (int32_t type = 0; type <= 5; ++type) {
      EXPECT_EQ(impl->peerGetSessionsCount(peer, type).value_or(99), type == c.type ? 1u : 0u)
          << c.what << ", counted as type " << type;
    }
  }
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
