// A session object and its dispatcher against the stand-in core: what start and close tell the core, the events
// the remote side sends (scripted through the backdoor) and the state, dialogs and reconnects they lead to. Time
// rules run on the manual clock.

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <thread>

#include "session_test_support.hpp"
#include "velmora/ui/models/image_model.hpp"
#include "velmora/ui/models/same_tab_display.hpp"
#include "velmora/ui/models/shared_states.hpp"

namespace velmora::ui::models {
namespace {

using nlohmann::json;
using testing::peer_info_event;

// Tests that drive one session object the way a live connection does. start() makes the core
// calls, push() and push_text() feed events into the session's stream, and settle() or drive()
// runs the queued work and the manual clock. The expectations then read the model, the dialog
// tags, the log lines, the peer's registry states and the calls the core received. That call log
// keeps growing during a test, so counts are compared with one taken just before, or the log is
// cleared first. The last tests use the window state and the per-peer states, most of them without
// a session.
class SessionTest : public testing::SessionFixture {
 protected:
  // Looks for a part of a tag because a dialog's tag starts with the session id, as in sid() +
  // "-waiting-for-image", and that prefix differs between sessions. The tags are held in a local
  // so that begin and end belong to the same vector.
  bool shows_tag_with(const std::string& part) const {
    const std::vector<std::string> shown = tags();
    return std::any_of(shown.begin(), shown.end(), [&](const std::string& t) { return t.find(part) != std::string::npos; });
  }
};

using testing::kTwoDisplays;

// Pins the names and the order of the arguments as well as their values. Options the caller left
// unset are still sent, so the list has twelve entries although just the password and the relay
// flag were chosen.
TEST_F(SessionTest, StartAddsTheSessionWithItsTwelveValuesAndStartsTheStream) {
  StartOptions options;
  options.password = "secret";
  options.forceRelay = true;
  start("123456789", options);
  // The call log read in its own order: the arguments in the order the core received them.
  char* raw = backdoor->parlane_test_call_log();
  // The expected key list further down is not alphabetical, so the comparison holds only with a
  // Json type that keeps insertion order. A plain nlohmann::json object sorts its keys, which
  // would lose the order this test is about.
  const Json log_in_order = Json::parse(raw);
  // The text was allocated by the core, so it goes back through the core's own free function.
  // Parsing has already copied its content into log_in_order, which does not refer to the buffer
  // any more.
  backdoor->parlane_test_free(raw);
  Json added = Json::array();
  for (const auto& entry : log_in_order) {
    if (entry["fn"] == "session_add_sync") added.push_back(entry);
  }
  // Fatal on purpose, because the next lines index added[0]. It also shows that one start adds the
  // session once.
  ASSERT_EQ(added.size(), 1u);
  std::vector<std::string> keys;
  for (const auto& [key, value] : added[0]["args"].items()) keys.push_back(key);
  EXPECT_EQ(keys, (std::vector<std::string>{"sessionId", "id", "isFileTransfer", "isViewCamera", "isPortForward", "isRdp",
                                            "isTerminal", "switchUuid", "forceRelay", "password", "isSharedPassword",
                                            "connToken"}));
  EXPECT_EQ(added[0]["args"]["forceRelay"], true);
  // No switchUuid was given in the options; the core still receives the argument, as an empty
  // string.
  EXPECT_EQ(added[0]["args"]["switchUuid"], "");
  EXPECT_EQ(calls("session_start"), 1u);
  EXPECT_EQ(ffi->id(), "123456789");
  EXPECT_EQ(ffi->connType(), ConnType::defaultConn);
  // The phase stays "connecting" until a picture arrives; the first frame test sees it change to
  // "open".
  EXPECT_EQ(ffi->ffiModel().velmoraConnectionPhase(), "connecting");
}

// The first three rows each set two neighbouring flags, so each one pins a step of the precedence:
// file transfer before camera, camera before port forward, port forward before RDP. RDP alone has
// no type of its own and gives the default connection, as no flag at all does.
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

// A tab window id together with a display means that the tab takes over a session which already
// runs. That needs the list of displays too; without it the start stops before any core call and
// leaves a log line as its trace.
TEST_F(SessionTest, AMovedTabWithoutItsDisplayListStartsNoStream) {
  make_session();
  // Sets display but leaves displays unset, which is the combination that is refused.
  ffi->start("123456789", {.tabWindowId = 2, .display = 1});
  settle();
  EXPECT_EQ(calls("session_add_sync"), 0u);
  EXPECT_EQ(calls("session_start"), 0u);
  EXPECT_TRUE(logged("Unreachable, failed to add existed session to 123456789, the displays is null while display is 1"));

  // Without a display nothing is added and the plain stream starts.
  ffi.reset();
  // A fresh object for the second half. The first half made no core call, so the counts below
  // belong to this start alone.
  make_session();
  ffi->start("123456789", {.tabWindowId = 2});
  settle();
  EXPECT_EQ(calls("session_add_sync"), 0u);
  EXPECT_EQ(calls("session_start"), 1u);
}

// Here the display list is present, so the start gets as far as asking the core. The refusal must
// then stop everything that would follow: no stream, no change of the current display and no id on
// the session object.
TEST_F(SessionTest, AMovedDisplayTheCoreCannotTakeOverStartsNoStream) {
  // The core holds no session under this id: its answer names the failure, and no stream is started.
  make_session();
  ffi->start("123456789", {.tabWindowId = 2, .display = 1, .displays = std::vector<int>{0, 1}});
  settle();
  // Fatal because the call's arguments are read by index next. Both displays of the list are
  // passed on, not just the one to be shown.
  ASSERT_EQ(calls("session_add_existed_sync"), 1u);
  const Json args = backdoor->calls_of("session_add_existed_sync")[0]["args"];
  EXPECT_EQ(args["id"], "123456789");
  EXPECT_EQ(args["displays"], Json::array({0, 1}));
  EXPECT_TRUE(logged("Unreachable, failed to add existed session to 123456789, no session " + sid() + " to take over"));
  EXPECT_EQ(calls("session_start_with_displays"), 0u);
  EXPECT_EQ(calls("session_start"), 0u);
  EXPECT_NE(ffi->ffiModel().pi.currentDisplay, 1) << "the display is not taken over";
  // The id stays empty after the failed takeover, so the object does not pass for a session of
  // this peer.
  EXPECT_TRUE(ffi->id().empty());
}

// Follows one peer information event to its four destinations: the model's peer info, the shared
// current display state, the core's size call and the cache kept for a later replay.
TEST_F(SessionTest, PeerInfoFillsThePeerAndTellsTheCoreTheDisplaySize) {
  // The state has to be registered before the event, since looking it up gives null otherwise. It
  // starts at 0 while the event names display 1, so the 1 found below must have been written by
  // the event.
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
  // The size is that of the current display, index 1 of the list, which measures 1280 x 1024.
  // Display 0 is 1920 wide, so sending the wrong entry would show here.
  EXPECT_EQ(sizes[0]["args"]["width"], 1280);
  EXPECT_EQ(sizes[0]["args"]["height"], 1024);
  EXPECT_FALSE(ffi->ffiModel().cachedPeerData.peerInfo.contains("resolutions")) << "the cache keeps no resolutions";
}

// Walks through three switches on one session: all displays with recording, display 1 without
// recording, and display 2 with recording. Each step relies on the state the one before left
// behind, so their order matters.
TEST_F(SessionTest, ADisplayOpenedInTheSameTabReachesTheCoreTheStateAndThePeersSavedScreen) {
  const json three = json::array({{{"x", 0}, {"y", 0}, {"width", 1920}, {"height", 1080}},
                                  {{"x", 1920}, {"y", 0}, {"width", 1280}, {"height", 1024}},
                                  {{"x", 3200}, {"y", 0}, {"width", 800}, {"height", 600}}});
  CurrentDisplayState::init(registry, "123456789", 0);
  start("123456789");
  push(peer_info_event(three, 0));
  FfiModel& model = ffi->ffiModel();
  // Remembering the last screen is switched on and a restore of display 2 is left waiting. A
  // switch the user records must cancel that restore, or it could later replace the user's choice.
  model.restoreSavedDisplay = true;
  model.pendingRestoreDisplay = 2;
  // Asks the core for the displays it shows now instead of searching the call log, so the check
  // holds whatever calls led there.
  const auto shown = [&] { return backdoor->take_json(backdoor->parlane_test_session_state(sid().c_str()))["shown_displays"]; };
  const auto saved = [&] {
    auto value = impl->mainGetPeerUiOptionSync("123456789", "velmora-last-screen");
    return value ? *value : std::string("<none>");
  };

  // All displays: the core shows every index, the choice is recorded and the pending restore is dropped.
  int heard = 0;
  auto subscription = model.listen([&] { ++heard; });
  // Index -1 stands for all displays together. The core cannot show an index -1, so it is given
  // the full list 0, 1, 2, while the model and the shared state keep -1.
  openMonitorInTheSameTab(-1, *ffi, model.pi);
  settle();
  EXPECT_EQ(shown(), json::array({0, 1, 2}));
  EXPECT_EQ(model.pi.currentDisplay, -1);
  EXPECT_EQ(model.selectedDisplay, -1);
  EXPECT_FALSE(model.pendingRestoreDisplay.has_value());
  EXPECT_EQ(CurrentDisplayState::find(registry, "123456789")->get(), -1);
  EXPECT_EQ(saved(), encodeVelmoraDisplay(-1, model.pi.displays));
  EXPECT_GT(heard, 0) << "the session's screens hear of the switch";

  // One display without recording it: the core and the state follow, the user's choice and saved screen stay;
  // the picture of all displays goes.
  auto picture = decodePixels(std::vector<uint8_t>(16, 0), 2, 2, PixelFormat::bgra8888);
  ASSERT_TRUE(picture);
  auto installing = ffi->imageModel().update(std::move(picture).value());
  settle();
  ASSERT_NE(ffi->imageModel().image(), nullptr);
  // Set again because the recorded switch above cleared it. It must survive the next switch, which
  // does not record.
  model.pendingRestoreDisplay = 0;
  openMonitorInTheSameTab(1, *ffi, model.pi, /*recordSelection=*/false, /*updateCursorPos=*/false);
  // Read before settle(), so the old picture has to go within the call itself and not in queued
  // work. Otherwise the picture of all displays could still be drawn for the single one.
  EXPECT_EQ(ffi->imageModel().image(), nullptr);
  settle();
  EXPECT_EQ(shown(), json::array({1}));
  EXPECT_EQ(model.pi.currentDisplay, 1);
  // The shown display and the user's choice are separate values: currentDisplay is now 1, while
  // selectedDisplay keeps the recorded -1.
  EXPECT_EQ(model.selectedDisplay, -1);
  EXPECT_EQ(model.pendingRestoreDisplay, 0);
  EXPECT_EQ(saved(), encodeVelmoraDisplay(-1, model.pi.displays));
  const json sizes = backdoor->calls_of("session_set_size");
  ASSERT_FALSE(sizes.empty());
  // Takes the last call, because the peer information and the earlier switch may have sent sizes
  // of their own.
  EXPECT_EQ(sizes.back()["args"]["display"], 1);
  EXPECT_EQ(sizes.back()["args"]["width"], 1280) << "the core is told the size of the display now shown";

  // A recorded single display replaces the saved screen.
  openMonitorInTheSameTab(2, *ffi, model.pi);
  settle();
  EXPECT_EQ(shown(), json::array({2}));
  EXPECT_EQ(model.selectedDisplay, 2);
  EXPECT_EQ(saved(), encodeVelmoraDisplay(2, model.pi.displays));
}

// Each event is the valid one with a single part spoiled: text that is no JSON, a width given as a
// word, an index given as a word, and features holding a list. The decoding must be complete
// before anything is stored, so that a late error leaves no half-filled peer.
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
    // Cleared for each case, since an earlier case logs the same prefix and would satisfy the
    // check.
    log.clear();
    push(c.event);
    drive(100);
    const PeerInfo& pi = ffi->ffiModel().pi;
    EXPECT_TRUE(pi.version.empty()) << c.what << ": nothing of the event is applied";
    EXPECT_TRUE(pi.displays.empty()) << c.what;
    EXPECT_FALSE(pi.infoReceived) << c.what;
    // The cache must stay empty as well, or a tab that moves to another window would replay the
    // refused event.
    EXPECT_TRUE(ffi->ffiModel().cachedPeerData.peerInfo.empty()) << c.what;
    EXPECT_TRUE(logged("Refused the peer information of 123456789: ")) << c.what;
    ASSERT_NE(top(), nullptr) << c.what << ": a message box says so";
    // Closes this case's message box, so that the next case finds top() set only by its own.
    ffi->dialogManager().dismissAll();
  }
  EXPECT_EQ(calls("session_set_size"), 0u);
}

// The first event names the keyboard alone and the second names two other keys. The keyboard entry
// must come through the second event unchanged, which shows that an update merges into the map and
// does not replace it.
TEST_F(SessionTest, PermissionsChangeOnlyTheKeysTheEventNames) {
  // Registered as true, so the false read at the end can only come from the event.
  KeyboardEnabledState::init(registry, "123456789", true);
  start("123456789");
  push({{"name", "permission"}, {"keyboard", "false"}});
  push({{"name", "permission"}, {"clipboard", "true"}, {"audio", "yes"}});
  const auto& perms = ffi->ffiModel().cachedPeerData.permissions;
  // Just the text "true" grants a permission: "yes" for audio is stored as false and not left out.
  // The map orders its keys, which also gives the logged line its fixed order.
  EXPECT_EQ(perms, (std::map<std::string, bool>{{"audio", false}, {"clipboard", true}, {"keyboard", false}}));
  EXPECT_FALSE(ffi->ffiModel().keyboard());
  EXPECT_FALSE(KeyboardEnabledState::find(registry, "123456789")->get());
  EXPECT_TRUE(logged("updatePermission: {audio: false, clipboard: true, keyboard: false}"));
}

// The event carries its flags as text. Here secure "true" gives "secure" and direct "false" gives
// "_relay"; the underscore is part of the stored value. The stream type is absent from the event
// and stays empty, and the state still counts as valid.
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

// Three outcomes for events that change no connection state: an unknown name is logged,
// "selected_files" is accepted silently, and the two product reports each update a state of their
// own.
TEST_F(SessionTest, EventsWithoutAHandlerAndProductReportsAreKeptApart) {
  start("123456789");
  push({{"name", "no_such_event"}});
  EXPECT_TRUE(logged("Event is not handled in the fixed branch: no_such_event"));
  push({{"name", "selected_files"}});
  EXPECT_FALSE(logged("selected_files"));
  // The value is itself a JSON text inside the event, so it is decoded a second time. When that
  // fails for a drop, the state becomes an error report, so that the user interface has something
  // to show.
  push({{"name", "velmora_drop"}, {"value", "not json"}});
  EXPECT_EQ(ffi->ffiModel().dropState.get(), (Json{{"phase", "error"}, {"detail", "文件拖放状态无效。"}}));
  push({{"name", "velmora_workspace"}, {"value", R"({"a":1})"}});
  // A list is valid JSON but not an object, so this second report is dropped and the state keeps
  // the {"a":1} of the first.
  push({{"name", "velmora_workspace"}, {"value", "[1]"}});
  EXPECT_EQ(ffi->ffiModel().workspaceState.get(), (Json{{"a", 1}}));
  push_text("not json at all");
  EXPECT_TRUE(logged("json.decode fail1(): "));
}

// Event texts that are no JSON object, as a peer cut off, garbled or lying might leave them: each is logged with
// the text itself and dropped, and the stream goes on (the next event applies, the session stays open).
TEST_F(SessionTest, EventTextsThatAreNoJsonObjectAreLoggedAndTheStreamGoesOn) {
  // The list mixes texts that do not parse with texts that parse to something else, such as the
  // number 42, a list, or the string "close" in quotes. The unquoted " close" has a leading space
  // and so is not the item that ends the stream. The bytes ff fe are not valid UTF-8, which the
  // JSON parser refuses.
  const std::vector<std::string> texts = {
      "not json at all",
      R"({"name": "permission", "keyboard": "fal)",
      R"([{"name": "permission"}])",
      "42",
      R"("close")",
      " close",
      "{\"name\": \"permission\", \"keyboard\": \"\xff\xfe\"}",
      R"({"name": "permission"} trailing)",
  };
  start("123456789");
  for (const std::string& text : texts) {
    log.clear();
    push_text(text);
    // The rejected text must stand unchanged at the end of the line, including the one with
    // invalid bytes, so that the log shows what really arrived.
    const bool named = std::any_of(log.begin(), log.end(), [&](const std::string& line) {
      return line.starts_with("json.decode fail1(): ") && line.ends_with(", " + text);
    });
    EXPECT_TRUE(named) << text;
    EXPECT_FALSE(ffi->closed()) << text;
    // The count comes first because at() throws for a missing key, and in the first round no
    // permission is known. The event that follows sends the opposite of the present value, so a
    // value left over from the previous round cannot pass for a working stream.
    const bool before = ffi->ffiModel().cachedPeerData.permissions.count("clipboard") != 0 &&
                        ffi->ffiModel().cachedPeerData.permissions.at("clipboard");
    push({{"name", "permission"}, {"clipboard", before ? "false" : "true"}});
    EXPECT_EQ(ffi->ffiModel().cachedPeerData.permissions.at("clipboard"), !before) << "after " << text;
  }
}

// Follows the typed password from the dialog's field to the core's login call, then looks for it
// in the places where it must not appear: the log and the files below the test's home folder.
TEST_F(SessionTest, InputPasswordShowsThePasswordDialogWhoseAnswerGoesToTheCoreOnly) {
  start("123456789");
  push({{"name", "msgbox"}, {"type", "input-password"}, {"title", "Password Required"}, {"text", ""}, {"link", ""}});
  ASSERT_NE(top(), nullptr);
  const common::FieldNode* field = nullptr;
  // Visits the whole dialog tree and keeps the first input field it meets; the check on field
  // stops later ones from replacing it.
  common::visit_nodes(*top(), [&](const common::Node& node) {
    if (const auto* f = std::get_if<common::FieldNode>(&node.v); f && !field) field = f;
  });
  ASSERT_NE(field, nullptr) << "the dialog asks for the password";
  field->controller->setText("hunter2");
  const common::ButtonNode* ok = common::find_button(*top(), "OK");
  ASSERT_NE(ok, nullptr);
  // The callback is copied out of the button before it runs. Pressing OK may dismiss the dialog
  // that owns the button, and the function object would then be destroyed while it is still
  // executing.
  auto press = ok->on_pressed;
  press();
  settle();
  const json logins = backdoor->calls_of("session_login");
  ASSERT_EQ(logins.size(), 1u);
  EXPECT_EQ(logins[0]["args"]["password"], "hunter2");
  for (const auto& line : log) EXPECT_EQ(line.find("hunter2"), std::string::npos) << line;
  // Not remembered: no file of the configuration holds it either.
  EXPECT_EQ(logins[0]["args"]["remember"], false);
  for (const auto& entry : std::filesystem::recursive_directory_iterator(home.path())) {
    if (!entry.is_regular_file()) continue;
    // Opened in binary mode so that the bytes are compared as stored, whatever the file's format.
    // Directories and other special entries are passed over above.
    std::ifstream in(entry.path(), std::ios::binary);
    const std::string content((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_EQ(content.find("hunter2"), std::string::npos) << entry.path();
  }
}

// The retry delay lives in the model and doubles with each message that allows a retry. It is
// measured here from outside, by moving the clock until the core sees another reconnect.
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
    // Moves in half seconds until the reconnect count grows. The limit of 60 s ends the loop when
    // no reconnect comes; the round would then record 60 and fail the comparison instead of
    // hanging the test.
    while (calls("session_reconnect") == before && waited < 60000) {
      drive(500);
      waited += 500;
    }
    delays.push_back(waited / 1000);
  }
  // Starting from 1 s, doubling gives 2, 4, 8 and 16. The next step would be 32, which the cap
  // cuts to 30, and it stays there.
  EXPECT_EQ(delays, (std::vector<int>{1, 2, 4, 8, 16, 30, 30, 30}));
  EXPECT_EQ(ffi->ffiModel().reconnectDelaySeconds, kMaxReconnectDelaySeconds);

  // A message without retry starts the series again.
  push({{"name", "msgbox"}, {"type", "info"}, {"title", "Note"}, {"text", "x"}, {"link", ""}});
  // The delay returns to 1 s, so a later failure starts with a short wait again. The message
  // itself arms no timer.
  EXPECT_EQ(ffi->ffiModel().reconnectDelaySeconds, 1);
  EXPECT_FALSE(ffi->ffiModel().reconnectTimerPending());
}

// Two paths lead to a reconnect here, the button and the armed timer. Using the first must disarm
// the second, or the new connection would be torn down by another reconnect shortly after.
TEST_F(SessionTest, ReconnectingBeforeTheRetryDelayReconnectsOnce) {
  start("123456789");
  push({{"name", "msgbox"}, {"type", "error"}, {"title", "Connection Error"}, {"text", "Reset by peer"},
        {"link", ""}, {"hasRetry", "true"}});
  ASSERT_TRUE(ffi->ffiModel().reconnectTimerPending());
  const std::size_t before = calls("session_reconnect");
  // What the message box's Reconnect button does before its count-down ends.
  ffi->ffiModel().reconnect(ffi->sessionId().text(), false);
  settle();
  EXPECT_EQ(calls("session_reconnect"), before + 1);
  EXPECT_FALSE(ffi->ffiModel().reconnectTimerPending());
  // Three seconds is well past the first retry delay of 1 s, so a timer that was still armed would
  // have fired within it.
  drive(3000);
  EXPECT_EQ(calls("session_reconnect"), before + 1) << "the armed retry does not reconnect a second time";
}

// Sets up the conditions for the closing note, then answers two dialogs in turn: the error's
// message box, and the note dialog that replaces it. The tab may close only after the second
// answer.
TEST_F(SessionTest, OkOnARetryMessageAsksForTheConnectionNoteThenClosesTheTabWithoutReconnecting) {
  // A note about the connection is wanted: the audit server knows it, and no note was sent yet.
  backdoor->script("session_get_audit_server_sync", {{"result", "http://audit.test/api/audit/conn"}});
  backdoor->script("session_get_audit_guid", {{"result", "guid-7"}});
  // The user's own setting is needed as well as the server address and the id scripted above. The
  // change is awaited so that it is in place before the session starts.
  auto allowed = impl->mainSetLocalOption("allow-ask-for-note", "Y");
  ASSERT_TRUE(await(allowed));
  start("123456789");
  push({{"name", "msgbox"}, {"type", "error"}, {"title", "Connection Error"}, {"text", "Reset by peer"},
        {"link", ""}, {"hasRetry", "true"}});
  ASSERT_TRUE(ffi->ffiModel().reconnectTimerPending());
  // Recognises the note dialog by its input field, which the error's message box does not have.
  // The check just below confirms that difference before OK is pressed.
  const auto note_field = [&] {
    const common::CustomAlertDialog* dialog = top();
    return dialog != nullptr && !testing::find_all<common::FieldNode>(*dialog).empty();
  };
  EXPECT_FALSE(note_field()) << "the message box comes first";
  ASSERT_NE(top(), nullptr);
  const common::ButtonNode* ok = common::find_button(*top(), "OK");
  ASSERT_NE(ok, nullptr);
  auto press = ok->on_pressed;
  press();
  settle();
  EXPECT_TRUE(note_field()) << "OK asks for the note about the connection that ended";
  EXPECT_TRUE(closed_tabs.empty()) << "the tab stays until the note dialog is answered";
  // OK means that the user has finished with the connection, so the retry is cancelled as soon as
  // the note is asked for and not when it is answered.
  EXPECT_FALSE(ffi->ffiModel().reconnectTimerPending());
  const std::size_t reconnects = calls("session_reconnect");
  drive(3000);
  EXPECT_EQ(calls("session_reconnect"), reconnects) << "a connection the user ended is not reconnected";

  // Copied before the call, for the same reason as the button's callback: cancelling can remove
  // the dialog that holds it.
  auto cancel = top()->onCancel;
  ASSERT_TRUE(static_cast<bool>(cancel));
  cancel();
  settle();
  EXPECT_EQ(closed_tabs.size(), 1u) << "then the tab closes";
}

// A connection error without retry, or a relay hint, while a reconnect is still armed (by a message with retry, or
// by a restart message's 5 s timer), with notes at the end of a connection allowed: the note is asked for and
// nothing reconnects behind it. Before, the armed reconnect fired under the note dialog, dismissed it with the
// user's note and sent session_reconnect (and the error's tab closed).
TEST_F(SessionTest, AnErrorWithoutRetryEndsTheRetrySeriesBeforeItsConnectionNote) {
  // The two error messages differ in the hasRetry flag, apart from their wording. With the flag a
  // timer is armed; without it the series ends.
  const json retry = {{"name", "msgbox"}, {"type", "error"}, {"title", "Connection Error"}, {"text", "Reset by peer"},
                      {"link", ""}, {"hasRetry", "true"}};
  const json restart = {{"name", "msgbox"}, {"type", "restarting"}, {"title", "Restarting"}, {"text", "x"}, {"link", ""}};
  const json error = {{"name", "msgbox"}, {"type", "error"}, {"title", "Connection Error"}, {"text", "Refused"},
                      {"link", ""}};
  const json relay = {{"name", "msgbox"}, {"type", "relay-hint"}, {"title", "Connection Error"}, {"text", "Failed"},
                      {"link", ""}};
  struct Case {
    const char* what;
    json arming;
    json ending;
    bool closesOnCancel;  // the error's note closes the tab whatever it answers; the relay hint's cancel keeps it
  };
  // Crosses the two ways of arming a reconnect with the two messages that end it, because the
  // retry and the restart each have their own timer and both must be stopped.
  const std::vector<Case> cases = {
      {"an error after a message with retry", retry, error, true},
      {"an error during a restart", restart, error, true},
      {"a relay hint after a message with retry", retry, relay, false},
      {"a relay hint during a restart", restart, relay, false},
  };
  backdoor->script("session_get_audit_server_sync", {{"result", "http://audit.test/api/audit/conn"}});
  backdoor->script("session_get_audit_guid", {{"result", "guid-7"}});
  auto allowed = impl->mainSetLocalOption("allow-ask-for-note", "Y");
  ASSERT_TRUE(await(allowed));
  for (const Case& c : cases) {
    closed_tabs.clear();
    start("123456789");
    push(peer_info_event(kTwoDisplays));
    drive(100);
    push(c.arming);
    FfiModel& model = ffi->ffiModel();
    // A message with retry arms one timer and a restart message the other. Either will do here,
    // but without one of them the case would pass for no reason.
    ASSERT_TRUE(model.reconnectTimerPending() || model.restartingTimerPending()) << c.what;
    // Taken after the arming message, because a restart message sends a reconnect at once, which
    // must not count against this case.
    const std::size_t reconnects = calls("session_reconnect");

    push(c.ending);
    const auto note_field = [&] {
      const common::CustomAlertDialog* dialog = top();
      return dialog != nullptr && !testing::find_all<common::FieldNode>(*dialog).empty();
    };
    ASSERT_TRUE(note_field()) << c.what << ": the note about the ended connection is asked for";
    EXPECT_FALSE(model.reconnectTimerPending()) << c.what;
    EXPECT_FALSE(model.restartingTimerPending()) << c.what;
    if (c.closesOnCancel) {
      EXPECT_EQ(model.reconnectDelaySeconds, 1) << c.what;
    }
    // Six seconds covers both the restart's 5 s and the retry's first delay of 1 s.
    drive(6000);
    EXPECT_EQ(calls("session_reconnect"), reconnects) << c.what << ": nothing reconnects behind the note";
    EXPECT_TRUE(note_field()) << c.what << ": the note dialog stays until the user answers it";
    EXPECT_TRUE(closed_tabs.empty()) << c.what;

    auto cancel = top()->onCancel;
    ASSERT_TRUE(static_cast<bool>(cancel)) << c.what;
    cancel();
    settle();
    EXPECT_EQ(closed_tabs.size(), c.closesOnCancel ? 1u : 0u) << c.what << ": the tab after the note's answer";
    ffi->dialogManager().dismissAll();
    // Ends this case's session object and lets its remaining work run out before the next case
    // starts one for the same peer.
    ffi.reset();
    settle();
  }
}

// OK on a message with retry that came during a restart: the restart's 5 s reconnect does not fire under the note
// dialog either (it dismissed the dialog with the note, reconnected and closed the tab).
TEST_F(SessionTest, OkOnARetryMessageDuringARestartAsksForTheNoteWithoutTheRestartsReconnect) {
  backdoor->script("session_get_audit_server_sync", {{"result", "http://audit.test/api/audit/conn"}});
  backdoor->script("session_get_audit_guid", {{"result", "guid-7"}});
  auto allowed = impl->mainSetLocalOption("allow-ask-for-note", "Y");
  ASSERT_TRUE(await(allowed));
  start("123456789");
  push(peer_info_event(kTwoDisplays));
  drive(100);
  // Arms the restart timer first. The error that follows arms its own retry, so OK has two
  // possible reconnects to stop.
  push({{"name", "msgbox"}, {"type", "restarting"}, {"title", "Restarting"}, {"text", "x"}, {"link", ""}});
  ASSERT_TRUE(ffi->ffiModel().restartingTimerPending());
  push({{"name", "msgbox"}, {"type", "error"}, {"title", "Connection Error"}, {"text", "Reset by peer"},
        {"link", ""}, {"hasRetry", "true"}});
  ASSERT_NE(top(), nullptr);
  const common::ButtonNode* ok = common::find_button(*top(), "OK");
  ASSERT_NE(ok, nullptr);
  auto press = ok->on_pressed;
  press();
  settle();
  const auto note_field = [&] {
    const common::CustomAlertDialog* dialog = top();
    return dialog != nullptr && !testing::find_all<common::FieldNode>(*dialog).empty();
  };
  ASSERT_TRUE(note_field());
  EXPECT_FALSE(ffi->ffiModel().restartingTimerPending());
  // Counted only now, since the restart message has already sent its immediate reconnect.
  const std::size_t reconnects = calls("session_reconnect");
  // Longer than the restart's 5 s, measured from here, so a timer that was merely delayed would
  // also show.
  drive(6000);
  EXPECT_EQ(calls("session_reconnect"), reconnects) << "a connection the user ended is not reconnected";
  EXPECT_TRUE(note_field()) << "the note dialog stays until the user answers it";
  EXPECT_TRUE(closed_tabs.empty());
}

// A restart message reconnects at once and sets a 5 s timer for a second attempt. Another such
// message while that timer runs adds no reconnect, which keeps a remote side that repeats itself
// from causing a burst.
TEST_F(SessionTest, TwoRestartMessagesReconnectOnceAndTheTimerReconnectsAgain) {
  start("123456789");
  const json restarting = {{"name", "msgbox"}, {"type", "restarting"}, {"title", "Restarting"}, {"text", "x"}, {"link", ""}};
  push(restarting);
  drive(1000);
  push(restarting);
  EXPECT_EQ(calls("session_reconnect"), 1u);
  EXPECT_TRUE(ffi->ffiModel().restartingTimerPending());
  // The timer counts from the first message: 1000 + 4100 ms makes 5100 ms, just past its 5 s. Had
  // the second message set it anew, only 4100 ms would have passed and no second reconnect would
  // be seen.
  drive(4100);
  EXPECT_EQ(calls("session_reconnect"), 2u) << "the 5 s timer reconnects";

  // "connection_ready" ends a restart before its timer.
  push(restarting);
  // The timer has fired by now, so this message counts as a new restart and reconnects immediately
  // again.
  EXPECT_EQ(calls("session_reconnect"), 3u);
  push({{"name", "connection_ready"}, {"secure", "true"}, {"direct", "true"}});
  // A ready connection must have cancelled the timer. Six seconds would have let it fire and break
  // a connection that already works.
  drive(6000);
  EXPECT_EQ(calls("session_reconnect"), 3u);

  // "restarting-show" reconnects at once.
  push({{"name", "msgbox"}, {"type", "restarting-show"}, {"title", "Restarting"}, {"text", "x"}, {"link", ""}});
  EXPECT_EQ(calls("session_reconnect"), 4u);
}

// The offline message carries no retry flag, so the model decides by itself. It retries for a peer
// that has already answered in this session, and gives up once the 30 s are over. A peer that
// never answered is reported offline at once.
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
  // The retry armed above runs during this time. The check after the next message is therefore
  // about whether a new one is armed, not about the old one still waiting.
  drive(31000);
  push(offline);
  EXPECT_FALSE(ffi->ffiModel().reconnectTimerPending()) << "30 s after the first offline error";
}

// The bare text "close" is a stream item and not an event. It stops the session from reading but
// leaves the core's session alone; that one ends with close(), which must still do its work on an
// already closed stream.
TEST_F(SessionTest, TheCloseItemEndsTheLoopAndCloseEndsTheCoreSession) {
  start("123456789");
  push_text("close");
  EXPECT_TRUE(ffi->closed());
  EXPECT_TRUE(logged("Exit session event loop"));
  push({{"name", "permission"}, {"keyboard", "false"}});
  EXPECT_TRUE(ffi->ffiModel().cachedPeerData.permissions.empty()) << "items after close are dropped";

  auto closing = ffi->close();
  // close() is an asynchronous task, so the scheduler is run until it has finished. The core call
  // and the cleared id are there only after that.
  EXPECT_TRUE(settle_until_ready(*backdoor, scheduler, closing));
  EXPECT_EQ(calls("session_close"), 1u);
  EXPECT_TRUE(logged("model 123456789 closed"));
  EXPECT_TRUE(ffi->id().empty());
}

// An event whose name is "close" is ordinary JSON and passes through the dispatcher, where no
// handler knows it. This keeps it apart from the bare text that ends the stream.
TEST_F(SessionTest, ANameCloseEventGoesToTheDispatcherAndCloseWithoutSessionKeepsTheCoreSession) {
  start("123456789");
  push({{"name", "close"}});
  EXPECT_FALSE(ffi->closed());
  EXPECT_TRUE(logged("Event is not handled in the fixed branch: close"));
  // False means that the core session is left running, as needed when a tab moves to another
  // window. The object itself is closed all the same.
  auto closing = ffi->close(false);
  EXPECT_TRUE(settle_until_ready(*backdoor, scheduler, closing));
  EXPECT_EQ(calls("session_close"), 0u);
  EXPECT_TRUE(ffi->closed());
}

// Until a picture comes the user sees the waiting dialog. The first frame has to remove that
// dialog, move the phase to "open" and give the frame's slot back to the core.
TEST_F(SessionTest, TheFirstFrameClearsTheConnectingPhaseAndItsDialogs) {
  start("123456789");
  push(peer_info_event(kTwoDisplays));
  push({{"name", "msgbox"}, {"type", "success"}, {"title", "Successful"}, {"text", "Connected, waiting for image..."}, {"link", ""}});
  settle();
  auto shown = tags();
  EXPECT_NE(std::find(shown.begin(), shown.end(), sid() + "-waiting-for-image"), shown.end());
  // A frame of 4 x 4 pixels with 4 bytes each, 64 bytes in all.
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

// Records what the session passes to a terminal, without opening one itself. The test holds its
// own shared pointer, so the fields can still be read after the session has closed and dropped its
// terminals.
class RecordingTerminal final : public TerminalSink {
 public:
  void handleEvent(const Json& event) override { events.push_back(event); }
  void openTerminal() override { ++opened; }
  void dispose() override { disposed = true; }
  std::vector<Json> events;
  int opened = 0;
  bool disposed = false;
};

// A tab moving to another window closes its session object without ending the core session; a frame the core
// announced to it meanwhile is not read, but its slot is released. Before, it stayed taken: the core delivered no
// further frame, and the tab that took the session over in the other window waited for its first image for ever.
TEST_F(SessionTest, AFrameAnnouncedToAClosedSessionIsReleasedAndTheTabThatTookItOverGetsTheNext) {
  struct Case {
    const char* what;
    bool byCloseItem;
  };
  // The order matters: the loop's takeover part belongs to the first case, whose core session
  // stays open for another window. The second case leaves the loop before it.
  const Case cases[] = {{"closed for a move to another window", false}, {"closed by the stream's close item", true}};
  for (const Case& c : cases) {
    start("123456789");
    push(peer_info_event(kTwoDisplays));
    // Kept as a copy, because the takeover needs the same id after the session object has been
    // destroyed.
    const std::string id = sid();
    std::vector<uint8_t> frame(4 * 4 * 4, 0x80);
    // A frame delivered and released before closing shows that the slot works, so a slot that
    // stays taken afterwards is due to the close.
    ASSERT_TRUE(backdoor->parlane_test_push_frame(id.c_str(), 0, 4, 4, frame.data())) << c.what;
    settle();
    ASSERT_TRUE(backdoor->parlane_test_wait_frame_released(id.c_str(), 0, 2000)) << c.what;
    if (c.byCloseItem) {
      push_text("close");
    } else {
      auto closing = ffi->close(false);
      ASSERT_TRUE(settle_until_ready(*backdoor, scheduler, closing)) << c.what;
    }
    ASSERT_TRUE(ffi->closed()) << c.what;
    ASSERT_TRUE(backdoor->parlane_test_push_frame(id.c_str(), 0, 4, 4, frame.data())) << c.what;
    settle();
    // The closed session must still return the slot, although it does not read the pixels. The
    // missing image in the next check confirms that it left them alone.
    EXPECT_TRUE(backdoor->parlane_test_wait_frame_released(id.c_str(), 0, 2000))
        << c.what << ": the frame slot is given back unread";
    EXPECT_EQ(ffi->imageModel().image(), nullptr) << c.what;
    if (c.byCloseItem) continue;

    // The other window takes the core session over and shows its next frame.
    ffi.reset();
    settle();
    // A second session object with the same id stands for the tab in the other window. It joins
    // the running core session and does not add a new one.
    auto moved = FFI::create(context, bridge::SessionId(id));
    moved->start("123456789", {.tabWindowId = 2, .display = 0, .displays = std::vector<int>{0}});
    settle();
    ASSERT_EQ(calls("session_start_with_displays"), 1u);
    // This push can succeed only if the slot was released before, so it checks the whole chain
    // from the closed session to the new one.
    EXPECT_TRUE(backdoor->parlane_test_push_frame(id.c_str(), 0, 4, 4, frame.data())) << "the core delivers again";
    settle();
    EXPECT_FALSE(moved->ffiModel().firstImagePending.get()) << "the moved tab has its first image";
    auto closing = moved->close();
    ASSERT_TRUE(settle_until_ready(*backdoor, scheduler, closing));
  }
}

// The frames the core announced while no window listened (the source window's session object already gone, the
// receiving window not started yet): the one of the display the receiving window shows is announced again on its
// stream, the one of a display it does not show is given back. Before, both stayed taken and unheard of, and no
// further frame of either display came.
TEST_F(SessionTest, AFrameAnnouncedWhileNoWindowListensReachesTheTabThatTakesTheSessionOver) {
  // Builds the gap between two windows step by step: the first session object is closed and
  // destroyed while its core session goes on, and two frames arrive before the second object
  // exists.
  start("123456789");
  push(peer_info_event(kTwoDisplays));
  const std::string id = sid();
  auto closing = ffi->close(false);
  ASSERT_TRUE(settle_until_ready(*backdoor, scheduler, closing));
  ffi.reset();
  settle();
  std::vector<uint8_t> frame(4 * 4 * 4, 0x80);
  // One frame for each display, so both slots are taken with nobody to release them. The new tab
  // will show display 0 and not display 1.
  ASSERT_TRUE(backdoor->parlane_test_push_frame(id.c_str(), 0, 4, 4, frame.data()));
  ASSERT_TRUE(backdoor->parlane_test_push_frame(id.c_str(), 1, 4, 4, frame.data()));
  settle();

  // Counts how often the frame size of one display was read, which happens when a session handles
  // a frame announcement. The comparison yields true or false and adds 1 or 0 to n.
  const auto size_reads_of = [&](int display) {
    std::size_t n = 0;
    for (const auto& call : backdoor->calls_of("session_get_rgba_size")) n += call["args"]["display"] == display;
    return n;
  };
  // Taken before the takeover, because the call log still holds whatever the first session read.
  const std::size_t display1_reads = size_reads_of(1);
  auto moved = FFI::create(context, bridge::SessionId(id));
  moved->start("123456789", {.tabWindowId = 2, .display = 0, .displays = std::vector<int>{0}});
  settle();
  EXPECT_TRUE(backdoor->parlane_test_wait_frame_released(id.c_str(), 0, 2000)) << "the new stream heard of it";
  EXPECT_EQ(size_reads_of(1), display1_reads) << "a display the moved tab does not show is not announced to it";
  EXPECT_FALSE(moved->ffiModel().firstImagePending.get()) << "and counted it as the moved tab's first image";
  EXPECT_TRUE(backdoor->parlane_test_push_frame(id.c_str(), 0, 4, 4, frame.data())) << "the core delivers again";
  settle();
  EXPECT_TRUE(backdoor->parlane_test_wait_frame_released(id.c_str(), 0, 2000));
  // Two releases for display 0: the frame that waited during the gap, and the one pushed after the
  // takeover.
  EXPECT_EQ(backdoor->parlane_test_frames_released(id.c_str(), 0), 2);
  EXPECT_TRUE(backdoor->parlane_test_wait_frame_released(id.c_str(), 1, 2000)) << "the unshown display's slot is back";
  // Accepted because the slot of display 1 was given back, even though no window showed that
  // frame.
  EXPECT_TRUE(backdoor->parlane_test_push_frame(id.c_str(), 1, 4, 4, frame.data()));
  auto ending = moved->close();
  ASSERT_TRUE(settle_until_ready(*backdoor, scheduler, ending));
}

// Covers a terminal's life in the session: registering, being opened by the peer information,
// receiving its own answers, and being disposed of when the session closes.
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
  // The recording terminal just counts the request to open, so the test opens the core's terminal
  // itself, for id 1 alone. Terminal 2 then has no answers to expect.
  auto opened = impl->sessionOpenTerminal(ffi->sessionId(), 1, 24, 80);
  ASSERT_TRUE(settle_until_ready(*backdoor, scheduler, opened));
  auto typed = impl->sessionSendTerminalInput(ffi->sessionId(), 1, "exit 0\n");
  ASSERT_TRUE(settle_until_ready(*backdoor, scheduler, typed));
  // The shell is a real process: give it real time to end.
  for (int i = 0; i < 500 && (first->events.empty() || first->events.back()["type"] != "closed"); ++i) {
    settle();
    // Real time, not the manual clock, since a process has to exit. 500 rounds of 10 ms allow
    // about 5 s before the expectations below fail.
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  // Fatal because front() and back() on an empty vector are undefined.
  ASSERT_FALSE(first->events.empty());
  EXPECT_EQ(first->events.front()["type"], "opened");
  EXPECT_EQ(first->events.back()["type"], "closed");
  EXPECT_TRUE(other->events.empty()) << "an answer goes to its own terminal only";
  auto closing = ffi->close();
  ASSERT_TRUE(settle_until_ready(*backdoor, scheduler, closing));
  EXPECT_TRUE(first->disposed && other->disposed);
}

// The last screen is written only when three things hold together: the close ends the core
// session, the stream was still open, and no restore is waiting. Each of the later rows breaks one
// of them.
TEST_F(SessionTest, CloseRemembersTheShownDisplayOnlyWhenItEndsAnOpenCoreSession) {
  struct Case {
    const char* what;
    bool closeItemFirst;
    bool closeSession;
    bool restorePending;
    bool remembered;
  };
  const std::vector<Case> cases = {
      {"an open session", false, true, false, true},
      {"a tab moving to another window", false, false, false, false},
      {"after the stream's close item", true, true, false, false},
      {"while a restore is pending", false, true, true, false},
  };
  for (const Case& c : cases) {
    (void)impl->mainSetPeerUiOptionSync("123456789", "velmora-last-screen", "");
    start("123456789");
    push(peer_info_event(kTwoDisplays, 1));
    FfiModel& model = ffi->ffiModel();
    model.restoreSavedDisplay = true;
    // A waiting restore means that the display shown now is not yet the one the user had. Saving
    // it would overwrite the very value that is still to be restored.
    model.pendingRestoreDisplay = c.restorePending ? std::optional<int>(0) : std::nullopt;
    if (c.closeItemFirst) push_text("close");
    auto closing = ffi->close(c.closeSession);
    ASSERT_TRUE(settle_until_ready(*backdoor, scheduler, closing)) << c.what;
    auto saved = impl->mainGetPeerUiOptionSync("123456789", "velmora-last-screen");
    ASSERT_TRUE(saved) << c.what;
    // Display index 1 has the identifier 7, and both are saved. In the other rows the option must
    // still hold the empty text written at the start of the round.
    EXPECT_EQ(*saved, c.remembered ? R"({"currentDisplay":1,"displayId":7})" : "")
        << c.what;
  }
}

// A texture notice carries no pixels, but it does tell that a picture is there. One that needs GPU
// textures is logged and passed over while the core lacks them, so the session keeps waiting for
// an image it can really show.
TEST_F(SessionTest, ATextureNoticeCountsAsTheFirstImageUnlessItNeedsGpuRenderingTheCoreLacks) {
  start("123456789");
  push(peer_info_event(kTwoDisplays));
  ASSERT_TRUE(ffi->ffiModel().firstImagePending.get());
  auto gpu = impl->mainHasGpuTextureRender();
  // Checks first that the question was answered, then the answer itself. The rest of the test
  // depends on this being false.
  ASSERT_TRUE(gpu && !*gpu) << "the stand-in core renders no GPU textures";
  ASSERT_TRUE(backdoor->parlane_test_push_texture(sid().c_str(), 0, true));
  settle();
  EXPECT_TRUE(logged("EventToUI_Texture display:0, gpuTexture:true"));
  EXPECT_TRUE(logged("the gpuTexture is not supported."));
  EXPECT_TRUE(ffi->ffiModel().firstImagePending.get());
  ASSERT_TRUE(backdoor->parlane_test_push_texture(sid().c_str(), 0, false));
  settle();
  EXPECT_FALSE(ffi->ffiModel().firstImagePending.get());
  EXPECT_FALSE(ffi->ffiModel().connecting);
}

// The core reports a display switch for the peer, not for one window. When several sessions of the
// peer exist, a switch to a display other than the shown one is taken to belong to another window
// and is left alone.
TEST_F(SessionTest, ASwitchOfAnotherWindowsSessionOfThePeerIsIgnoredAndOurOwnReplacesTheDisplay) {
  CurrentDisplayState::init(registry, "123456789", 0);
  start("123456789");
  push(peer_info_event(kTwoDisplays, 0));  // version 1.3.0: several UI sessions
  // Added straight to the core, without a session object, which is enough for the peer to count as
  // having two sessions.
  const auto other = bridge::SessionId::random();
  ASSERT_TRUE(impl->sessionAddSync(other, "123456789", false, false, false, false, false, "", false, "", false,
                                   std::nullopt));
  const json switched{{"name", "switch_display"}, {"display", "1"}, {"x", "1920"}, {"y", "0"}, {"width", "2560"},
                      {"height", "1440"}, {"cursor_embedded", "0"}};
  push(switched);
  // A reference into the model, so the later expectations read the values as each event leaves
  // them.
  const PeerInfo& pi = ffi->ffiModel().pi;
  EXPECT_EQ(pi.currentDisplay, 0);
  EXPECT_EQ(pi.displays[1].width, 1280) << "another window's session switched";
  json ours = switched;
  // Display 0 is the one shown here, so the same event now applies and replaces the entry's size.
  // The identifier is not part of the event and is carried over from the old entry.
  ours["display"] = "0";
  ours["x"] = "0";
  // A number that cannot be read becomes -1 for this field alone; the rest of the event still
  // applies.
  ours["original_width"] = "bad";
  push(ours);
  EXPECT_EQ(pi.displays[0].width, 2560);
  EXPECT_EQ(pi.displays[0].velmoraDisplayId, 5) << "the identifier stays";
  EXPECT_EQ(pi.displays[0].originalWidth, -1);
  push({{"name", "switch_display"}, {"display", "7"}});
  EXPECT_EQ(pi.displays.size(), 2u) << "an index outside the list is ignored";

  // One session of an older peer: the remote side's switch becomes the shown display.
  auto closing = impl->sessionClose(other);
  ASSERT_TRUE(settle_until_ready(*backdoor, scheduler, closing));
  // The other session is closed and the peer now reports 1.2.0. The event for display 1 that was
  // ignored above is followed this time, in the list and in the shared state.
  json older = peer_info_event(kTwoDisplays, 0);
  older["version"] = "1.2.0";
  push(older);
  push(switched);
  EXPECT_EQ(pi.currentDisplay, 1);
  EXPECT_EQ(pi.displays[1].width, 2560);
  EXPECT_EQ(CurrentDisplayState::find(registry, "123456789")->get(), 1);
}

// The tab closes only after the core has confirmed the switch. Closing it earlier would lose the
// connection when the request fails, which is the first half of this test.
TEST_F(SessionTest, SwitchingBackAsksTheCoreThenClosesThatPeersTabAndWindowsSessionsAreOffered) {
  start("123456789");
  // The stand-in cannot switch sides: the connection stays, and the failure is logged.
  push({{"name", "switch_back"}, {"peer_id", 987654321}});
  drive(100);
  EXPECT_EQ(calls("session_switch_sides"), 1u);
  EXPECT_TRUE(closed_tabs.empty()) << "sides did not switch";
  EXPECT_TRUE(logged("sessionSwitchSides failed: NOT_SUPPORTED "));

  // From here on the core answers with an empty result and no error, which counts as success.
  ASSERT_TRUE(backdoor->parlane_test_script("session_switch_sides", R"({"result": null})"));
  push({{"name", "switch_back"}, {"peer_id", 987654321}});
  drive(100);
  EXPECT_EQ(calls("session_switch_sides"), 2u);
  // The event gives the peer id as a number, while tabs are known by text. Without the conversion
  // no tab would match.
  EXPECT_EQ(closed_tabs, std::vector<std::string>{"987654321"}) << "the peer id in its text form";

  // The list of sessions is sent as JSON text within the event, hence the dump().
  push({{"name", "set_multiple_windows_session"},
        {"windows_sessions", json::array({{{"sid", "1"}, {"name", "Console"}}, {{"sid", "2"}, {"name", "RDP"}}}).dump()}});
  ASSERT_NE(top(), nullptr);
  std::vector<std::string> texts;
  for (const auto* message : testing::find_all<common::MessageNode>(*top())) texts.push_back(message->title + "|" + message->body);
  EXPECT_EQ(texts, std::vector<std::string>{env.tr("Multiple Windows sessions found") + "|" +
                                            env.tr("Please select the session you want to connect to")});
}

// The id may arrive as the number 1 or as the text "1", and both must reach terminal 1. The ids 2,
// "x" and null belong to no registered terminal and are dropped, which leaves two of the five
// events.
TEST_F(SessionTest, TerminalResponsesReachTheTerminalTheirIdNamesWhateverItsForm) {
  start("123456789", {.isTerminal = true});
  auto first = std::make_shared<RecordingTerminal>();
  ffi->registerTerminalModel(1, first);
  for (const json& id : {json(1), json("1"), json(2), json("x"), json(nullptr)}) {
    push({{"name", "terminal_response"}, {"terminal_id", id}, {"type", "data"}});
  }
  ASSERT_EQ(first->events.size(), 2u) << "the integer and its text, not another id or a malformed one";
  ffi->unregisterTerminalModel(1);
  EXPECT_TRUE(logged("[FFI] Unregistering terminal model for terminal 1"));
  // After unregistering, the same event finds no receiver and the count stays at 2.
  push({{"name", "terminal_response"}, {"terminal_id", 1}, {"type", "data"}});
  EXPECT_EQ(first->events.size(), 2u);
}

// The dialog is identified by its number of input fields: the password alone, then two, then
// three. A wrong choice of dialog for a message type would change that count.
TEST_F(SessionTest, EachLoginRequestOfTheCoreOpensTheDialogWithItsFields) {
  struct Case {
    const char* type;
    std::size_t fields;
  };
  for (const Case& c : {Case{"input-password", 1}, Case{"terminal-admin-login", 2},
                        Case{"terminal-admin-login-password", 3}}) {
    start("123456789");
    push({{"name", "msgbox"}, {"type", c.type}, {"title", "Login"}, {"text", ""}, {"link", ""}});
    ASSERT_NE(top(), nullptr) << c.type;
    std::size_t fields = 0;
    common::visit_nodes(*top(), [&](const common::Node& node) {
      if (std::holds_alternative<common::FieldNode>(node.v)) ++fields;
    });
    EXPECT_EQ(fields, c.fields) << c.type;
    EXPECT_NE(common::find_button(*top(), "OK"), nullptr) << c.type;
  }
  // The two-factor request asks for its code under its own title.
  start("123456789");
  push({{"name", "msgbox"}, {"type", "input-2fa"}, {"title", "2FA"}, {"text", ""}, {"link", ""}});
  ASSERT_NE(top(), nullptr);
  ASSERT_TRUE(top()->title.has_value());
  // The title is optional and holds one of several node kinds, so both are checked before its text
  // is read.
  const auto* title = std::get_if<common::TextNode>(&top()->title->v);
  ASSERT_NE(title, nullptr);
  EXPECT_EQ(title->text, env.tr("enter-2fa-title"));
}

// On Linux the first display counts as 2160 / 2 = 1080 high, the same as its neighbour, so the
// rectangle around both is 1080 high. Other platforms keep the 2160 pixels. The global rectangle
// applies the scale whatever the platform, which gives 1080 in each row.
TEST_F(SessionTest, ALinuxPeersDisplaysMeasureScaledAndACurrentDisplayOutsideTheListSizesNothing) {
  // A display of 3840 x 2160 pixels scaled by 2, beside one of 1920 x 1080 placed at the end of its pixels.
  const json hidpi = json::array({{{"x", 0}, {"y", 0}, {"width", 3840}, {"height", 2160}, {"scaled_width", 1920}},
                                  {{"x", 3840}, {"y", 0}, {"width", 1920}, {"height", 1080}}});
  struct Case {
    const char* platform;
    double height;  // of the rectangle of both displays
  };
  for (const Case& c : {Case{"Linux", 1080}, Case{"Windows", 2160}, Case{"Mac OS", 2160}}) {
    start("123456789");
    json info = peer_info_event(hidpi, 0);
    info["platform"] = c.platform;
    push(info);
    FfiModel& model = ffi->ffiModel();
    // Selects all displays, so that the rectangle spans both and not just display 0.
    model.pi.currentDisplay = -1;
    auto rect = model.displaysRect();
    ASSERT_TRUE(rect) << c.platform;
    EXPECT_EQ(rect->height, c.height) << c.platform;
    auto global = model.globalDisplaysRect();
    ASSERT_TRUE(global);
    EXPECT_EQ(global->height, 1080) << "with display scaling for every peer: " << c.platform;
  }
  // The sizes sent for the peer information above are dropped, so that the final count covers this
  // one update.
  backdoor->parlane_test_clear_call_log();
  FfiModel& model = ffi->ffiModel();
  // Index 5 lies outside a list of two. It must give an empty selection and no size call, not a
  // read past the end.
  model.pi.currentDisplay = 5;
  EXPECT_TRUE(model.pi.getCurDisplays().empty());
  model.updateCurDisplay(sid());
  settle();
  EXPECT_EQ(calls("session_set_size"), 0u);
}

// The rows follow the order of precedence: an Android peer turns touch mode on even against a
// local "N", and for other peers the local option decides. An empty local option leaves it to the
// session's own option, which is off here.
TEST_F(SessionTest, TouchModeFollowsAnAndroidPeerThenTheLocalOptionThenTheSessionOption) {
  struct Case {
    const char* platform;
    const char* local;
    bool touch;
  };
  for (const Case& c : {Case{"Android", "N", true}, Case{"Linux", "Y", true}, Case{"Linux", "N", false},
                        Case{"Linux", "", false}}) {
    // Stored before the session starts, because the mode is worked out when the peer information
    // arrives.
    auto set = impl->mainSetLocalOption("touch-mode", c.local);
    ASSERT_TRUE(settle_until_ready(*backdoor, scheduler, set));
    start("123456789");
    json info = peer_info_event(kTwoDisplays);
    info["platform"] = c.platform;
    push(info);
    EXPECT_EQ(ffi->ffiModel().touchMode, c.touch) << c.platform << " " << c.local;
  }
}

// Separates two kinds of bad input. A text that is not a list as a whole leaves the two old
// entries in place, while a good list with one bad entry replaces them without that entry.
TEST_F(SessionTest, ResolutionsThatDoNotDecodeKeepTheOldListAndAreLogged) {
  start("123456789");
  push(peer_info_event(kTwoDisplays));
  FfiModel& model = ffi->ffiModel();
  ASSERT_EQ(model.pi.resolutions.size(), 2u);
  for (const char* bad : {"not json", R"({"resolutions": 3})", R"("text")"}) {
    model.handleResolutions(bad);
    EXPECT_EQ(model.pi.resolutions.size(), 2u) << bad;
  }
  EXPECT_TRUE(logged("Failed to parse resolutions:"));
  // The second height is a text and not a number, so that entry is left out and the list shrinks
  // from two to one.
  model.handleResolutions(R"([{"width": 800, "height": 600}, {"width": 800, "height": "600"}])");
  ASSERT_EQ(model.pi.resolutions.size(), 1u);
  EXPECT_EQ(model.pi.resolutions[0].width, 800);
}

// Both events bring up the waiting dialog, as the shared call count shows, but one shown because
// of a render switch must not send the password.
TEST_F(SessionTest, TheWaitingDialogSendsAnEmptyOsPasswordAfterOneAndAHalfSecondsUnlessARenderSwitchRuns) {
  for (const bool renderSwitch : {false, true}) {
    start("123456789");
    push(peer_info_event(kTwoDisplays));
    backdoor->parlane_test_clear_call_log();
    if (renderSwitch) {
      push({{"name", "use_texture_render"}, {"v", "N"}});
    } else {
      push({{"name", "msgbox"}, {"type", "success"}, {"title", "Successful"}, {"text", "Connected, waiting for image..."},
            {"link", ""}});
    }
    EXPECT_EQ(calls("session_on_waiting_for_image_dialog_show"), 1u);
    // 1400 ms is just short of the 1.5 s and the next 200 ms pass it, so the two checks enclose
    // the moment of sending.
    drive(1400);
    EXPECT_EQ(calls("session_input_os_password"), 0u);
    drive(200);
    const json sent = backdoor->calls_of("session_input_os_password");
    if (renderSwitch) {
      EXPECT_TRUE(sent.empty());
    } else {
      ASSERT_EQ(sent.size(), 1u);
      EXPECT_EQ(sent[0]["args"]["value"], "");
    }
  }
}

// The delay is enclosed from both sides: nothing at 2900 ms, and the dialog by 3100 ms.
TEST_F(SessionTest, APrivacyModeMessageIsShownThreeSecondsLater) {
  start("123456789");
  push({{"name", "msgbox"}, {"type", "custom-nocancel"}, {"title", "Privacy mode"}, {"text", "Failed"}, {"link", ""}});
  EXPECT_TRUE(tags().empty());
  drive(2900);
  EXPECT_TRUE(tags().empty());
  drive(200);
  EXPECT_TRUE(shows_tag_with("Privacy mode")) << json(tags()).dump();
}

// --- the per-peer states the session writes, and the window state ----------------------------------------------

TEST_F(SessionTest, TheCurrentDisplayFollowsTheRemoteSideOnlyWhileOneDisplayIsShown) {
  CurrentDisplayState::init(registry, "123456789", 0);
  start("123456789");
  push(peer_info_event(kTwoDisplays, 0));
  backdoor->parlane_test_clear_call_log();
  push({{"name", "follow_current_display"}, {"display_idx", "1"}});
  EXPECT_EQ(ffi->ffiModel().pi.currentDisplay, 1);
  EXPECT_EQ(CurrentDisplayState::find(registry, "123456789")->get(), 1);
  // The local change alone is not enough: the core must be told too, or it would go on sending the
  // old display.
  const json switched = backdoor->calls_of("session_switch_display");
  ASSERT_EQ(switched.size(), 1u);
  EXPECT_EQ(switched[0]["args"]["value"], json::array({1}));

  // All displays shown: the remote side's display changes nothing.
  ffi->ffiModel().pi.currentDisplay = -1;
  // The call count stays at 1 after this, so the core is not asked to leave the view of all
  // displays either.
  push({{"name", "follow_current_display"}, {"display_idx", "0"}});
  EXPECT_EQ(ffi->ffiModel().pi.currentDisplay, -1);
  EXPECT_EQ(calls("session_switch_display"), 1u);
  // Without an index only the listeners hear of it.
  push({{"name", "follow_current_display"}});
  EXPECT_EQ(ffi->ffiModel().pi.currentDisplay, -1);
}

// The versions lie on both sides of the limit, with 1.2.0 itself accepted. Turning view-only on
// also shows the remote cursor, and a peer that is too old must get neither.
TEST_F(SessionTest, ViewOnlyNeedsAPeerOfAtLeastOneTwoAndShowsTheRemoteCursor) {
  struct Case {
    const char* version;
    bool viewOnly;
    bool remoteCursor;
  };
  for (const Case& c : {Case{"1.1.9", false, false}, Case{"1.2.0", true, true}, Case{"1.3.0", true, true}}) {
    ShowRemoteCursorState::init(registry, "123456789", false);
    start("123456789");
    json info = peer_info_event(kTwoDisplays);
    info["version"] = c.version;
    push(info);
    ffi->ffiModel().setViewOnly("123456789", true);
    EXPECT_EQ(ffi->ffiModel().viewOnly, c.viewOnly) << c.version;
    EXPECT_EQ(ShowRemoteCursorState::find(registry, "123456789")->get(), c.remoteCursor) << c.version;
    // The remote side can turn view-only off by an option event, whose value is the text "false".
    push({{"name", "sync_peer_option"}, {"k", "view-only"}, {"v", "false"}});
    EXPECT_FALSE(ffi->ffiModel().viewOnly) << c.version;
  }
}

// Each event must reach the state that the peer's page watches in the registry. The second half
// checks that late events cope with a page that is already gone.
TEST_F(SessionTest, BlockedInputPrivacyModeAndTheFingerprintReachThePeersStates) {
  initSharedStates(registry, "123456789");
  start("123456789");
  push({{"name", "update_block_input_state"}, {"input_state", "on"}});
  EXPECT_TRUE(BlockInputState::find(registry, "123456789")->get());
  push({{"name", "update_block_input_state"}, {"input_state", "off"}});
  EXPECT_FALSE(BlockInputState::find(registry, "123456789")->get());
  // Given a value that no core would report, so that the empty text afterwards shows the state was
  // really rewritten.
  PrivacyModeState::find(registry, "123456789")->set("stale");
  push({{"name", "update_privacy_mode"}});
  EXPECT_EQ(PrivacyModeState::find(registry, "123456789")->get(), "") << "privacy mode is off for this session";
  // The event names no value of its own. The session reads the option again from the core, so the
  // option is changed there first.
  auto toggled = impl->sessionToggleOption(ffi->sessionId(), "privacy-mode");
  ASSERT_TRUE(settle_until_ready(*backdoor, scheduler, toggled));
  push({{"name", "update_privacy_mode"}});
  EXPECT_EQ(PrivacyModeState::find(registry, "123456789")->get(), "privacy_mode_impl_mag")
      << "on, with the default implementation when the session names none";
  push({{"name", "fingerprint"}, {"fingerprint", "AB:CD"}});
  EXPECT_EQ(FingerprintState::find(registry, "123456789")->get(), "AB:CD");
  push({{"name", "send_emptry_dirs"}});
  EXPECT_FALSE(logged("send_emptry_dirs")) << "recognised and left alone";

  // Once the page removed the peer's states the same events change nothing and fail nothing.
  removeSharedStates(registry, "123456789");
  push({{"name", "update_block_input_state"}, {"input_state", "on"}});
  push({{"name", "fingerprint"}, {"fingerprint", "EF"}});
  // Still null: a late event must not create a state again that the page has removed, since nobody
  // would clean it up.
  EXPECT_EQ(BlockInputState::find(registry, "123456789"), nullptr);
  EXPECT_EQ(FingerprintState::find(registry, "123456789"), nullptr);
}

// Removing display 1 leaves a list of one, so index 1 is out of range and display 0 is shown in
// its place. The user is told, because the picture changes without any action of theirs.
TEST_F(SessionTest, APluggedOutDisplayIsAnnouncedAndTheInitialOneShownAndNoneLeftIsAnError) {
  start("123456789");
  push(peer_info_event(kTwoDisplays, 1));
  ASSERT_EQ(ffi->ffiModel().pi.initialDisplay, 1);
  // Display 1 goes; display 0 stays and the initial display (1) is no longer inside the list.
  backdoor->parlane_test_clear_call_log();
  push({{"name", "sync_peer_info"}, {"displays", json::array({kTwoDisplays[0]}).dump()}});
  EXPECT_EQ(ffi->ffiModel().pi.displays.size(), 1u);
  EXPECT_TRUE(shows_tag_with("display_is_plugged_out_msg")) << json(tags()).dump();
  const json switched = backdoor->calls_of("session_switch_display");
  ASSERT_EQ(switched.size(), 1u);
  EXPECT_EQ(switched[0]["args"]["value"], json::array({0}));
  // The cached copy is updated with the model, so that a tab moving later does not replay the
  // display that is gone.
  EXPECT_EQ(ffi->ffiModel().cachedPeerData.peerInfo["displays"], json::array({kTwoDisplays[0]}).dump());

  push({{"name", "sync_peer_info"}, {"displays", "[]"}});
  EXPECT_TRUE(shows_tag_with("No Displays")) << json(tags()).dump();
}

// In the product a Mac's displays are followed by their identifiers: the shown display keeps being shown when it moves
// in the list, and one that went gives way to the first, without the unplugged message.
TEST_F(SessionTest, TheProductFollowsAMacsShownDisplayByItsIdentifier) {
  env.isProduct = [] { return true; };
  struct Case {
    const char* what;
    json displays;
    int shown;
  };
  const json five{{"x", 0}, {"y", 0}, {"width", 1920}, {"height", 1080}, {"velmora_display_id", 5}};
  const json seven{{"x", 1920}, {"y", 0}, {"width", 1280}, {"height", 1024}, {"velmora_display_id", 7}};
  const json nine{{"x", 0}, {"y", 1080}, {"width", 800}, {"height", 600}, {"velmora_display_id", 9}};
  // Both rows end at index 0, for different reasons. In the first, identifier 7 has moved from
  // index 1 to index 0 and is followed there. In the second no entry has identifier 7, so the
  // first display takes over.
  const std::vector<Case> cases = {
      {"moved to the front", json::array({seven, five}), 0},
      {"gone", json::array({five, nine}), 0},
  };
  for (const Case& c : cases) {
    start("123456789");
    push(peer_info_event(kTwoDisplays, 1));  // a "Mac OS" peer showing display 1 (identifier 7)
    ASSERT_EQ(ffi->ffiModel().pi.currentDisplay, 1) << c.what;
    backdoor->parlane_test_clear_call_log();
    push({{"name", "sync_peer_info"}, {"displays", c.displays.dump()}});
    EXPECT_EQ(ffi->ffiModel().pi.currentDisplay, c.shown) << c.what;
    const json switched = backdoor->calls_of("session_switch_display");
    ASSERT_EQ(switched.size(), 1u) << c.what;
    // Even when the same screen stays shown, its index has changed, so the core must be given the
    // new one.
    EXPECT_EQ(switched[0]["args"]["value"], json::array({c.shown})) << c.what;
    EXPECT_FALSE(shows_tag_with("display_is_plugged_out_msg")) << c.what;
  }
}

// Outside the product neither codec call is made. In the product both are, but only for
// information that comes fresh from the peer. A replay in a moved tab would otherwise override
// what was chosen meanwhile.
TEST_F(SessionTest, TheProductAsksForTheAutomaticCodecAfterEachPeerInformationNotFromTheCache) {
  for (const bool product : {true, false}) {
    env.isProduct = [product] { return product; };
    start("123456789");
    backdoor->parlane_test_clear_call_log();
    push(peer_info_event(kTwoDisplays));
    drive(100);
    const json options = backdoor->calls_of("session_peer_option");
    if (!product) {
      EXPECT_TRUE(options.empty());
      EXPECT_EQ(calls("session_change_prefer_codec"), 0u);
      continue;
    }
    ASSERT_EQ(options.size(), 1u);
    EXPECT_EQ(options[0]["args"]["name"], "codec-preference");
    EXPECT_EQ(options[0]["args"]["value"], "auto");
    EXPECT_EQ(calls("session_change_prefer_codec"), 1u);
    // The same information replayed from a moved tab's cache asks nothing.
    backdoor->parlane_test_clear_call_log();
    // Builds the cache by hand with the same peer information and replays it, as a tab does after
    // moving. The log was cleared above, so both counts have to be zero.
    CachedPeerData cached;
    cached.peerInfo = peer_info_event(kTwoDisplays);
    auto replay = ffi->ffiModel().handleCachedPeerData(cached, "123456789");
    ASSERT_TRUE(settle_until_ready(*backdoor, scheduler, replay));
    EXPECT_EQ(calls("session_peer_option"), 0u);
    EXPECT_EQ(calls("session_change_prefer_codec"), 0u);
  }
}

// An update is merged key by key, with an exception for the lists of virtual displays. If the
// update does not name them they are removed, because a missing list means that no such display is
// left.
TEST_F(SessionTest, PlatformAdditionsMergeAndLoseTheVirtualDisplaysTheyNoLongerName) {
  start("123456789");
  json info = peer_info_event(kTwoDisplays);
  info["platform_additions"] = json{{"is_wayland", true}, {"parlane_virtual_displays", {1, 2}}, {"amyuni_virtual_displays", 1}}.dump();
  push(info);
  const PeerInfo& pi = ffi->ffiModel().pi;
  EXPECT_TRUE(pi.isWayland());
  EXPECT_EQ(pi.ParlaneVirtualDisplays(), (std::vector<int64_t>{1, 2}));
  push({{"name", "sync_platform_additions"}, {"platform_additions", json{{"idd_impl", "parlane_idd"}}.dump()}});
  EXPECT_TRUE(pi.isWayland()) << "keys the update does not name are kept";
  EXPECT_TRUE(pi.isParlaneIdd());
  EXPECT_TRUE(pi.ParlaneVirtualDisplays().empty());
  EXPECT_EQ(pi.amyuniVirtualDisplayCount(), 0);
  push({{"name", "sync_platform_additions"}, {"platform_additions", "not json"}});
  EXPECT_TRUE(logged("Failed to decode platformAdditions "));
  EXPECT_TRUE(pi.isParlaneIdd());
  // The cache holds the merged result as text: the new key and the kept one, without the two
  // virtual display entries. The undecodable update before it changed nothing.
  EXPECT_EQ(json::parse(ffi->ffiModel().cachedPeerData.peerInfo["platform_additions"].get<std::string>()),
            (json{{"idd_impl", "parlane_idd"}, {"is_wayland", true}}));
}

// The two message types offer the same three buttons and differ in the order of the last two. The
// tip about relaying is added to the text, except for the reset connection's error, where it does
// not appear.
TEST_F(SessionTest, ARelayHintOffersItsButtonsInOrderAndDropsTheHintForAResetConnection) {
  struct Case {
    const char* type;
    const char* text;
    std::vector<std::string> buttons;
    bool hint;
  };
  const std::vector<Case> cases = {
      {"relay-hint", "Connection failed", {"Close", "Connect via relay", "Retry"}, true},
      {"relay-hint2", "Connection failed", {"Close", "Retry", "Connect via relay"}, true},
      {"relay-hint", "os error 10054", {"Close", "Connect via relay", "Retry"}, false},
  };
  for (const Case& c : cases) {
    start("123456789");
    push({{"name", "msgbox"}, {"type", c.type}, {"title", "Connection Error"}, {"text", c.text}, {"link", ""}});
    ASSERT_EQ(tags(), std::vector<std::string>{sid() + "-" + c.type}) << c.type;
    std::vector<std::string> labels;
    for (const auto* button : testing::find_all<common::ButtonNode>(*top())) labels.push_back(button->label);
    EXPECT_EQ(labels, c.buttons) << c.type;
    bool hinted = false;
    for (const auto* message : testing::find_all<common::MessageNode>(*top())) {
      // Searches for the tip together with the blank line before it, so it must follow the message
      // and not replace it.
      if (message->body.find("\n\n" + env.tr("relay_hint_tip")) != std::string::npos) hinted = true;
    }
    EXPECT_EQ(hinted, c.hint) << c.text;
    // cancel_msgbox names the dialog by the tag after the session id.
    push({{"name", "cancel_msgbox"}, {"tag", c.type}});
    EXPECT_TRUE(tags().empty()) << c.type;
  }
}

// The tab bar, border and resize edge are all derived from two flags, maximised and full screen.
// The test changes the flags in an interleaved order to show that leaving one state respects the
// other.
TEST(WindowState, FullScreenAndMaximisedSetTheTabBarBorderAndResizeEdge) {
  StateGlobal state;
  std::vector<bool> native;
  std::vector<std::string> logs;
  // Stands for the call that makes the real window follow. Each value is kept, so repeated or
  // missing calls show up.
  auto follow = [&](bool value) { native.push_back(value); };
  auto log = [&](const std::string& line) { logs.push_back(line); };
  state.setMaximized(true);
  EXPECT_EQ(state.resizeEdgeSize.get(), 0.0);
  state.setFullscreen(true, follow, log);
  EXPECT_FALSE(state.showTabBar.get());
  EXPECT_EQ(state.tabBarHeight(), 0.0);
  EXPECT_EQ(state.windowBorderWidth.get(), 0.0);
  EXPECT_EQ(state.resizeEdgeSize.get(), 0.0);
  EXPECT_EQ(logs, std::vector<std::string>{"fullscreen: true, resizeEdgeSize: 0.0"});
  state.setMaximized(false);  // ignored in full screen
  EXPECT_TRUE(state.maximize.get());
  state.setFullscreen(true, follow, log);  // the same value: no log, no window call
  EXPECT_EQ(logs.size(), 1u);
  state.setFullscreen(false, follow, log);
  EXPECT_TRUE(state.showTabBar.get());
  EXPECT_EQ(state.tabBarHeight(), 28.0);
  EXPECT_EQ(state.windowBorderWidth.get(), 1.0);
  // Leaving full screen restores the tab bar and the border, but a maximised window still has no
  // edge to drag, so this stays 0 until the next step.
  EXPECT_EQ(state.resizeEdgeSize.get(), 0.0) << "still maximised";
  state.setMaximized(false);
  EXPECT_EQ(state.resizeEdgeSize.get(), 5.0);
  // Three calls were made with the callback and one of them changed nothing, which leaves true and
  // false.
  EXPECT_EQ(native, (std::vector<bool>{true, false}));
  // Without a window to follow the state still changes.
  state.setFullscreen(true);
  EXPECT_TRUE(state.fullscreen.get());
}

// A choice is stored under the peer and the display together, so a reset for one peer must leave
// the other's. A display stored with no value reads the same as one never stored.
TEST(WindowState, TheLastResolutionChoicesArePerPeerAndDisplayUntilThePeerReportsAgain) {
  StateGlobal state;
  state.setLastResolutionGroupValue("a", 0, std::string("1920x1080"));
  state.setLastResolutionGroupValue("a", 1, std::nullopt);
  state.setLastResolutionGroupValue("b", 0, std::string("1280x720"));
  EXPECT_EQ(state.getLastResolutionGroupValue("a", 0), std::optional<std::string>("1920x1080"));
  EXPECT_EQ(state.getLastResolutionGroupValue("a", 1), std::nullopt);
  EXPECT_EQ(state.getLastResolutionGroupValue("a", 2), std::nullopt);
  EXPECT_EQ(state.getLastResolutionGroupValue("c", 0), std::nullopt);
  state.resetLastResolutionGroupValues("a");
  EXPECT_EQ(state.getLastResolutionGroupValue("a", 0), std::nullopt);
  EXPECT_EQ(state.getLastResolutionGroupValue("b", 0), std::optional<std::string>("1280x720"));
}

// Outside the product the first answer is kept and later calls cost no read unless they are
// forced. In the product each call asks the core again.
TEST_F(SessionTest, TheInputSourceIsCachedOutsideTheProductAndReadEveryTimeInIt) {
  struct Case {
    bool product;
    bool force;
    std::size_t reads;  // core reads for three calls after the first
  };
  for (const Case& c : {Case{false, false, 0}, Case{false, true, 3}, Case{true, false, 3}}) {
    // A new state for each row, so that its cache starts empty and the first call has to read.
    StateGlobal state;
    backdoor->parlane_test_clear_call_log();
    const std::string first = state.getInputSource(impl.get(), c.product);
    EXPECT_FALSE(first.empty());
    EXPECT_EQ(calls("main_get_input_source"), 1u);
    for (int i = 0; i < 3; ++i) EXPECT_EQ(state.getInputSource(impl.get(), c.product, c.force), first);
    // One read for the first call plus those of the three repeats: 1 + 0 with the cache, 1 + 3
    // when it is forced or in the product.
    EXPECT_EQ(calls("main_get_input_source"), 1u + c.reads) << c.product << c.force;
  }
}

// Each state is first moved away from its starting value, so the second initialisation has
// something to reset. Privacy mode is the exception and keeps its value.
TEST(SharedStates, APageMadeAgainResetsItsPeersStatesExceptThePrivacyModeAndRemovalForgetsThem) {
  runtime::ObjectRegistry registry;
  initSharedStates(registry, "p");
  PrivacyModeState::find(registry, "p")->set("privacy_mode_impl_mag");
  BlockInputState::find(registry, "p")->set(true);
  CurrentDisplayState::find(registry, "p")->set(2);
  KeyboardEnabledState::find(registry, "p")->set(false);
  ShowRemoteCursorState::find(registry, "p")->set(true);
  FingerprintState::find(registry, "p")->set("AB");
  UnreadChatCountState::find(registry, "p")->set(4);
  ZoomCursorOption::find(registry, "p")->set(true);
  initSharedStates(registry, "p");
  EXPECT_EQ(PrivacyModeState::find(registry, "p")->get(), "privacy_mode_impl_mag");
  EXPECT_FALSE(BlockInputState::find(registry, "p")->get());
  EXPECT_EQ(CurrentDisplayState::find(registry, "p")->get(), 0);
  EXPECT_TRUE(KeyboardEnabledState::find(registry, "p")->get());
  EXPECT_FALSE(ShowRemoteCursorState::find(registry, "p")->get());
  EXPECT_EQ(FingerprintState::find(registry, "p")->get(), "");
  EXPECT_EQ(UnreadChatCountState::find(registry, "p")->get(), 0);
  EXPECT_FALSE(ZoomCursorOption::find(registry, "p")->get());
  EXPECT_EQ(ZoomCursorOption::tag("p"), "peer_{zoom-cursor}_p");
  EXPECT_EQ(ShowRemoteCursorLockState::tag("p"), "show_remote_cursor_lock_p");

  initSharedStates(registry, "q");
  removeSharedStates(registry, "p");
  EXPECT_EQ(PrivacyModeState::find(registry, "p"), nullptr);
  EXPECT_EQ(CurrentDisplayState::find(registry, "p"), nullptr);
  EXPECT_EQ(ZoomCursorOption::find(registry, "p"), nullptr);
  // The write reports false and creates nothing, so a late event cannot bring a removed peer's
  // state back.
  EXPECT_FALSE(CurrentDisplayState::set(registry, "p", 1)) << "a writer after removal does nothing";
  EXPECT_NE(CurrentDisplayState::find(registry, "q"), nullptr) << "another peer keeps its states";
  removeSharedStates(registry, "p");  // removing twice is harmless

  // The window's tab count has no peer id and starts again at 1 with each tab page.
  EXPECT_EQ(RemoteCountState::find(registry), nullptr);
  RemoteCountState::init(registry);
  EXPECT_EQ(RemoteCountState::tag(), "remote_count_");
  RemoteCountState::find(registry)->set(3);
  // Initialising again sets the count from 3 back to 1, even though the state was already
  // registered.
  RemoteCountState::init(registry);
  EXPECT_EQ(RemoteCountState::find(registry)->get(), 1);
}

}  // namespace
}  // namespace velmora::ui::models
