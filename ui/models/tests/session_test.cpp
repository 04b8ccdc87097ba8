// A session object and its dispatcher against the stand-in core: what start and close tell the core, the events
// the remote side sends (scripted through the backdoor) and the state, dialogs and reconnects they lead to. Time
// rules run on the manual clock.

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "session_test_support.hpp"
#include "velmora_ui/models/same_tab_display.hpp"
#include "velmora_ui/models/shared_states.hpp"

namespace velmora::ui::models {
namespace {

using nlohmann::json;
using testing::peer_info_event;

class SessionTest : public testing::SessionFixture {};

const json kTwoDisplays = json::array({{{"x", 0}, {"y", 0}, {"width", 1920}, {"height", 1080}, {"velmora_display_id", 5}},
                                       {{"x", 1920}, {"y", 0}, {"width", 1280}, {"height", 1024}, {"velmora_display_id", 7}}});

TEST_F(SessionTest, StartAddsTheSessionWithItsTwelveValuesAndStartsTheStream) {
  StartOptions options;
  options.password = "secret";
  options.forceRelay = true;
  start("123456789", options);
  // The call log read in its own order: the arguments in the order the core received them.
  char* raw = backdoor->parlane_test_call_log();
  const Json log_in_order = Json::parse(raw);
  backdoor->parlane_test_free(raw);
  Json added = Json::array();
  for (const auto& entry : log_in_order) {
    if (entry["fn"] == "session_add_sync") added.push_back(entry);
  }
  ASSERT_EQ(added.size(), 1u);
  std::vector<std::string> keys;
  for (const auto& [key, value] : added[0]["args"].items()) keys.push_back(key);
  EXPECT_EQ(keys, (std::vector<std::string>{"sessionId", "id", "isFileTransfer", "isViewCamera", "isPortForward", "isRdp",
                                            "isTerminal", "switchUuid", "forceRelay", "password", "isSharedPassword",
                                            "connToken"}));
  EXPECT_EQ(added[0]["args"]["forceRelay"], true);
  EXPECT_EQ(added[0]["args"]["switchUuid"], "");
  EXPECT_EQ(calls("session_start"), 1u);
  EXPECT_EQ(ffi->id(), "123456789");
  EXPECT_EQ(ffi->connType(), ConnType::defaultConn);
  EXPECT_EQ(ffi->ffiModel().velmoraConnectionPhase(), "connecting");
}

TEST_F(SessionTest, ConnectionTypeFollowsTheFirstFlagThatIsSet) {
  struct Case {
    StartOptions options;
    ConnType type;
  } cases[] = {
      {{.isFileTransfer = true, .isViewCamera = true}, ConnType::fileTransfer},
      {{.isViewCamera = true, .isPortForward = true}, ConnType::viewCamera},
      {{.isPortForward = true, .isRdp = true}, ConnType::portForward},
      {{.isTerminal = true}, ConnType::terminal},
      {{.isRdp = true}, ConnType::defaultConn},
      {{}, ConnType::defaultConn},
  };
  for (const auto& c : cases) EXPECT_EQ(connection_type_of(c.options), c.type);
}

TEST_F(SessionTest, AMovedTabWithoutItsDisplayListStartsNoStream) {
  make_session();
  ffi->start("123456789", {.tabWindowId = 2, .display = 1});
  settle();
  EXPECT_EQ(calls("session_add_sync"), 0u);
  EXPECT_EQ(calls("session_start"), 0u);
  EXPECT_TRUE(logged("Unreachable, failed to add existed session to 123456789, the displays is null while display is 1"));

  // Without a display nothing is added and the plain stream starts.
  ffi.reset();
  make_session();
  ffi->start("123456789", {.tabWindowId = 2});
  settle();
  EXPECT_EQ(calls("session_add_sync"), 0u);
  EXPECT_EQ(calls("session_start"), 1u);
}

TEST_F(SessionTest, PeerInfoFillsThePeerAndTellsTheCoreTheDisplaySize) {
  CurrentDisplayState::init(registry, "123456789", 0);
  start("123456789");
  push(peer_info_event(kTwoDisplays, 1));
  drive(100);
  const PeerInfo& pi = ffi->ffiModel().pi;
  EXPECT_EQ(pi.version, "1.3.0");
  EXPECT_EQ(pi.hostname, "lab-mac");
  EXPECT_EQ(pi.currentDisplay, 1);
  EXPECT_EQ(pi.initialDisplay, 1);
  ASSERT_EQ(pi.displays.size(), 2u);
  EXPECT_TRUE(pi.features.privacyMode);
  ASSERT_EQ(pi.resolutions.size(), 2u);
  EXPECT_EQ(pi.resolutions[0].width, 1920);
  EXPECT_TRUE(pi.infoReceived);
  EXPECT_EQ(CurrentDisplayState::find(registry, "123456789")->get(), 1);
  const json sizes = backdoor->calls_of("session_set_size");
  ASSERT_EQ(sizes.size(), 1u);
  EXPECT_EQ(sizes[0]["args"]["display"], 1);
  EXPECT_EQ(sizes[0]["args"]["width"], 1280);
  EXPECT_EQ(sizes[0]["args"]["height"], 1024);
  EXPECT_FALSE(ffi->ffiModel().cachedPeerData.peerInfo.contains("resolutions")) << "the cache keeps no resolutions";
}

TEST_F(SessionTest, ADisplayOpenedInTheSameTabReachesTheCoreTheStateAndThePeersSavedScreen) {
  const json three = json::array({{{"x", 0}, {"y", 0}, {"width", 1920}, {"height", 1080}},
                                  {{"x", 1920}, {"y", 0}, {"width", 1280}, {"height", 1024}},
                                  {{"x", 3200}, {"y", 0}, {"width", 800}, {"height", 600}}});
  CurrentDisplayState::init(registry, "123456789", 0);
  start("123456789");
  push(peer_info_event(three, 0));
  FfiModel& model = ffi->ffiModel();
  model.restoreSavedDisplay = true;
  model.pendingRestoreDisplay = 2;
  const auto shown = [&] { return backdoor->take_json(backdoor->parlane_test_session_state(sid().c_str()))["shown_displays"]; };
  const auto saved = [&] {
    auto value = impl->mainGetPeerUiOptionSync("123456789", "velmora-last-screen");
    return value ? *value : std::string("<none>");
  };

  // All displays: the core shows every index, the choice is recorded and the pending restore is dropped.
  int heard = 0;
  auto subscription = model.listen([&] { ++heard; });
  openMonitorInTheSameTab(-1, *ffi, model.pi);
  settle();
  EXPECT_EQ(shown(), json::array({0, 1, 2}));
  EXPECT_EQ(model.pi.currentDisplay, -1);
  EXPECT_EQ(model.selectedDisplay, -1);
  EXPECT_FALSE(model.pendingRestoreDisplay.has_value());
  EXPECT_EQ(CurrentDisplayState::find(registry, "123456789")->get(), -1);
  EXPECT_EQ(saved(), encodeVelmoraDisplay(-1, model.pi.displays));
  EXPECT_GT(heard, 0) << "the session's screens hear of the switch";

  // One display without recording it: the core and the state follow, the user's choice and saved screen stay.
  model.pendingRestoreDisplay = 0;
  openMonitorInTheSameTab(1, *ffi, model.pi, /*recordSelection=*/false, /*updateCursorPos=*/false);
  settle();
  EXPECT_EQ(shown(), json::array({1}));
  EXPECT_EQ(model.pi.currentDisplay, 1);
  EXPECT_EQ(model.selectedDisplay, -1);
  EXPECT_EQ(model.pendingRestoreDisplay, 0);
  EXPECT_EQ(saved(), encodeVelmoraDisplay(-1, model.pi.displays));
  const json sizes = backdoor->calls_of("session_set_size");
  ASSERT_FALSE(sizes.empty());
  EXPECT_EQ(sizes.back()["args"]["display"], 1);
  EXPECT_EQ(sizes.back()["args"]["width"], 1280) << "the core is told the size of the display now shown";

  // A recorded single display replaces the saved screen.
  openMonitorInTheSameTab(2, *ffi, model.pi);
  settle();
  EXPECT_EQ(shown(), json::array({2}));
  EXPECT_EQ(model.selectedDisplay, 2);
  EXPECT_EQ(saved(), encodeVelmoraDisplay(2, model.pi.displays));
}

TEST_F(SessionTest, AMalformedPeerInfoIsRefusedWholeWithAMessage) {
  start("123456789");
  struct Case {
    const char* what;
    json event;
  } cases[] = {
      {"displays not JSON", [] { json e = peer_info_event(kTwoDisplays); e["displays"] = "[{"; return e; }()},
      {"a display of the wrong type", [] { json e = peer_info_event(json::array({{{"width", "wide"}}})); return e; }()},
      {"current display no number", [] { json e = peer_info_event(kTwoDisplays); e["current_display"] = "one"; return e; }()},
      {"features not an object", [] { json e = peer_info_event(kTwoDisplays); e["features"] = "[]"; return e; }()},
  };
  for (const auto& c : cases) {
    log.clear();
    push(c.event);
    drive(100);
    const PeerInfo& pi = ffi->ffiModel().pi;
    EXPECT_TRUE(pi.version.empty()) << c.what << ": nothing of the event is applied";
    EXPECT_TRUE(pi.displays.empty()) << c.what;
    EXPECT_FALSE(pi.infoReceived) << c.what;
    EXPECT_TRUE(ffi->ffiModel().cachedPeerData.peerInfo.empty()) << c.what;
    EXPECT_TRUE(logged("Refused the peer information of 123456789: ")) << c.what;
    ASSERT_NE(top(), nullptr) << c.what << ": a message box says so";
    ffi->dialogManager().dismissAll();
  }
  EXPECT_EQ(calls("session_set_size"), 0u);
}

TEST_F(SessionTest, PermissionsChangeOnlyTheKeysTheEventNames) {
  KeyboardEnabledState::init(registry, "123456789", true);
  start("123456789");
  push({{"name", "permission"}, {"keyboard", "false"}});
  push({{"name", "permission"}, {"clipboard", "true"}, {"audio", "yes"}});
  const auto& perms = ffi->ffiModel().cachedPeerData.permissions;
  EXPECT_EQ(perms, (std::map<std::string, bool>{{"audio", false}, {"clipboard", true}, {"keyboard", false}}));
  EXPECT_FALSE(ffi->ffiModel().keyboard());
  EXPECT_FALSE(KeyboardEnabledState::find(registry, "123456789")->get());
  EXPECT_TRUE(logged("updatePermission: {audio: false, clipboard: true, keyboard: false}"));
}

TEST_F(SessionTest, ConnectionReadySetsThePeersConnectionType) {
  ConnectionTypeState::init(registry, "123456789");
  start("123456789");
  auto state = ConnectionTypeState::find(registry, "123456789");
  EXPECT_FALSE(state->isValid());
  push({{"name", "connection_ready"}, {"secure", "true"}, {"direct", "false"}});
  EXPECT_EQ(state->secureType.get(), "secure");
  EXPECT_EQ(state->directType.get(), "_relay");
  EXPECT_EQ(state->streamType.get(), "");
  EXPECT_TRUE(state->isValid());
  EXPECT_EQ(ffi->ffiModel().cachedPeerData.secure, true);
  EXPECT_EQ(ffi->ffiModel().cachedPeerData.direct, false);
}

TEST_F(SessionTest, EventsWithoutAHandlerAndProductReportsAreKeptApart) {
  start("123456789");
  push({{"name", "no_such_event"}});
  EXPECT_TRUE(logged("Event is not handled in the fixed branch: no_such_event"));
  push({{"name", "selected_files"}});
  EXPECT_FALSE(logged("selected_files"));
  push({{"name", "velmora_drop"}, {"value", "not json"}});
  EXPECT_EQ(ffi->ffiModel().dropState.get(), (Json{{"phase", "error"}, {"detail", "文件拖放状态无效。"}}));
  push({{"name", "velmora_workspace"}, {"value", R"({"a":1})"}});
  push({{"name", "velmora_workspace"}, {"value", "[1]"}});
  EXPECT_EQ(ffi->ffiModel().workspaceState.get(), (Json{{"a", 1}}));
  push_text("not json at all");
  EXPECT_TRUE(logged("json.decode fail1(): "));
}

TEST_F(SessionTest, InputPasswordShowsThePasswordDialogWhoseAnswerGoesToTheCoreOnly) {
  start("123456789");
  push({{"name", "msgbox"}, {"type", "input-password"}, {"title", "Password Required"}, {"text", ""}, {"link", ""}});
  ASSERT_NE(top(), nullptr);
  const common::FieldNode* field = nullptr;
  common::visit_nodes(*top(), [&](const common::Node& node) {
    if (const auto* f = std::get_if<common::FieldNode>(&node.v); f && !field) field = f;
  });
  ASSERT_NE(field, nullptr) << "the dialog asks for the password";
  field->controller->setText("hunter2");
  const common::ButtonNode* ok = common::find_button(*top(), "OK");
  ASSERT_NE(ok, nullptr);
  auto press = ok->on_pressed;
  press();
  settle();
  const json logins = backdoor->calls_of("session_login");
  ASSERT_EQ(logins.size(), 1u);
  EXPECT_EQ(logins[0]["args"]["password"], "hunter2");
  for (const auto& line : log) EXPECT_EQ(line.find("hunter2"), std::string::npos) << line;
}

TEST_F(SessionTest, RetryMessagesReconnectAfterADelayThatDoublesUpToItsCap) {
  start("123456789");
  const json retry = {{"name", "msgbox"}, {"type", "error"}, {"title", "Connection Error"}, {"text", "Reset by peer"},
                      {"link", ""}, {"hasRetry", "true"}};
  std::vector<int> delays;
  for (int round = 0; round < 8; ++round) {
    const std::size_t before = calls("session_reconnect");
    push(retry);
    EXPECT_EQ(ffi->ffiModel().velmoraConnectionPhase(), "attention");
    int waited = 0;
    while (calls("session_reconnect") == before && waited < 60000) {
      drive(500);
      waited += 500;
    }
    delays.push_back(waited / 1000);
  }
  EXPECT_EQ(delays, (std::vector<int>{1, 2, 4, 8, 16, 30, 30, 30}));
  EXPECT_EQ(ffi->ffiModel().reconnectDelaySeconds, kMaxReconnectDelaySeconds);

  // A message without retry starts the series again.
  push({{"name", "msgbox"}, {"type", "info"}, {"title", "Note"}, {"text", "x"}, {"link", ""}});
  EXPECT_EQ(ffi->ffiModel().reconnectDelaySeconds, 1);
  EXPECT_FALSE(ffi->ffiModel().reconnectTimerPending());
}

TEST_F(SessionTest, TwoRestartMessagesReconnectOnceAndTheTimerReconnectsAgain) {
  start("123456789");
  const json restarting = {{"name", "msgbox"}, {"type", "restarting"}, {"title", "Restarting"}, {"text", "x"}, {"link", ""}};
  push(restarting);
  drive(1000);
  push(restarting);
  EXPECT_EQ(calls("session_reconnect"), 1u);
  EXPECT_TRUE(ffi->ffiModel().restartingTimerPending());
  drive(4100);
  EXPECT_EQ(calls("session_reconnect"), 2u) << "the 5 s timer reconnects";

  // "connection_ready" ends a restart before its timer.
  push(restarting);
  EXPECT_EQ(calls("session_reconnect"), 3u);
  push({{"name", "connection_ready"}, {"secure", "true"}, {"direct", "true"}});
  drive(6000);
  EXPECT_EQ(calls("session_reconnect"), 3u);

  // "restarting-show" reconnects at once.
  push({{"name", "msgbox"}, {"type", "restarting-show"}, {"title", "Restarting"}, {"text", "x"}, {"link", ""}});
  EXPECT_EQ(calls("session_reconnect"), 4u);
}

TEST_F(SessionTest, OfflineIsRetriedForThirtySecondsOnlyAfterPeerInformation) {
  start("123456789");
  const json offline = {{"name", "msgbox"}, {"type", "error"}, {"title", "Connection Error"},
                        {"text", "Remote desktop is offline"}, {"link", ""}};
  push(offline);
  EXPECT_FALSE(ffi->ffiModel().reconnectTimerPending()) << "before peer information: no retry";
  push(peer_info_event(kTwoDisplays));
  drive(100);
  push(offline);
  EXPECT_TRUE(ffi->ffiModel().reconnectTimerPending());
  drive(31000);
  push(offline);
  EXPECT_FALSE(ffi->ffiModel().reconnectTimerPending()) << "30 s after the first offline error";
}

TEST_F(SessionTest, TheCloseItemEndsTheLoopAndCloseEndsTheCoreSession) {
  start("123456789");
  push_text("close");
  EXPECT_TRUE(ffi->closed());
  EXPECT_TRUE(logged("Exit session event loop"));
  push({{"name", "permission"}, {"keyboard", "false"}});
  EXPECT_TRUE(ffi->ffiModel().cachedPeerData.permissions.empty()) << "items after close are dropped";

  auto closing = ffi->close();
  EXPECT_TRUE(settle_until_ready(*backdoor, scheduler, closing));
  EXPECT_EQ(calls("session_close"), 1u);
  EXPECT_TRUE(logged("model 123456789 closed"));
  EXPECT_TRUE(ffi->id().empty());
}

TEST_F(SessionTest, ANameCloseEventGoesToTheDispatcherAndCloseWithoutSessionKeepsTheCoreSession) {
  start("123456789");
  push({{"name", "close"}});
  EXPECT_FALSE(ffi->closed());
  EXPECT_TRUE(logged("Event is not handled in the fixed branch: close"));
  auto closing = ffi->close(false);
  EXPECT_TRUE(settle_until_ready(*backdoor, scheduler, closing));
  EXPECT_EQ(calls("session_close"), 0u);
  EXPECT_TRUE(ffi->closed());
}

TEST_F(SessionTest, TheFirstFrameClearsTheConnectingPhaseAndItsDialogs) {
  start("123456789");
  push(peer_info_event(kTwoDisplays));
  push({{"name", "msgbox"}, {"type", "success"}, {"title", "Successful"}, {"text", "Connected, waiting for image..."}, {"link", ""}});
  settle();
  auto shown = tags();
  EXPECT_NE(std::find(shown.begin(), shown.end(), sid() + "-waiting-for-image"), shown.end());
  std::vector<uint8_t> frame(4 * 4 * 4, 0x80);
  ASSERT_TRUE(backdoor->parlane_test_push_frame(sid().c_str(), 0, 4, 4, frame.data()));
  settle();
  EXPECT_TRUE(tags().empty());
  EXPECT_EQ(ffi->ffiModel().velmoraConnectionPhase(), "open");
  EXPECT_TRUE(backdoor->parlane_test_wait_frame_released(sid().c_str(), 0, 2000)) << "the frame slot is released";
}

}  // namespace
}  // namespace velmora::ui::models

namespace velmora::ui::models {
namespace {

class RecordingTerminal final : public TerminalSink {
 public:
  void handleEvent(const Json& event) override { events.push_back(event); }
  void openTerminal() override { ++opened; }
  void dispose() override { disposed = true; }
  std::vector<Json> events;
  int opened = 0;
  bool disposed = false;
};

TEST_F(SessionTest, TerminalAnswersReachTheTerminalOfTheirIdAndTerminalsEndWithTheSession) {
  ::setenv("SHELL", "/bin/sh", 1);
  start("123456789", {.isTerminal = true});
  auto first = std::make_shared<RecordingTerminal>();
  auto other = std::make_shared<RecordingTerminal>();
  ffi->registerTerminalModel(1, first);
  ffi->registerTerminalModel(2, other);
  EXPECT_TRUE(logged("[FFI] Registering terminal model for terminal 1"));
  // The peer information opens every registered terminal of the connection.
  push(peer_info_event(json::array()));
  drive(100);
  EXPECT_EQ(first->opened, 1);
  EXPECT_EQ(other->opened, 1);
  auto opened = impl->sessionOpenTerminal(ffi->sessionId(), 1, 24, 80);
  ASSERT_TRUE(settle_until_ready(*backdoor, scheduler, opened));
  auto typed = impl->sessionSendTerminalInput(ffi->sessionId(), 1, "exit 0\n");
  ASSERT_TRUE(settle_until_ready(*backdoor, scheduler, typed));
  // The shell is a real process: give it real time to end.
  for (int i = 0; i < 500 && (first->events.empty() || first->events.back()["type"] != "closed"); ++i) {
    settle();
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ASSERT_FALSE(first->events.empty());
  EXPECT_EQ(first->events.front()["type"], "opened");
  EXPECT_EQ(first->events.back()["type"], "closed");
  EXPECT_TRUE(other->events.empty()) << "an answer goes to its own terminal only";
  auto closing = ffi->close();
  ASSERT_TRUE(settle_until_ready(*backdoor, scheduler, closing));
  EXPECT_TRUE(first->disposed && other->disposed);
}

}  // namespace
}  // namespace velmora::ui::models
