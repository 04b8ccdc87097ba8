// The session's models of the floating panels and the toolbar, against the stand-in core: the quality monitor and
// its network-health tracker, recording and elevation state, the chat with its voice calls and unread counts, and
// the input model's keyboard side and relative mouse mode. Events come from the scripted remote side; what the
// models send is read from the core's call log and from what its remote side received. Time runs on the manual
// clock.

#include <gtest/gtest.h>

#include "session_test_support.hpp"
#include "velmora/testing/oracle.hpp"
#include "velmora/ui/models/chat_conversation_menu.hpp"
#include "velmora/ui/models/shared_states.hpp"
#include "velmora/ui/runtime/completer.hpp"

namespace velmora::ui::models {
namespace {

using nlohmann::json;
using testing::peer_info_event;

const json kTwoDisplaysWithoutIds = json::array({{{"x", 0}, {"y", 0}, {"width", 1920}, {"height", 1080}},
                                                 {{"x", 1920}, {"y", 0}, {"width", 1280}, {"height", 1024}}});
using testing::kThreeDisplays;

class SessionModels : public testing::SessionFixture {
 protected:
  void SetUp() override {
    SessionFixture::SetUp();
    toast_watch = toasts.toasts().listen([this](const std::vector<common::Toast>& shown) {
      for (const auto& toast : shown) {
        if (std::find(toast_texts.begin(), toast_texts.end(), toast.text) == toast_texts.end()) toast_texts.push_back(toast.text);
      }
    });
  }
  void TearDown() override {
    toast_watch.reset();
    SessionFixture::TearDown();
  }
  // A started session whose peer has reported itself.
  void connect(const std::string& peer, json info) {
    start(peer);
    push(info);
  }
  json remote_input() {
    return backdoor->take_json(backdoor->parlane_test_session_state(sid().c_str()))["input"];
  }
  json remote_input_of(const std::string& kind) {
    json out = json::array();
    for (const json& entry : remote_input()) {
      if (entry["kind"] == kind) out.push_back(entry);
    }
    return out;
  }
  bool toasted(const std::string& text) const {
    return std::find(toast_texts.begin(), toast_texts.end(), text) != toast_texts.end();
  }

  std::vector<std::string> toast_texts;
  runtime::Subscription toast_watch;
};

// --- quality monitor ------------------------------------------------------------------------------------------------

TEST_F(SessionModels, QualityReportsKeepEachFigureAndSpreadTheFrameRateOverTheShownDisplays) {
  struct Case {
    json displays;
    int current;
    std::string fps;
  } cases[] = {
      {kTwoDisplaysWithoutIds, -1, "30 25"},
      {kThreeDisplays, -1, "30 25 0"},
      {kTwoDisplaysWithoutIds, 1, "25"},
      {kTwoDisplaysWithoutIds, 0, "30"},
  };
  for (const auto& c : cases) {
    ffi.reset();
    connect("123456789", peer_info_event(c.displays, c.current));
    int notified = 0;
    auto watch = ffi->qualityMonitorModel().listen([&] { ++notified; });
    push({{"name", "update_quality_status"}, {"speed", "1.2MB/s"}, {"fps", json{{"0", 30}, {"1", 25}}.dump()},
          {"delay", "40"}, {"target_bitrate", "2000k"}, {"codec_format", "VP9"}, {"chroma", "4:2:0"}});
    const QualityMonitorData& data = ffi->qualityMonitorModel().data();
    EXPECT_EQ(data.fps, std::optional<std::string>(c.fps)) << c.displays.size() << " displays, current " << c.current;
    EXPECT_EQ(data.speed, std::optional<std::string>("1.2MB/s"));
    EXPECT_EQ(data.chroma, std::optional<std::string>("4:2:0"));
    EXPECT_EQ(notified, 1);
  }
  // An empty figure keeps the last one; a figure that is no text ends the report where it stands, silently.
  int notified = 0;
  auto watch = ffi->qualityMonitorModel().listen([&] { ++notified; });
  push({{"name", "update_quality_status"}, {"speed", ""}, {"delay", "55"}});
  EXPECT_EQ(ffi->qualityMonitorModel().data().speed, std::optional<std::string>("1.2MB/s"));
  EXPECT_EQ(ffi->qualityMonitorModel().data().delay, std::optional<std::string>("55"));
  EXPECT_EQ(notified, 1);
  push({{"name", "update_quality_status"}, {"speed", "9MB/s"}, {"fps", "not json"}, {"delay", "99"}});
  EXPECT_EQ(ffi->qualityMonitorModel().data().speed, std::optional<std::string>("9MB/s"));
  EXPECT_EQ(ffi->qualityMonitorModel().data().delay, std::optional<std::string>("55"));
  push({{"name", "update_quality_status"}, {"speed", 12}, {"codec_format", "AV1"}});
  EXPECT_EQ(ffi->qualityMonitorModel().data().codecFormat, std::optional<std::string>("VP9"));
  EXPECT_EQ(notified, 1) << "a malformed report tells nobody";
}

TEST_F(SessionModels, AProductPeersDelaysTurnIntoTheOverlaysWarningAndGoStale) {
  connect("vlr-5511", peer_info_event(kTwoDisplaysWithoutIds));
  QualityMonitorModel& quality = ffi->qualityMonitorModel();
  ASSERT_TRUE(quality.velmoraRemote());
  EXPECT_EQ(quality.velmoraDelay(), kNoDelayYet);
  EXPECT_EQ(quality.networkWarning(), std::nullopt);
  auto report = [&](const std::string& delay) { push({{"name", "update_quality_status"}, {"delay", delay}}); };
  report("650");
  report("700");
  EXPECT_EQ(quality.networkWarning(), std::nullopt) << "two slow reports are not yet slow";
  report("650");
  EXPECT_EQ(quality.networkWarning(), std::optional<std::string>(kNetworkSlowWarning));
  EXPECT_EQ(quality.velmoraDelay(), "650ms");
  report("299");
  report("100");
  EXPECT_EQ(quality.networkWarning(), std::optional<std::string>(kNetworkSlowWarning));
  report("20");
  EXPECT_EQ(quality.networkWarning(), std::nullopt);
  scheduler.advance(std::chrono::milliseconds(7999));
  EXPECT_EQ(quality.velmoraDelay(), "20ms");
  scheduler.advance(std::chrono::milliseconds(1));
  EXPECT_EQ(quality.velmoraDelay(), kNoDelayYet);
  EXPECT_EQ(quality.networkWarning(), std::optional<std::string>(kNetworkStaleWarning));
  // Other peers have no tracker at all.
  ffi.reset();
  connect("123456789", peer_info_event(kTwoDisplaysWithoutIds));
  push({{"name", "update_quality_status"}, {"delay", "900"}});
  push({{"name", "update_quality_status"}, {"delay", "900"}});
  push({{"name", "update_quality_status"}, {"delay", "900"}});
  EXPECT_FALSE(ffi->qualityMonitorModel().networkHealth().slow());
  EXPECT_EQ(ffi->qualityMonitorModel().networkWarning(), std::nullopt);
}

TEST_F(SessionModels, TheOverlayFollowsTheSessionsToggleOption) {
  start("123456789");
  QualityMonitorModel& quality = ffi->qualityMonitorModel();
  int notified = 0;
  auto watch = quality.listen([&] { ++notified; });
  auto first = quality.checkShowQualityMonitor(sid());
  ASSERT_TRUE(bridge::testing::settle_until_ready(*backdoor, scheduler, first));
  EXPECT_FALSE(quality.show());
  EXPECT_EQ(notified, 0);
  auto toggled = impl->sessionToggleOption(ffi->sessionId(), "show-quality-monitor");
  ASSERT_TRUE(bridge::testing::settle_until_ready(*backdoor, scheduler, toggled));
  auto second = quality.checkShowQualityMonitor(sid());
  ASSERT_TRUE(bridge::testing::settle_until_ready(*backdoor, scheduler, second));
  EXPECT_TRUE(quality.show());
  EXPECT_EQ(notified, 1);
  backdoor->script("session_get_toggle_option", json{{"error", {{"code", "BROKEN"}}}});
  auto failing = quality.checkShowQualityMonitor(sid());
  ASSERT_TRUE(bridge::testing::settle_until_ready(*backdoor, scheduler, failing));
  ASSERT_FALSE(failing.result());
  EXPECT_EQ(failing.result().error().code, "BROKEN");
  EXPECT_TRUE(quality.show());
}

// --- recording and elevation ----------------------------------------------------------------------------------------

TEST_F(SessionModels, RecordingChangesOnlyWhenTheCoreReportsIt) {
  connect("123456789", peer_info_event(kTwoDisplaysWithoutIds, -1));
  RecordingModel& recording = ffi->recordingModel();
  auto toggle = recording.toggle();
  ASSERT_TRUE(bridge::testing::settle_until_ready(*backdoor, scheduler, toggle));
  // A start first refreshes every shown display, then asks the core, which cannot record.
  const json refreshed = remote_input_of("refresh");
  EXPECT_EQ(refreshed, json::array({{{"kind", "refresh"}, {"display", 0}}, {{"kind", "refresh"}, {"display", 1}}}));
  EXPECT_EQ(backdoor->calls_of("session_record_screen").back()["args"]["start"], true);
  EXPECT_FALSE(recording.start());
  EXPECT_TRUE(logged("session_record_screen failed: the stand-in core cannot record the screen"));

  push({{"name", "record_status"}, {"start", "true"}});
  EXPECT_TRUE(recording.start());
  // Stopping: the core answers with "record_status" false.
  auto stop = recording.toggle();
  ASSERT_TRUE(bridge::testing::settle_until_ready(*backdoor, scheduler, stop));
  settle();
  EXPECT_EQ(backdoor->calls_of("session_record_screen").back()["args"]["start"], false);
  EXPECT_FALSE(recording.start());

  // Only remote-desktop and camera-view windows take the report.
  ffi.reset();
  context.role = WindowRole::kFileTransfer;
  start("123456789");
  push({{"name", "record_status"}, {"start", "true"}});
  EXPECT_FALSE(ffi->recordingModel().start());
}

TEST_F(SessionModels, ElevationIsOfferedToWindowsPeersWithoutSecureAttention) {
  struct Case {
    std::string platform, sas;
    bool canElevate;
  } cases[] = {{"Windows", "false", true}, {"Windows", "true", false}, {"Linux", "false", false}};
  for (const auto& c : cases) {
    ffi.reset();
    json info = peer_info_event(kTwoDisplaysWithoutIds);
    info["platform"] = c.platform;
    info["sas_enabled"] = c.sas;
    connect("123456789", info);
    EXPECT_EQ(ffi->elevationModel().canElevate(), c.canElevate) << c.platform << " " << c.sas;
    push({{"name", "portable_service_running"}, {"running", "true"}});
    EXPECT_TRUE(ffi->elevationModel().running());
    EXPECT_FALSE(ffi->elevationModel().showRequestMenu());
    push(info);
    EXPECT_FALSE(ffi->elevationModel().running()) << "each peer information resets it";
  }
}

// --- chat -----------------------------------------------------------------------------------------------------------

TEST_F(SessionModels, ChatMessagesCountAsUnreadOnAHiddenTabAndBringAMinimisedWindowForward) {
  UnreadChatCountState::init(registry, "123456789", 0);
  connect("123456789", peer_info_event(kTwoDisplaysWithoutIds));
  ChatModel& chat = ffi->chatModel();
  bool selected = true, minimized = false;
  std::vector<std::string> shown;
  chat.hooks.isTabSelected = [&](const std::string&) { return selected; };
  chat.hooks.isWindowMinimized = [&] { return minimized; };
  chat.hooks.showTab = [&](const std::string& peer) { shown.push_back(peer); };
  push({{"name", "chat_client_mode"}, {"text", "hello"}});
  selected = false;
  push({{"name", "chat_client_mode"}, {"text", "are you there?"}});
  minimized = true;
  push({{"name", "chat_client_mode"}});
  ASSERT_EQ(chat.messages(ChatModel::kClientModeId).size(), 3u);
  EXPECT_EQ(chat.messages(ChatModel::kClientModeId)[1].text, "are you there?");
  EXPECT_EQ(chat.messages(ChatModel::kClientModeId)[2].text, "") << "an absent text is the empty text";
  EXPECT_FALSE(chat.messages(ChatModel::kClientModeId)[0].outgoing);
  EXPECT_EQ(UnreadChatCountState::find(registry, "123456789")->get(), 1);
  EXPECT_EQ(shown, std::vector<std::string>{"123456789"});
  // The connection manager's form names the connection; an id that is no number is dropped.
  push({{"name", "chat_server_mode"}, {"id", "7"}, {"text", "from client 7"}});
  push({{"name", "chat_server_mode"}, {"id", "seven"}, {"text", "lost"}});
  ASSERT_EQ(chat.messages(7).size(), 1u);
  EXPECT_EQ(chat.messages(7)[0].text, "from client 7");
}

TEST_F(SessionModels, SentMessagesAreTrimmedAndGoToThePeerOrToTheCurrentClient) {
  connect("123456789", peer_info_event(kTwoDisplaysWithoutIds));
  ChatModel& chat = ffi->chatModel();
  int focused = 0;
  chat.hooks.focusInput = [&] { ++focused; };
  chat.send("  hi there \n");
  chat.send(" \t ");
  settle();
  EXPECT_EQ(backdoor->take_json(backdoor->parlane_test_session_state(sid().c_str()))["chat"], json::array({"hi there"}));
  ASSERT_EQ(chat.messages(ChatModel::kClientModeId).size(), 1u);
  EXPECT_TRUE(chat.messages(ChatModel::kClientModeId)[0].outgoing);
  EXPECT_EQ(focused, 1);
  chat.changeCurrentId(4);
  chat.send("to the client");
  settle();
  const json cm = backdoor->calls_of("cm_send_chat");
  ASSERT_EQ(cm.size(), 1u);
  EXPECT_EQ(cm[0]["args"], json({{"connId", 4}, {"msg", "to the client"}}));
}

TEST_F(SessionModels, TheConversationMenuListsOneRowPerPeerWithItsClientAndChoosingOneMakesItCurrent) {
  connect("123456789", peer_info_event(kTwoDisplaysWithoutIds));
  ChatModel& chat = ffi->chatModel();
  chat.send("hello");
  chat.receive(7, "from a peer not known yet");
  chat.updateConnIdOfKey("555000111", 4);
  chat.receive(4, "first visit");
  // The same peer back under a new id: still one row, read through the new id.
  chat.updateConnIdOfKey("555000111", 9);
  Client alice;
  alice.id = 9;
  alice.name = "Alice";
  alice.peerId = "555000111";
  alice.unreadChatMessageCount = 2;
  Client gone;
  gone.id = 7;
  gone.peerId = "777000777";
  gone.disconnected = true;
  gone.unreadChatMessageCount = 1;
  const ConversationMenu menu =
      conversation_menu(chat, {alice, gone}, [](const std::string& key) { return "[" + key + "]"; });
  EXPECT_EQ(menu.title, "[Chat]");
  EXPECT_EQ(menu.unread, 3);
  const std::vector<ConversationMenuRow> expected = {
      {7, false, "777000777   777000777", false, 1},  // no name: the peer id stands for it; disconnected: no dot
      {ChatModel::kClientModeId, true, "123456789   123456789", false, 0},  // the session's own chat
      {9, false, "Alice   555000111", true, 2},
  };
  EXPECT_EQ(menu.rows, expected);
  choose_conversation(chat, menu.rows[2]);
  EXPECT_EQ(chat.currentId(), 9);
  ASSERT_EQ(chat.messages(9).size(), 1u);
  EXPECT_EQ(chat.messages(9)[0].text, "first visit");
}

TEST_F(SessionModels, AVoiceCallFollowsTheCoresAnswersAndNamesAMicrophoneFailure) {
  connect("123456789", peer_info_event(kTwoDisplaysWithoutIds));
  ChatModel& chat = ffi->chatModel();
  chat.requestVoiceCall();
  settle();
  EXPECT_EQ(chat.voiceCallStatus().get(), VoiceCallStatus::waitingForResponse);
  push({{"name", "on_voice_call_started"}});
  EXPECT_EQ(chat.voiceCallStatus().get(), VoiceCallStatus::connected);
  chat.closeVoiceCall();
  settle();
  EXPECT_EQ(chat.voiceCallStatus().get(), VoiceCallStatus::notStarted);
  EXPECT_EQ(chat.microphoneHint(), std::nullopt);
  push({{"name", "on_voice_call_incoming"}});
  EXPECT_EQ(chat.voiceCallStatus().get(), VoiceCallStatus::incoming);
  push({{"name", "on_voice_call_closed"}, {"reason", "microphone_request_declined"}});
  EXPECT_EQ(chat.microphoneHint(), std::optional<std::string>("microphone_request_declined"));
  push({{"name", "on_voice_call_waiting"}});
  push(peer_info_event(kTwoDisplaysWithoutIds));
  EXPECT_EQ(chat.voiceCallStatus().get(), VoiceCallStatus::notStarted) << "a new peer information ends the call";
}

// --- input: keyboard ------------------------------------------------------------------------------------------------

KeyEvent key(KeyKind kind, uint32_t usb, uint64_t logical, std::optional<std::string> character = std::nullopt,
             bool synthesized = false) {
  return KeyEvent{kind, usb, logical, std::move(character), synthesized, std::chrono::milliseconds(0)};
}

TEST_F(SessionModels, KeyEventsReachTheCoreAsTheyWerePressedWithTheirLockKeys) {
  connect("123456789", peer_info_event(kTwoDisplaysWithoutIds));
  InputModel& input = ffi->inputModel();
  input.lockModes = [] { return kCapsLockBit | kScrollLockBit; };
  // Outside the product the view's own key events reach the core only under "Input source 2".
  input.handleKeyEvent(key(KeyKind::kDown, 0x70004, 'a', "a"));
  settle();
  EXPECT_TRUE(remote_input_of("key").empty());
  auto source = context.stateGlobal.setInputSource(impl.get(), ffi->sessionId(), "Input source 2");
  ASSERT_TRUE(bridge::testing::settle_until_ready(*backdoor, scheduler, source));
  input.handleKeyEvent(key(KeyKind::kDown, 0x700E1, logical_keys::kShiftLeft));
  input.handleKeyEvent(key(KeyKind::kRepeat, 0x70004, 'a', "A"));
  input.handleKeyEvent(key(KeyKind::kUp, 0x70004, 'a'));
  settle();
  const json keys = remote_input_of("key");
  const json expected = json::array({
      {{"kind", "key"}, {"character", ""}, {"usbHid", 225}, {"lockModes", 10}, {"down", true}},
      {{"kind", "key"}, {"character", "A"}, {"usbHid", 4}, {"lockModes", 10}, {"down", true}},
      {{"kind", "key"}, {"character", ""}, {"usbHid", 4}, {"lockModes", 10}, {"down", false}},
  });
  EXPECT_EQ(keys, expected) << keys.dump();
  EXPECT_TRUE(input.shift);
  // Leaving the view releases the held shift at the remote side and clears the flags.
  input.enterOrLeave(false);
  settle();
  const json after = remote_input_of("key");
  ASSERT_EQ(after.size(), 4u);
  EXPECT_EQ(after[3], json({{"kind", "key"}, {"character", ""}, {"usbHid", 225}, {"lockModes", 10}, {"down", false}}));
  EXPECT_FALSE(input.shift);
  EXPECT_FALSE(backdoor->take_json(backdoor->parlane_test_session_state(sid().c_str()))["entered"]);
  // With nothing held, leaving again sends no key.
  input.enterOrLeave(false);
  settle();
  EXPECT_EQ(remote_input_of("key").size(), 4u);
}

TEST_F(SessionModels, KeysHeldWhenTheSessionClosesAreReleasedBeforeTheCoreSessionEnds) {
  struct Case {
    const char* what;
    bool product;  // the product queues key calls one after another; elsewhere they go at once
  };
  for (const Case& c : {Case{"product", true}, Case{"other app", false}}) {
    SCOPED_TRACE(c.what);
    env.isProduct = [product = c.product] { return product; };
    connect("123456789", peer_info_event(kTwoDisplaysWithoutIds));
    if (!c.product) {
      auto source = context.stateGlobal.setInputSource(impl.get(), ffi->sessionId(), "Input source 2");
      ASSERT_TRUE(bridge::testing::settle_until_ready(*backdoor, scheduler, source));
    }
    ffi->inputModel().handleKeyEvent(key(KeyKind::kDown, 0x700E1, logical_keys::kShiftLeft));
    settle();
    ASSERT_EQ(remote_input_of("key").size(), 1u) << "the shift is down at the remote side";
    backdoor->parlane_test_clear_call_log();
    log.clear();

    auto closing = ffi->close();
    ASSERT_TRUE(bridge::testing::settle_until_ready(*backdoor, scheduler, closing));
    settle();
    const std::vector<std::string> names = backdoor->call_names();
    const auto at = [&names](const char* fn) { return std::find(names.begin(), names.end(), fn) - names.begin(); };
    const auto release = at("session_handle_ui_key_event");
    const auto close = at("session_close");
    ASSERT_LT(release, std::ssize(names)) << "the held shift goes up";
    ASSERT_LT(close, std::ssize(names));
    EXPECT_LT(release, close) << "released while the core session still takes it";
    const json sent = backdoor->calls_of("session_handle_ui_key_event");
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0]["args"]["usbHid"], 225);
    EXPECT_EQ(sent[0]["args"]["downOrUp"], false);
    EXPECT_FALSE(std::any_of(log.begin(), log.end(), [](const std::string& l) {
      return l.find("Velmora keyboard dispatch failed") != std::string::npos;
    }));
    ffi.reset();
    settle();
  }
}

TEST_F(SessionModels, TheProductDropsSynthesizedPressesAndKeysWithoutCodes) {
  env.isProduct = [] { return true; };
  connect("123456789", peer_info_event(kTwoDisplaysWithoutIds));
  InputModel& input = ffi->inputModel();
  input.handleKeyEvent(key(KeyKind::kDown, 0, 0, "x"));
  input.handleKeyEvent(key(KeyKind::kUp, 0, 0));
  input.handleKeyEvent(key(KeyKind::kDown, 0x70005, 'b', "b", true));
  input.handleKeyEvent(key(KeyKind::kUp, 0x70005, 'b', std::nullopt, true));
  settle();
  const json keys = remote_input_of("key");
  ASSERT_EQ(keys.size(), 1u) << keys.dump();
  EXPECT_EQ(keys[0]["usbHid"], 5);
  EXPECT_EQ(keys[0]["down"], false);
  // A view-only session sends no key at all.
  ffi->ffiModel().viewOnly = true;
  input.handleKeyEvent(key(KeyKind::kDown, 0x70005, 'b', "b"));
  settle();
  EXPECT_EQ(remote_input_of("key").size(), 1u);
}

TEST_F(SessionModels, ModifierFlagsFollowBothKeysOfTheirKind) {
  connect("123456789", peer_info_event(kTwoDisplaysWithoutIds));
  InputModel& input = ffi->inputModel();
  using namespace logical_keys;
  input.handleKeyDownEventModifiers(key(KeyKind::kDown, 0x700E1, kShiftLeft));
  input.handleKeyDownEventModifiers(key(KeyKind::kDown, 0x700E5, kShiftRight));
  input.handleKeyUpEventModifiers(key(KeyKind::kUp, 0x700E1, kShiftLeft));
  EXPECT_TRUE(input.shift);
  input.handleKeyUpEventModifiers(key(KeyKind::kUp, 0x700E5, kShiftRight));
  EXPECT_FALSE(input.shift);
  input.handleKeyDownEventModifiers(key(KeyKind::kDown, 0x700E3, kMetaLeft));
  input.handleKeyDownEventModifiers(key(KeyKind::kDown, 0, kSuper));
  input.handleKeyUpEventModifiers(key(KeyKind::kUp, 0x700E3, kMetaLeft));
  EXPECT_TRUE(input.command);
  input.handleKeyUpEventModifiers(key(KeyKind::kUp, 0, kSuper));
  EXPECT_FALSE(input.command);
  input.ctrl = input.alt = input.shift = input.command = true;
  Json message = {{"type", "down"}};
  input.modify(message);
  std::vector<std::string> keys;
  for (const auto& [k, v] : message.items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"type", "ctrl", "shift", "alt", "command"}));
}

TEST_F(SessionModels, TheKeyboardModeAndTrackpadSpeedAreReadFromTheCore) {
  struct Case {
    std::optional<int> stored;
    int speed;
  } cases[] = {{std::nullopt, 100}, {5, 100}, {2000, 100}, {10, 10}, {250, 250}};
  for (const auto& c : cases) {
    ffi.reset();
    // The peer's option, as an earlier session stored it (the empty text removes it).
    auto stored = impl->mainSetPeerOption("123456789", "trackpad-speed", c.stored ? std::to_string(*c.stored) : "");
    ASSERT_TRUE(await(stored));
    start("123456789");
    EXPECT_EQ(ffi->inputModel().trackpadSpeed(), c.speed) << c.stored.value_or(-1);
  }
  EXPECT_EQ(ffi->inputModel().keyboardMode(), "");
  push(peer_info_event(kTwoDisplaysWithoutIds));
  EXPECT_EQ(ffi->inputModel().keyboardMode(), "map") << "the mode the session state chose, as the core reports it";
  backdoor->script("session_get_keyboard_mode", json{{"result", nullptr}});
  auto update = ffi->inputModel().updateKeyboardMode();
  ASSERT_TRUE(bridge::testing::settle_until_ready(*backdoor, scheduler, update));
  EXPECT_EQ(ffi->inputModel().keyboardMode(), "legacy");
}

TEST_F(SessionModels, NamedKeysAndMobileTapsNeedTheKeyboardPermission) {
  json info = peer_info_event(kTwoDisplaysWithoutIds);
  info["version"] = "1.3.7";
  connect("123456789", info);
  InputModel& input = ffi->inputModel();
  input.ctrl = true;
  input.inputKey("VK_A");
  auto going_back = input.onMobileBack();
  ASSERT_TRUE(bridge::testing::settle_until_ready(*backdoor, scheduler, going_back));
  auto power = input.onMobilePower();
  drive(150);
  ASSERT_TRUE(power.is_ready());
  settle();
  const json named = remote_input_of("named_key");
  ASSERT_EQ(named.size(), 1u);
  EXPECT_EQ(named[0], json({{"kind", "named_key"}, {"name", "VK_A"}, {"down", false}, {"press", true}, {"alt", false},
                            {"ctrl", true}, {"shift", false}, {"command", false}}));
  const json mouse = remote_input_of("mouse");
  ASSERT_EQ(mouse.size(), 2u) << "a peer before 1.3.8 goes back with the right button";
  EXPECT_EQ(mouse[0]["msg"], json({{"type", "down"}, {"buttons", "right"}, {"ctrl", "true"}}));
  EXPECT_EQ(mouse[1]["msg"]["type"], "up");
  const json keys = remote_input_of("key");
  ASSERT_EQ(keys.size(), 2u);
  EXPECT_EQ(keys[0]["character"], "ui_key");
  EXPECT_EQ(keys[0]["usbHid"], 102);
  EXPECT_EQ(keys[0]["down"], true);
  EXPECT_EQ(keys[1]["down"], false);

  push({{"name", "permission"}, {"keyboard", "false"}});
  input.inputKey("VK_B");
  auto tap = input.tap("left");
  ASSERT_TRUE(bridge::testing::settle_until_ready(*backdoor, scheduler, tap));
  settle();
  EXPECT_EQ(remote_input_of("named_key").size(), 1u);
  EXPECT_EQ(remote_input_of("mouse").size(), 2u);
}

// In the product, mouse messages wait for the core's answer to the one before. When the window loses focus, what is
// still queued behind a slow answer is dropped, a press among it too: it would hold a button down at the remote side
// that no release follows.
TEST_F(SessionModels, AProductPressStillQueuedWhenTheWindowLosesFocusNeverReachesTheCore) {
  env.isProduct = [] { return true; };
  connect("123456789", peer_info_event(kTwoDisplaysWithoutIds));
  settle();
  InputModel& input = ffi->inputModel();
  const std::size_t before = remote_input_of("mouse").size();
  backdoor->parlane_test_hold_posts(true);
  auto moving = input.moveMouse(10, 10);
  auto moving_on = input.moveMouse(20, 20);
  auto pressing = input.sendMouse("down", "left");
  scheduler.run_pending();  // the first move reaches the core; its answer is held
  input.onWindowBlur();
  backdoor->parlane_test_hold_posts(false);
  settle();
  const json mouse = remote_input_of("mouse");
  ASSERT_EQ(mouse.size(), before + 1) << mouse.dump();
  EXPECT_EQ(mouse.back()["msg"], json({{"x", "10"}, {"y", "10"}})) << "only the move that was on its way";
  EXPECT_TRUE(moving.is_ready() && moving_on.is_ready() && pressing.is_ready());
}

// The product queues keys and mouse buttons. A window that closes with input still queued takes its session and
// its session context along while the scheduler lives on (as the tests' scheduler does): the queue's late answer
// for that input must touch neither. Each case has a window context of its own, gone before the queue runs.
TEST_F(SessionModels, InputStillQueuedWhenTheWindowGoesTouchesNothingOfIt) {
  env.isProduct = [] { return true; };
  struct Case {
    const char* name;
    const char* sessionId;
    bool hold_left_first;
    std::function<void(InputModel&)> queue_input;
  };
  const std::vector<Case> cases = {
      {"a key press", "3b241101-e2bb-4255-8caf-4136c566a901", false,
       [](InputModel& input) { input.handleKeyEvent(key(KeyKind::kDown, 0x70004, 'a', "a")); }},
      {"the release of a held button when the window loses focus", "3b241101-e2bb-4255-8caf-4136c566a902", true,
       [](InputModel& input) { input.onWindowBlur(); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto window_context = std::make_unique<SessionContext>(SessionContext{scheduler, env, back, registry, stateGlobal,
                                                                  WindowRole::kRemoteDesktop,
                                                                  [this](const std::string& line) { log.push_back(line); },
                                                                  {}});
    ffi = FFI::create(*window_context, bridge::SessionId(c.sessionId));
    ffi->dialogManager().keyState().setOverlay(&overlay);
    ffi->start("123456789", {});
    settle();
    push(peer_info_event(kTwoDisplaysWithoutIds));
    if (c.hold_left_first) {
      // No ASSERT here: a test that left early would free the context while the session still uses it.
      auto press = ffi->inputModel().sendMouse("down", "left");
      EXPECT_TRUE(bridge::testing::settle_until_ready(*backdoor, scheduler, press));
      const json mouse = remote_input_of("mouse");
      EXPECT_TRUE(std::any_of(mouse.begin(), mouse.end(), [](const json& m) {
        return m["msg"]["type"] == "down" && m["msg"]["buttons"] == "left";
      })) << "the press reached the core: " << mouse.dump();
    }
    c.queue_input(ffi->inputModel());
    // The window goes on the same turn: its session first, then the context around it.
    ffi->dialogManager().dismissAll();
    ffi.reset();
    window_context.reset();
    settle();
    scheduler.advance(std::chrono::seconds(1));
    settle();
  }
}

// In the product the window's clock goes with the window: the queue's answer for input still queued is posted to
// that clock and never delivered, so a wait for it that the input model did not own would stay suspended for good
// (the leak check of the sanitizer build reports it).
TEST_F(SessionModels, InputStillQueuedWhenTheWindowAndItsClockGoLeavesNoWaitBehind) {
  env.isProduct = [] { return true; };
  auto window_clock = std::make_unique<runtime::ManualScheduler>();
  auto window_context = std::make_unique<SessionContext>(SessionContext{*window_clock, env, back, registry, stateGlobal,
                                                                WindowRole::kRemoteDesktop,
                                                                [this](const std::string& line) { log.push_back(line); },
                                                                {}});
  auto turn = [&] {
    settle();
    while (window_clock->run_pending() > 0) {
    }
    settle();
  };
  ffi = FFI::create(*window_context, bridge::SessionId("3b241101-e2bb-4255-8caf-4136c566a903"));
  ffi->dialogManager().keyState().setOverlay(&overlay);
  ffi->start("123456789", {});
  turn();
  push(peer_info_event(kTwoDisplaysWithoutIds));
  turn();
  backdoor->parlane_test_clear_call_log();
  ffi->inputModel().handleKeyEvent(key(KeyKind::kDown, 0x70004, 'a', "a"));
  turn();
  EXPECT_EQ(backdoor->calls_of("session_handle_ui_key_event").size(), 1u) << "the queue sends the press";
  ffi->inputModel().handleKeyEvent(key(KeyKind::kDown, 0x70005, 'b', "b"));  // still queued when the window goes
  ffi->dialogManager().dismissAll();
  ffi.reset();
  window_context.reset();
  window_clock.reset();
  settle();
}

TEST(KeyboardDispatchQueueTest, KeysGoOneAfterAnotherAndAPressQueuedBeforeTheFocusWentIsDropped) {
  runtime::ManualScheduler scheduler;
  KeyboardDispatchQueue queue(scheduler);
  std::vector<std::string> ran;
  std::vector<runtime::Completer<bool>> answers;
  auto step = [&](std::string name) {
    return [&, name] {
      ran.push_back(name);
      answers.emplace_back(scheduler);
      return answers.back().task();
    };
  };
  runtime::Task<bool> first = queue.send(step("press a"), true);
  runtime::Task<bool> second = queue.send(step("press b"), true);
  runtime::Task<bool> third = queue.send(step("release b"), false);
  EXPECT_TRUE(ran.empty()) << "a step never runs inside the call that queued it";
  scheduler.run_pending();
  EXPECT_EQ(ran, std::vector<std::string>{"press a"});
  queue.releaseFocus();
  answers[0].complete(false);
  while (scheduler.run_pending() > 0) {
  }
  EXPECT_EQ(ran, (std::vector<std::string>{"press a", "release b"}));
  answers[1].complete(true);
  while (scheduler.run_pending() > 0) {
  }
  ASSERT_TRUE(first.is_ready() && second.is_ready() && third.is_ready());
  EXPECT_FALSE(first.result()) << "a failed step reaches its caller";
  EXPECT_TRUE(second.result());
  EXPECT_TRUE(third.result());
}

// The view starts the queued steps once its input handler returned: the first step runs then, without a turn of the
// event loop, the posted start finds the runner going, and the steps after it keep their order and their waits.
TEST(KeyboardDispatchQueueTest, AStartedWaitingQueueRunsItsFirstStepAtOnceAndThePostedStartAddsNothing) {
  runtime::ManualScheduler scheduler;
  KeyboardDispatchQueue queue(scheduler);
  queue.startWaiting();  // nothing queued: nothing happens
  std::vector<std::string> ran;
  std::vector<runtime::Completer<bool>> answers;
  auto step = [&](std::string name) {
    return [&, name] {
      ran.push_back(name);
      answers.emplace_back(scheduler);
      return answers.back().task();
    };
  };
  runtime::Task<bool> first = queue.send(step("press a"), true);
  runtime::Task<bool> second = queue.send(step("release a"), false);
  EXPECT_TRUE(ran.empty()) << "still never inside the call that queued it";
  queue.startWaiting();
  EXPECT_EQ(ran, std::vector<std::string>{"press a"}) << "started without a turn of the loop";
  queue.startWaiting();
  while (scheduler.run_pending() > 0) {
  }
  EXPECT_EQ(ran, std::vector<std::string>{"press a"}) << "the second step waits for the first one's answer";
  answers[0].complete(true);
  while (scheduler.run_pending() > 0) {
  }
  EXPECT_EQ(ran, (std::vector<std::string>{"press a", "release a"}));
  answers[1].complete(true);
  while (scheduler.run_pending() > 0) {
  }
  ASSERT_TRUE(first.is_ready() && second.is_ready());
  // The runner ended: a new step waits for its own start again, posted or early.
  runtime::Task<bool> third = queue.send(step("press b"), true);
  EXPECT_EQ(ran.size(), 2u);
  scheduler.run_pending();
  EXPECT_EQ(ran.size(), 3u);
  queue.startWaiting();
  EXPECT_EQ(ran.size(), 3u) << "a running queue is not started twice";
  answers[2].complete(true);
  while (scheduler.run_pending() > 0) {
  }
  EXPECT_TRUE(third.is_ready());
}

// Queued steps reach into the session that owns the queue: once the queue is gone they never run, even when the
// scheduler outlives it, and their callers hear false.
TEST(KeyboardDispatchQueueTest, StepsStillQueuedWhenTheQueueGoesNeverRun) {
  runtime::ManualScheduler scheduler;
  std::vector<std::string> ran;
  auto step = [&](std::string name) {
    return [&ran, name]() -> runtime::Task<bool> {
      ran.push_back(name);
      co_return true;
    };
  };
  runtime::Task<bool> queued;
  {
    KeyboardDispatchQueue queue(scheduler);
    queued = queue.send(step("release left"), false);
  }
  while (scheduler.run_pending() > 0) {
  }
  EXPECT_TRUE(ran.empty());
  ASSERT_TRUE(queued.is_ready());
  EXPECT_FALSE(queued.result());
}

// A step that waits for an answer that never comes (a core reply on a port that closed with the window): when the
// queue goes, the step is cancelled (its frame freed, not left suspended for good) and its caller hears false.
runtime::Task<bool> wait_for_answer(runtime::Task<bool> answer, std::shared_ptr<int> held) {
  (void)held;  // lives as long as this step's frame
  co_return co_await answer;
}

TEST(KeyboardDispatchQueueTest, AStepStillWaitingWhenTheQueueGoesIsCancelledAndItsCallerHearsFalse) {
  runtime::ManualScheduler scheduler;
  runtime::Completer<bool> never(scheduler);
  auto held = std::make_shared<int>(0);
  const std::weak_ptr<int> step_frame = held;
  runtime::Task<bool> waiting, queued;
  {
    KeyboardDispatchQueue queue(scheduler);
    waiting = queue.send([&never, held = std::move(held)] { return wait_for_answer(never.task(), held); }, false);
    queued = queue.send([]() -> runtime::Task<bool> { co_return true; }, false);
    scheduler.run_pending();
    ASSERT_FALSE(waiting.is_ready()) << "the step waits for its answer";
  }
  while (scheduler.run_pending() > 0) {
  }
  EXPECT_TRUE(step_frame.expired()) << "the waiting step went with its queue";
  ASSERT_TRUE(waiting.is_ready() && queued.is_ready());
  EXPECT_FALSE(waiting.result());
  EXPECT_FALSE(queued.result());
}

TEST(TimeoutStringBufferTest, TypingWithinTheTimeoutExtendsTheSearchAndTheSameLetterMovesOn) {
  const runtime::TimePoint t0{};
  using std::chrono::milliseconds;
  TimeoutStringBuffer buffer(t0);
  EXPECT_EQ(buffer.input("a", t0 + milliseconds(2000)), ListSearchAction::search);
  EXPECT_EQ(buffer.input("a", t0 + milliseconds(2500)), ListSearchAction::next);
  EXPECT_EQ(buffer.buffer(), "a");
  EXPECT_EQ(buffer.input("B", t0 + milliseconds(3000)), ListSearchAction::search);
  EXPECT_EQ(buffer.buffer(), "ab");
  EXPECT_EQ(buffer.input("c", t0 + milliseconds(4501)), ListSearchAction::search);
  EXPECT_EQ(buffer.buffer(), "c");
}

// --- input: relative mouse mode -------------------------------------------------------------------------------------

class FakeHost final : public RelativeMouseHost {
 public:
  runtime::Task<velmora::Result<bool, std::string>> enableNativeRelativeMouseMode() override {
    ++enables;
    co_return grant;
  }
  runtime::Task<velmora::Result<void, std::string>> disableNativeRelativeMouseMode() override {
    ++disables;
    co_return velmora::Result<void, std::string>();
  }
  bool grant = true;
  int enables = 0, disables = 0;
};

class RelativeMouse : public SessionModels {
 protected:
  void SetUp() override {
    SessionModels::SetUp();
    host = std::make_shared<FakeHost>();
    window.host = host;
    window.windowId = [] { return std::optional<int>(1); };
    window.windowFrame = [] { return std::optional<Rect>(Rect{100, 50, 800, 600}); };
    window.firstView = [] { return std::optional<ViewMetrics>(ViewMetrics{1600, 1140, 2.0}); };
    context.relativeMouse = &window;
  }
  void connectMac(const std::string& version = "1.4.5") {
    json info = peer_info_event(kTwoDisplaysWithoutIds);
    info["version"] = version;
    connect("123456789", info);
  }
  json mouse_messages() {
    json out = json::array();
    for (const json& entry : remote_input_of("mouse")) out.push_back(entry["msg"]);
    return out;
  }
  std::shared_ptr<FakeHost> host;
  RelativeMouseWindow window;
};

// A host that answers the enable only after 200 ms of the session's clock.
class SlowHost final : public RelativeMouseHost {
 public:
  explicit SlowHost(runtime::Scheduler& scheduler) : scheduler_(scheduler) {}
  runtime::Task<velmora::Result<bool, std::string>> enableNativeRelativeMouseMode() override {
    ++enables;
    co_await runtime::sleep_for(scheduler_, std::chrono::milliseconds(200));
    co_return true;
  }
  runtime::Task<velmora::Result<void, std::string>> disableNativeRelativeMouseMode() override {
    ++disables;
    co_return velmora::Result<void, std::string>();
  }
  int enables = 0, disables = 0;

 private:
  runtime::Scheduler& scheduler_;
};

TEST_F(RelativeMouse, ASwitchOffWhileTheHostIsAskedWinsAndTheExitKeysReleaseGoesNowhere) {
  auto slow = std::make_shared<SlowHost>(scheduler);
  window.host = slow;
  connectMac();
  InputModel& input = ffi->inputModel();
  input.updateImageViewSize({800, 570});
  ASSERT_TRUE(input.setRelativeMouseMode(true));
  EXPECT_EQ(slow->enables, 1);
  input.setRelativeMouseMode(false);
  drive(400);
  // The late grant was given back, and the mode stayed off.
  EXPECT_FALSE(input.relativeMouseMode.get());
  EXPECT_EQ(slow->disables, 1);
  EXPECT_EQ(window.activeModel, nullptr);

  // On again; Cmd+G leaves it, and the G's release after it reaches no one.
  auto source = context.stateGlobal.setInputSource(impl.get(), ffi->sessionId(), "Input source 2");
  ASSERT_TRUE(bridge::testing::settle_until_ready(*backdoor, scheduler, source));
  ASSERT_TRUE(input.setRelativeMouseMode(true));
  drive(400);
  ASSERT_TRUE(input.relativeMouseMode.get());
  const std::size_t keys_before = calls("session_handle_ui_key_event");
  KeyEvent cmd{KeyKind::kDown, 0x700E3, logical_keys::kMetaLeft, std::nullopt, false, {}};
  KeyEvent g{KeyKind::kDown, 0x7000A, logical_keys::kKeyG, std::string("g"), false, {}};
  input.handleKeyEvent(cmd);
  input.handleKeyEvent(g);
  EXPECT_FALSE(input.relativeMouseMode.get());
  g.kind = KeyKind::kUp;
  g.character.reset();
  input.handleKeyEvent(g);
  cmd.kind = KeyKind::kUp;
  input.handleKeyEvent(cmd);
  settle();
  const json keys = backdoor->calls_of("session_handle_ui_key_event");
  ASSERT_EQ(keys.size(), keys_before + 2);  // the Command press and release only
  EXPECT_EQ(keys[keys_before]["args"]["usbHid"], 0xE3);
  EXPECT_EQ(keys[keys_before + 1]["args"]["usbHid"], 0xE3);
  // A later G goes to the remote side again.
  g.kind = KeyKind::kDown;
  input.handleKeyEvent(g);
  settle();
  EXPECT_EQ(backdoor->calls_of("session_handle_ui_key_event").size(), keys_before + 3);
}

TEST_F(RelativeMouse, OnlyASupportedPeerWithAReadyViewCanUseIt) {
  struct Case {
    std::string platform, version;
    bool supported;
  } cases[] = {{"Linux", "1.4.9", false}, {"Mac OS", "", false}, {"Mac OS", "1.4.4", false}, {"Mac OS", "1.4.5", true},
               {"Windows", "1.5.0", true}};
  for (const auto& c : cases) {
    ffi.reset();
    json info = peer_info_event(kTwoDisplaysWithoutIds);
    info["platform"] = c.platform;
    info["version"] = c.version;
    connect("123456789", info);
    EXPECT_EQ(ffi->inputModel().isRelativeMouseModeSupported(), c.supported) << c.platform << " " << c.version;
  }
  ffi.reset();
  connectMac("1.4.4");
  InputModel& input = ffi->inputModel();
  EXPECT_FALSE(input.setRelativeMouseMode(true));
  EXPECT_TRUE(toasted("rel-mouse-not-ready-tip")) << "the view has not reported its size yet";
  input.updateImageViewSize({800, 570});
  EXPECT_FALSE(input.setRelativeMouseMode(true));
  EXPECT_TRUE(toasted("rel-mouse-not-supported-peer-tip"));
  EXPECT_EQ(host->enables, 0);
}

TEST_F(RelativeMouse, TheModeMarksItsSwitchAndSendsTheHostsDeltas) {
  connectMac();
  InputModel& input = ffi->inputModel();
  input.updateImageViewSize({800, 570});
  ASSERT_TRUE(input.setRelativeMouseMode(true));
  settle();
  ASSERT_TRUE(input.relativeMouseMode.get());
  EXPECT_TRUE(toasted("rel-mouse-exit-{Cmd+G}-tip"));
  EXPECT_EQ(context.stateGlobal.relativeMouseModeState.get().at("123456789"), true);
  window.onMouseDelta(3, -2);
  settle();
  json messages = mouse_messages();
  ASSERT_EQ(messages.size(), 2u) << messages.dump();
  // Read by Python, in the order the keys were written.
  auto python = velmora::testing::run_python(
      "import json, sys\nfor line in sys.stdin: print(list(json.loads(line).items()))\n", {},
      messages[0].dump() + "\n" + messages[1].dump() + "\n");
  ASSERT_EQ(python.exit_code, 0) << python.err;
  EXPECT_EQ(python.out,
            "[('relative_mouse_mode', '1'), ('type', 'move_relative'), ('x', '0'), ('y', '0')]\n"
            "[('type', 'move_relative'), ('x', '3'), ('y', '-2')]\n");
  // Without keyboard permission deltas are not sent, and the mode stays on.
  ffi->ffiModel().setPermissions({{"keyboard", false}});
  window.onMouseDelta(1, 1);
  settle();
  EXPECT_EQ(mouse_messages().size(), 2u);
  EXPECT_TRUE(input.relativeMouseMode.get());
  ffi->ffiModel().setPermissions({});
  // Command+G leaves the mode; the G press is not passed on, and the switch off is marked.
  auto source = context.stateGlobal.setInputSource(impl.get(), ffi->sessionId(), "Input source 2");
  ASSERT_TRUE(bridge::testing::settle_until_ready(*backdoor, scheduler, source));
  input.handleKeyEvent(key(KeyKind::kDown, 0x700E3, logical_keys::kMetaLeft));
  input.handleKeyEvent(key(KeyKind::kDown, 0x7000A, logical_keys::kKeyG, "g"));
  settle();
  EXPECT_FALSE(input.relativeMouseMode.get());
  EXPECT_EQ(context.stateGlobal.relativeMouseModeState.get().at("123456789"), false);
  const json keys = remote_input_of("key");
  ASSERT_EQ(keys.size(), 1u) << keys.dump();
  EXPECT_EQ(keys[0]["usbHid"], 0xE3);
  messages = mouse_messages();
  EXPECT_EQ(messages.back(), json({{"relative_mouse_mode", "0"}, {"command", "true"}}));
  EXPECT_EQ(host->disables, 1);
  EXPECT_EQ(window.activeModel, nullptr);
}

// The remote side withdrawing the keyboard ends the mode with a word to the user; a permission event that leaves the
// keyboard alone does not.
TEST_F(RelativeMouse, LosingTheKeyboardPermissionEndsTheModeWithATip) {
  connectMac();
  InputModel& input = ffi->inputModel();
  input.updateImageViewSize({800, 570});
  ASSERT_TRUE(input.setRelativeMouseMode(true));
  settle();
  push({{"name", "permission"}, {"clipboard", "false"}});
  EXPECT_TRUE(input.relativeMouseMode.get());
  EXPECT_FALSE(toasted("rel-mouse-permission-lost-tip"));
  push({{"name", "permission"}, {"keyboard", "false"}});
  EXPECT_FALSE(input.relativeMouseMode.get());
  EXPECT_TRUE(toasted("rel-mouse-permission-lost-tip"));
}

TEST_F(RelativeMouse, LeavingThroughTheCoresEventReleasesTheModifiersAndCloseDisposesOnce) {
  connectMac();
  InputModel& input = ffi->inputModel();
  push({{"name", "exit_relative_mouse_mode"}});
  EXPECT_TRUE(remote_input_of("named_key").empty()) << "nothing to release while the mode is off";
  input.updateImageViewSize({800, 570});
  ASSERT_TRUE(input.setRelativeMouseMode(true));
  settle();
  push({{"name", "exit_relative_mouse_mode"}});
  std::vector<std::string> released;
  for (const json& entry : remote_input_of("named_key")) {
    EXPECT_EQ(entry["down"], false);
    EXPECT_EQ(entry["press"], false);
    released.push_back(entry["name"]);
  }
  EXPECT_EQ(released, (std::vector<std::string>{"Control_L", "Control_R", "Alt_L", "Alt_R", "Shift_L", "Shift_R",
                                                "Meta_L", "Meta_R"}));
  EXPECT_FALSE(input.relativeMouseMode.get());
  ASSERT_TRUE(input.setRelativeMouseMode(true));
  settle();
  // The session's core record goes with the close: what was sent is read from the call log.
  auto sent_mice = [&] { return backdoor->calls_of("session_send_mouse").size(); };
  const std::size_t before = sent_mice();
  auto closing = ffi->close();
  ASSERT_TRUE(bridge::testing::settle_until_ready(*backdoor, scheduler, closing));
  ASSERT_EQ(sent_mice(), before + 1) << "one disable marker";
  EXPECT_EQ(backdoor->calls_of("session_send_mouse").back()["args"]["msg"], R"({"relative_mouse_mode":"0"})");
  EXPECT_EQ(context.stateGlobal.relativeMouseModeState.get().count("123456789"), 0u);
  EXPECT_EQ(window.activeModel, nullptr);
  input.disposeRelativeMouseMode();
  settle();
  EXPECT_EQ(sent_mice(), before + 1);
}

TEST_F(RelativeMouse, OneSessionOfAWindowHoldsTheCaptureAndAPointerThatCannotBeCentredEndsIt) {
  connectMac();
  InputModel& input = ffi->inputModel();
  input.updateImageViewSize({800, 570});
  ASSERT_TRUE(input.setRelativeMouseMode(true));
  settle();
  // A second session of the window cannot take the capture.
  auto other = FFI::create(context, bridge::SessionId("9a8b7c6d-1e2f-4a3b-8c4d-5e6f7a8b9c0d"));
  other->start("987654321");
  settle();
  json info = peer_info_event(kTwoDisplaysWithoutIds);
  info["version"] = "1.5.0";
  ASSERT_TRUE(backdoor->parlane_test_push_session_event(other->sessionId().text().c_str(), info.dump().c_str()));
  settle();
  other->inputModel().updateImageViewSize({800, 570});
  EXPECT_TRUE(other->inputModel().setRelativeMouseMode(true));
  settle();
  EXPECT_FALSE(other->inputModel().relativeMouseMode.get());
  EXPECT_TRUE(logged("[RelMouse] Another model already has native relative mouse mode active"));
  EXPECT_EQ(window.activeModel, &input.relativeMouse());
  other.reset();
  settle();

  // A press engages the lock: the centre is computed from the window's frame and view, then the pointer is placed
  // there, which the stand-in cannot do; after three tries 100 ms apart the mode ends with a toast.
  input.relativeMouse().updatePointerRegionTopLeftGlobal({30, 60}, {10, 20});
  auto press = input.relativeMouse().sendRelativeMouseButton(json{{"type", "mousedown"}, {"buttons", 1}});
  settle();
  ASSERT_TRUE(input.relativeMouse().pointerLockCenterScreen().has_value());
  // left + region.x + half width; top + (frame height - view height / ratio) + region.y + half height
  EXPECT_EQ(*input.relativeMouse().pointerLockCenterScreen(), (Offset{100 + 20 + 400, 50 + (600 - 570) + 40 + 285}));
  EXPECT_TRUE(input.relativeMouseMode.get());
  drive(250);
  ASSERT_TRUE(press.is_ready());
  const json tries = backdoor->calls_of("main_set_cursor_position");
  ASSERT_EQ(tries.size(), 3u);
  EXPECT_EQ(tries[0]["args"], json({{"x", 520}, {"y", 405}}));
  EXPECT_FALSE(input.relativeMouseMode.get());
  EXPECT_TRUE(toasted("rel-mouse-lock-failed-tip"));
}

}  // namespace
}  // namespace velmora::ui::models
