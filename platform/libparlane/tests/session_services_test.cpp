// The session's input, services and view families and the system family of the stand-in core, driven through the
// bridge as a session window calls them: what the scripted remote side receives, the options a session keeps for
// its peer, the events that answer a request, and the clear failures of what the stand-in cannot do. The JSON the
// core hands the UI is read by Python's json.

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "velmora/testing/oracle.hpp"
#include "velmora/ui/bridge/testing/core_fixture.hpp"

namespace velmora::ui::bridge::testing {
namespace {

using nlohmann::json;

// Each test begins with one session added and started for peer 123456789, its stream subscribed
// and settled. Calls go in through `impl`, and their effects are read back two ways: events the
// core pushes land in `events` as parsed JSON, and `session_state()` fetches the core's own record
// of the session through the backdoor. `ok` settles after its call, so the events of a request can
// be counted on the next line.
class SessionServices : public CoreFixture {
 protected:
  void SetUp() override {
    CoreFixture::SetUp();
    // A failed assertion leaves SetUp at once, and GoogleTest then skips the test body but still
    // runs TearDown, which closes a `stream` that was never started.
    ASSERT_TRUE(impl->sessionAddSync(sid, "123456789", false, false, false, false, false, "", false, "", false, {}));
    stream = impl->sessionStart(sid, "123456789");
    stream.listen([this](EventToUI item) {
      // Items of other kinds on the stream are passed over. The parse throws on text that is not
      // JSON, so a malformed event cannot slip by as a missing one.
      if (const auto* event = std::get_if<EventToUI::Event>(&item.item)) events.push_back(json::parse(event->text));
    });
    settle();
  }
  void TearDown() override {
    // The listener writes into this fixture's `events`, so the stream is closed before the base
    // fixture takes down what it set up.
    stream.close();
    CoreFixture::TearDown();
  }
  json session_state() { return backdoor->take_json(backdoor->parlane_test_session_state(sid.text().c_str())); }
  // Awaits a call that must succeed, then settles so that what it set off has arrived. The
  // assertion returns from this helper only: after a failure the calling test goes on with its
  // next line, without the settle.
  template <class T>
  void ok(runtime::Task<T> task) {
    auto done = await(task);
    ASSERT_TRUE(done) << done.error().code << " " << done.error().message;
    settle();
  }
  // Awaits a call that must fail and gives its error code. An unexpected success gives an empty
  // text, so the caller's comparison fails as well. It does not settle; a test that looks at state
  // or events afterwards has to do that itself.
  template <class T>
  std::string refused(runtime::Task<T> task) {
    auto done = await(task);
    EXPECT_FALSE(done);
    return done ? std::string() : done.error().code;
  }
  // What Python's json makes of a text the core answered (its canonical dump).
  static json python_reads(const std::string& text) {
    // A second, independent parser judges the text. Callers pass `value_or("")`, so a failed call
    // arrives here as an empty text, which Python refuses with a nonzero exit code.
    auto python = velmora::testing::run_python("import json, sys\nprint(json.dumps(json.loads(sys.stdin.read())))\n", {}, text);
    EXPECT_EQ(python.exit_code, 0) << python.err;
    return json::parse(python.out);
  }

  const SessionId sid{"3b241101-e2bb-4255-8caf-4136c566a962"};
  CoreStream<EventToUI> stream;
  // Grows over the whole test, so a test clears it just before the request whose answers it
  // counts.
  std::vector<json> events;
};

TEST_F(SessionServices, TheRemoteSideReceivesKeysMouseAndTextInTheirOrder) {
  ok(impl->sessionHandleUiKeyEvent(sid, "a", 0x04, 10, true));
  // The first three flags come back in the log as down false, press true and alt true; the
  // remaining three are all false.
  ok(impl->sessionInputKey(sid, "VK_ENTER", false, true, true, false, false, false));
  // The message is passed on with its JSON types untouched: "true" stays a text here, and the 120
  // of the pointer message below stays a number.
  ok(impl->sessionSendMouse(sid, R"({"type":"down","buttons":"left","ctrl":"true"})"));
  ok(impl->sessionSendPointer(sid, R"({"k":"touch","v":{"t":"scale","v":120}})"));
  ok(impl->sessionInputString(sid, "héllo"));
  // Only a JSON object is taken: an empty text, an array, a cut-off object and a bare string are
  // each refused. They are sent before the log is read, so the exact comparison below also shows
  // that none of them left an entry.
  for (const char* bad : {"", "[1,2]", "{\"type\":", "\"down\""}) {
    EXPECT_EQ(refused(impl->sessionSendMouse(sid, bad)), "INVALID_ARGUMENT") << bad;
  }
  const json input = session_state()["input"];
  const json expected = json::array({
      {{"kind", "key"}, {"character", "a"}, {"usbHid", 4}, {"lockModes", 10}, {"down", true}},
      {{"kind", "named_key"}, {"name", "VK_ENTER"}, {"down", false}, {"press", true}, {"alt", true}, {"ctrl", false},
       {"shift", false}, {"command", false}},
      {{"kind", "mouse"}, {"msg", {{"type", "down"}, {"buttons", "left"}, {"ctrl", "true"}}}},
      {{"kind", "pointer"}, {"msg", {{"k", "touch"}, {"v", {{"t", "scale"}, {"v", 120}}}}}},
      {{"kind", "text"}, {"value", "héllo"}},
  });
  EXPECT_EQ(input, expected) << input.dump();
}

TEST_F(SessionServices, InputSettingsAreThePeersAndTheInputSourceIsTheProcesss) {
  auto speed = impl->sessionGetTrackpadSpeed(sid);
  auto none = await(speed);
  ASSERT_TRUE(none);
  // Two layers are checked: the outer result says the call succeeded, the inner optional says
  // whether a speed is set at all.
  EXPECT_FALSE(none->has_value());
  ok(impl->sessionSetTrackpadSpeed(sid, 250));
  auto again = impl->sessionGetTrackpadSpeed(sid);
  auto read = await(again);
  ASSERT_TRUE(read);
  EXPECT_EQ(*read, std::optional<int32_t>(250));
  // The number set through the session is stored as the text "250" under the peer's option, which
  // is why the peer's option can be read and cleared directly here.
  EXPECT_EQ(impl->mainGetPeerOptionSync("123456789", "trackpad-speed").value_or(""), "250");
  // Without a speed of its own the peer's sessions take the default speed of new sessions; its own speed wins.
  ok(impl->mainSetUserDefaultOption("trackpad-speed", "40"));
  // The assignment yields `again` itself, so `await` gets a named future that outlives the call.
  EXPECT_EQ(*await(again = impl->sessionGetTrackpadSpeed(sid)), std::optional<int32_t>(250));
  // An empty value removes the setting. With 250 for the peer and 40 as default, the session reads
  // 250; once the peer's is cleared it reads 40; once the default is cleared too, it reads
  // nothing.
  ok(impl->mainSetPeerOption("123456789", "trackpad-speed", ""));
  EXPECT_EQ(*await(again = impl->sessionGetTrackpadSpeed(sid)), std::optional<int32_t>(40));
  ok(impl->mainSetUserDefaultOption("trackpad-speed", ""));
  EXPECT_FALSE(await(again = impl->sessionGetTrackpadSpeed(sid))->has_value());
  ok(impl->sessionSetTrackpadSpeed(sid, 250));
  // The fallback is chosen to be the wrong answer: "x" counts as a value, so a failed call cannot
  // pass for an unset option. Other checks do the same, such as `value_or(true)` where false is
  // expected.
  EXPECT_FALSE(impl->sessionGetReverseMouseWheelSync(sid).value_or(std::string("x")).has_value());
  ok(impl->sessionSetReverseMouseWheel(sid, "Y"));
  EXPECT_EQ(impl->sessionGetReverseMouseWheelSync(sid).value_or(std::nullopt), std::optional<std::string>("Y"));

  // The getter takes no session, unlike the setter: one choice holds for the process.
  EXPECT_EQ(impl->mainGetInputSource().value_or(""), "Input source 1");
  ok(impl->mainSetInputSource(sid, "Input source 2"));
  EXPECT_EQ(impl->mainGetInputSource().value_or(""), "Input source 2");
  EXPECT_EQ(refused(impl->mainSetInputSource(sid, "Input source 9")), "INVALID_ARGUMENT");
  const json sources = python_reads(impl->mainSupportedInputSource().value_or(""));
  ASSERT_TRUE(sources.is_array());
  ASSERT_GE(sources.size(), 2u) << "fewer than two sources hide the menu";
  bool has_second = false;
  for (const json& pair : sources) {
    // Each source is a pair of texts; the first is the name that `mainSetInputSource` accepts.
    ASSERT_TRUE(pair.is_array() && pair.size() == 2 && pair[0].is_string() && pair[1].is_string()) << pair.dump();
    has_second = has_second || pair[0] == "Input source 2";
  }
  EXPECT_TRUE(has_second);
  EXPECT_EQ(refused(impl->setLocalKbLayoutType("Dvorak")), "INVALID_ARGUMENT");
  ok(impl->setLocalKbLayoutType("ISO"));
  EXPECT_EQ(impl->getLocalKbLayoutType().value_or(""), "ISO");
  // The stand-in cannot move this computer's pointer, and says so rather than pretending.
  EXPECT_EQ(impl->mainSetCursorPosition(10, 10).value_or(true), false);
}

TEST_F(SessionServices, ChatVoiceCallsAndRecordingAnswerThroughTheSessionsEvents) {
  ok(impl->sessionSendChat(sid, "hello there"));
  EXPECT_EQ(session_state()["chat"], json::array({"hello there"}));

  events.clear();
  ok(impl->sessionRequestVoiceCall(sid));
  // The size is asserted, not just expected, because the next line indexes the list.
  ASSERT_EQ(events.size(), 1u);
  // Comparing the whole object rules out additional fields; where only "name" is compared, as for
  // the closed call, other fields may be present.
  EXPECT_EQ(events[0], json({{"name", "on_voice_call_waiting"}}));
  EXPECT_EQ(session_state()["voice_call"], "waiting");
  events.clear();
  ok(impl->sessionCloseVoiceCall(sid));
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0]["name"], "on_voice_call_closed");
  EXPECT_EQ(session_state()["voice_call"], "");

  // Nothing is recorded: a start is refused, a stop is already true and says so.
  EXPECT_EQ(refused(impl->sessionRecordScreen(sid, true)), "NOT_SUPPORTED");
  events.clear();
  ok(impl->sessionRecordScreen(sid, false));
  ASSERT_EQ(events.size(), 1u);
  // "start" is the text "false", not a JSON boolean, and the comparison tells the two apart.
  EXPECT_EQ(events[0], json({{"name", "record_status"}, {"start", "false"}}));
  EXPECT_EQ(impl->sessionGetIsRecording(sid).value_or(true), false);
  // A screenshot answers its "screenshot" event with the reason it cannot be taken.
  events.clear();
  // The call itself succeeds; the failure travels in the event's "msg", whose wording is left open
  // as long as it is not empty.
  ok(impl->sessionTakeScreenshot(sid, 0));
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0]["name"], "screenshot");
  EXPECT_FALSE(events[0]["msg"].get<std::string>().empty());

  auto inputs = impl->mainGetSoundInputs();
  auto sound = await(inputs);
  ASSERT_TRUE(sound);
  EXPECT_TRUE(sound->empty());
  // The flag selects one of two separate settings: the device set under true must not show up
  // under false.
  ok(impl->setVoiceCallInputDevice(true, "USB mic"));
  auto cm_device = impl->getVoiceCallInputDevice(true);
  auto cm = await(cm_device);
  auto own_device = impl->getVoiceCallInputDevice(false);
  auto own = await(own_device);
  ASSERT_TRUE(cm && own);
  EXPECT_EQ(*cm, "USB mic");
  EXPECT_EQ(*own, "");
  EXPECT_EQ(python_reads(impl->mainGetPrinterNames().value_or("")), json::array());
  EXPECT_EQ(refused(impl->sessionPrinterResponse(sid, 7, "/tmp/job.pdf", "")), "NOT_FOUND");
}

TEST_F(SessionServices, ProductSessionRequestsAreAnsweredByTheEventOfTheirNameWithTheirRequestId) {
  // The caller matches an answer by its request id; an id that is no text, or a value that is no JSON object,
  // still gets its answer (one no caller waits for) and leaves the core running. A peer that is no product Mac
  // carries out none of them: each answer, the JSON text of the event's "value", is a failure.
  struct Case {
    // Keys are spelled with a hyphen, while the events that answer them use an underscore.
    const char* key;
    std::string value;
    const char* event;  // nullptr: no event answers
    // The id expected in the answer. Only a text is echoed: "a1" comes back as "a1", but 5, null
    // and ["w3"] each come back as an empty text. The drop case leaves it unused, since its answer
    // is matched by job number.
    json request_id;
  };
  const std::vector<Case> cases = {
      {"velmora-display", R"({"action":"create","request_id":"7f1c6b1e-1d2a-4c2e-9a51-2b1f0d9e4c11","width":2048,"height":1152})",
       "velmora_display", "7f1c6b1e-1d2a-4c2e-9a51-2b1f0d9e4c11"},
      {"velmora-display", R"({"action":"remove","request_id":"a1","display":1})", "velmora_display", "a1"},
      {"velmora-workspace", R"({"action":"query","request_id":"w1","display":0})", "velmora_workspace", "w1"},
      {"velmora-workspace", R"({"action":"next","request_id":"w2","display":0,"expected":"t"})", "velmora_workspace", "w2"},
      {"velmora-drop", R"({"action":"drop","job":3,"paths":["/tmp/a"],"display":0,"x":1,"y":2,"width":9,"height":9})",
       "velmora_drop", ""},
      {"velmora-display", R"({"action":"create","request_id":5})", "velmora_display", ""},
      {"velmora-display", R"({"action":"create","request_id":null})", "velmora_display", ""},
      {"velmora-workspace", R"({"action":"query","request_id":["w3"]})", "velmora_workspace", ""},
      {"velmora-display", "not json", "velmora_display", ""},
      {"velmora-display", R"(["create"])", "velmora_display", ""},
      {"continue-insecure-connection", "Y", nullptr, ""},
  };
  for (const Case& c : cases) {
    events.clear();
    // Even "not json" must make this call succeed; the refusal is carried by the event alone.
    ok(impl->sessionSetCommon(sid, c.key, c.value));
    if (c.event == nullptr) {
      EXPECT_TRUE(events.empty()) << c.key << " " << c.value;
      continue;
    }
    ASSERT_EQ(events.size(), 1u) << c.key << " " << c.value;
    EXPECT_EQ(events[0]["name"], c.event) << c.value;
    // The event's "value" is JSON held as text inside JSON, so it needs a parse of its own after
    // the listener's.
    const json answer = python_reads(events[0]["value"].get<std::string>());
    // The conversion to std::string makes this a comparison of text; two `const char*` would be
    // compared by address.
    if (std::string(c.event) == "velmora_drop") {
      EXPECT_EQ(answer["job"], 3) << c.value;
      EXPECT_EQ(answer["phase"], "error") << c.value;
      EXPECT_FALSE(answer["detail"].get<std::string>().empty()) << c.value;
      continue;
    }
    EXPECT_EQ(answer["request_id"], c.request_id) << c.value;
    EXPECT_EQ(answer["success"], false) << c.value;
    EXPECT_FALSE(answer["error"].get<std::string>().empty()) << c.value;
  }
}

TEST_F(SessionServices, TheAuditNoteAndGuidAreKeptPerSession) {
  EXPECT_EQ(impl->sessionGetAuditServerSync(sid, "conn").value_or("x"), "");
  const std::string conn = impl->sessionGetConnSessionId(sid).value_or("");
  // The text form of a UUID: 32 hexadecimal digits and 4 hyphens. The second request must give the
  // same id, so it is not made anew on each call.
  EXPECT_EQ(conn.size(), 36u) << conn;
  EXPECT_EQ(impl->sessionGetConnSessionId(sid).value_or(""), conn);
  EXPECT_EQ(impl->sessionGetAuditGuid(sid).value_or("x"), "");
  ok(impl->sessionSetAuditGuid(sid, "guid-1"));
  ok(impl->sessionSendNote(sid, "fixed the printer"));
  // Read after the note was sent, so this also shows that sending a note leaves the guid in place.
  EXPECT_EQ(impl->sessionGetAuditGuid(sid).value_or(""), "guid-1");
  EXPECT_EQ(impl->sessionGetLastAuditNote(sid).value_or(""), "fixed the printer");
}

TEST_F(SessionServices, ViewChoicesAreKeptForThePeerAndRefuseUnknownValues) {
  struct Case {
    // Pointers to members let the three getter and setter pairs run through the same steps.
    runtime::Task<CoreResult<std::optional<std::string>>> (ParlaneImpl::*get)(const SessionId&);
    runtime::Task<CoreResult<void>> (ParlaneImpl::*set)(const SessionId&, const std::string&);
    std::string good, bad;
  } cases[] = {
      {&ParlaneImpl::sessionGetViewStyle, &ParlaneImpl::sessionSetViewStyle, "adaptive", "stretched"},
      {&ParlaneImpl::sessionGetScrollStyle, &ParlaneImpl::sessionSetScrollStyle, "scrolledge", "scrollwild"},
      {&ParlaneImpl::sessionGetImageQuality, &ParlaneImpl::sessionSetImageQuality, "balanced", "perfect"},
  };
  for (auto& c : cases) {
    // `->*` needs the raw pointer, and the outer parentheses are required because a call binds
    // tighter than `->*`.
    auto before = (impl.get()->*c.get)(sid);
    auto absent = await(before);
    ASSERT_TRUE(absent);
    EXPECT_FALSE(absent->has_value()) << c.good;
    ok((impl.get()->*c.set)(sid, c.good));
    // The bad value is tried after the good one was stored, so the read that follows shows that a
    // refusal leaves the earlier choice standing.
    EXPECT_EQ(refused((impl.get()->*c.set)(sid, c.bad)), "INVALID_ARGUMENT") << c.bad;
    auto after = (impl.get()->*c.get)(sid);
    auto read = await(after);
    ASSERT_TRUE(read);
    EXPECT_EQ(*read, std::optional<std::string>(c.good));
  }
  ok(impl->sessionSetCustomImageQuality(sid, 75));
  auto quality = impl->sessionGetCustomImageQuality(sid);
  auto custom = await(quality);
  ASSERT_TRUE(custom);
  // The quality is set as a single number but read as a list: 75 comes back as a list of one
  // element.
  EXPECT_EQ(*custom, std::optional<std::vector<int32_t>>(std::vector<int32_t>{75}));
  ok(impl->sessionSetCustomFps(sid, 45));
  auto fps = impl->sessionGetOption(sid, "custom-fps");
  auto fps_read = await(fps);
  ASSERT_TRUE(fps_read);
  EXPECT_EQ(*fps_read, std::optional<std::string>("45"));
  ok(impl->sessionSetUiOption(sid, "custom_scale_percent", "150"));
  // Set through the session and read by the peer's id, which shows the option belongs to the peer
  // and not to this session.
  EXPECT_EQ(impl->mainGetPeerUiOptionSync("123456789", "custom_scale_percent").value_or(""), "150");
  const json codecs = python_reads(
      [&] {
        // The lambda gives the future a name to await, and turns a failure into an empty text that
        // `python_reads` reports.
        auto asked = impl->sessionAlternativeCodecs(sid);
        auto text = await(asked);
        return text ? *text : std::string();
      }());
  for (const char* codec : {"vp8", "av1", "h264", "h265"}) EXPECT_EQ(codecs[codec], false) << codec;
}

TEST_F(SessionServices, RequestsOnlyTheRemoteSideCanCarryOutReachItWithoutTheirSecrets) {
  ok(impl->sessionRefresh(sid, 1));
  ok(impl->sessionChangeResolution(sid, 0, 1920, 1080));
  ok(impl->sessionToggleVirtualDisplay(sid, 2, true));
  ok(impl->sessionLockScreen(sid));
  const json input = session_state()["input"];
  // Stops the test before the entries are indexed. These requests share the log with keys and
  // mouse input, in the order they were called.
  ASSERT_EQ(input.size(), 4u) << input.dump();
  EXPECT_EQ(input[0], json({{"kind", "refresh"}, {"display", 1}}));
  EXPECT_EQ(input[1], json({{"kind", "change_resolution"}, {"display", 0}, {"width", 1920}, {"height", 1080}}));
  EXPECT_EQ(input[2], json({{"kind", "toggle_virtual_display"}, {"index", 2}, {"on", true}}));
  EXPECT_EQ(input[3], json({{"kind", "lock_screen"}}));
}

// Restarting, elevating or trading sides with the loopback peer would act on this machine itself: each answers a
// clear refusal with its reason, reaches no input log, and the administrator's password is kept nowhere.
TEST_F(SessionServices, RestartElevationAndSwitchingSidesAreRefusedWithTheirReason) {
  struct Case {
    const char* what;
    // Held as a function, so each request is made only when its turn in the loop comes.
    std::function<CoreFuture<void>()> call;
    const char* reason;
  };
  const std::vector<Case> cases{
      {"restart", [&] { return impl->sessionRestartRemoteDevice(sid); }, "cannot restart the remote device"},
      {"elevate", [&] { return impl->sessionElevateDirect(sid); }, "cannot elevate the remote session"},
      {"elevate with logon", [&] { return impl->sessionElevateWithLogon(sid, "admin", "hunter2-secret"); },
       "cannot elevate the remote session"},
      {"switch sides", [&] { return impl->sessionSwitchSides(sid); }, "cannot switch sides"},
  };
  for (const Case& c : cases) {
    auto calling = c.call();
    auto done = await(calling);
    // Asserted because the error is read next, which a successful result would not have.
    ASSERT_FALSE(done) << c.what;
    EXPECT_EQ(done.error().code, "NOT_SUPPORTED") << c.what;
    EXPECT_NE(done.error().message.find(c.reason), std::string::npos) << c.what << ": " << done.error().message;
  }
  // These calls did not go through `ok`, so anything they may have posted is let through before
  // the state is read.
  settle();
  const json state = session_state();
  EXPECT_TRUE(state["input"].empty()) << state["input"].dump();
  // The whole state is searched as text, so the password would be found in whichever field it had
  // ended up.
  EXPECT_EQ(state.dump().find("hunter2"), std::string::npos);
}

TEST_F(SessionServices, TheSystemFamilyDescribesThisComputerAndRefusesWhatItCannotDo) {
  auto asked_home = impl->mainGetHomeDir();
  auto dir = await(asked_home);
  ASSERT_TRUE(dir);
  auto python = velmora::testing::run_python("import os\nprint(os.path.expanduser('~'))\n");
  ASSERT_EQ(python.exit_code, 0) << python.err;
  // Python's `print` ends its line with a newline, so one is added to the core's answer before the
  // two are compared.
  EXPECT_EQ(*dir + "\n", python.out);
  auto version = impl->mainGetVersion();
  auto v = await(version);
  ASSERT_TRUE(v);
  EXPECT_EQ(*v, "0.1.0");
  EXPECT_EQ(python_reads(impl->mainSupportedPrivacyModeImpls().value_or("")), json::array());
  const json hw = python_reads(impl->mainSupportedHwdecodings().value_or(""));
  EXPECT_EQ(hw, json({{"h264", false}, {"h265", false}}));
  EXPECT_FALSE(impl->mainIsCanScreenRecording(false)) << "left unprovided: a clear failure";
  // Here the call must succeed and answer false; the line above checks the result itself and so
  // expects the call to fail.
  EXPECT_FALSE(impl->mainIsInstalledDaemon(false).value_or(true));
  EXPECT_EQ(refused(impl->installInstallMe(" startmenu", "/opt/velmora")), "NOT_SUPPORTED");
  EXPECT_EQ(refused(impl->mainStartService()), "NOT_SUPPORTED");
  EXPECT_EQ(refused(impl->mainWol("123456789")), "NOT_SUPPORTED");
  EXPECT_EQ(refused(impl->mainRemoveDiscovered("123456789")), "NOT_FOUND");
  EXPECT_FALSE(impl->mainIsShareRdp().value_or(true));
  ok(impl->mainSetShareRdp(true));
  EXPECT_TRUE(impl->mainIsShareRdp().value_or(false));
  // The update check ends with its global event and no address.
  auto global = impl->startGlobalEventStream("main");
  std::vector<json> global_events;
  global.listen([&](std::string text) { global_events.push_back(json::parse(text)); });
  // The subscription is in place before the request below. The list is not cleared in between, so
  // the count of one also shows that nothing arrived earlier.
  settle();
  ok(impl->mainGetSoftwareUpdateUrl());
  ASSERT_EQ(global_events.size(), 1u);
  EXPECT_EQ(global_events[0], json({{"name", "check_software_update_finish"}}));
  // The listener holds `global_events` by reference, and that vector is destroyed before `global`
  // because it was declared after it. Closing and settling here lets outstanding deliveries run
  // while the vector still exists.
  global.close();
  settle();
}

}  // namespace
}  // namespace velmora::ui::bridge::testing
