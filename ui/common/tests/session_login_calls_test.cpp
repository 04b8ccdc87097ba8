// The session dialogs' calls into the core against the stand-in core: the two-factor code with the trust box the
// core allows, the remote login-session choice, the elevation request with its empty-field refusals, the image
// quality and frame rate as the dialogs show stored values, and the trackpad speed that is sent only when valid and
// changed; the connection login dialogs, the OS password, the restart question, the blocking notices and the rename
// dialog as the user drives them. What each call carried is read from the core's call log.

#include <gtest/gtest.h>

#include <functional>
#include <vector>

#include <nlohmann/json.hpp>

#include "core_dialog_fixture.hpp"
#include "velmora/ui/common/login_dialogs.hpp"
#include "velmora/ui/common/quality_dialogs.hpp"
#include "velmora/ui/common/session_dialogs.hpp"
#include "velmora/ui/common/windows_sessions.hpp"

namespace velmora::ui::common {
namespace {

using nlohmann::json;

const std::string kSession = "3b241101-e2bb-4255-8caf-4136c566a962";

class SessionLoginCalls : public testing::CoreDialogFixture {
 protected:
  void SetUp() override {
    CoreDialogFixture::SetUp();
    ASSERT_TRUE(impl->sessionAddSync(bridge::SessionId(kSession), "123456789", false, false, false, false, false, "",
                                     false, "", false, {}));
  }
  json args_of(const std::string& fn) {
    const json calls = backdoor->calls_of(fn);
    return calls.empty() ? json() : calls.back()["args"];
  }
};

TEST_F(SessionLoginCalls, TheTwoFactorCodeCarriesTrustOnlyWhenTheCoreOffersIt) {
  struct Case {
    const char* what;
    bool offered;
    bool tick;
    bool trust_sent;
  } cases[] = {{"trusted devices off", false, false, false},
               {"offered, left clear", true, false, false},
               {"offered and ticked", true, true, true}};
  for (const Case& c : cases) {
    backdoor->parlane_test_clear_scripts();
    backdoor->parlane_test_clear_call_log();
    if (c.offered) backdoor->script("session_get_enable_trusted_devices", {{"result", true}});
    auto open = enter2FaDialog(env, kSession, manager);
    settle();
    auto boxes = testing::find_all<CheckboxNode>(top());
    ASSERT_EQ(boxes.size(), c.offered ? 1u : 0u) << c.what;
    if (c.tick) {
      auto changed = boxes[0]->on_changed;
      changed(true);
      settle();
    }
    std::weak_ptr<TextController> code = testing::find_field(top())->controller;
    code.lock()->setText("123456");
    settle();
    press("OK");
    EXPECT_EQ(args_of("session_send2fa"), (json{{"sessionId", kSession}, {"code", "123456"}, {"trustThisDevice", c.trust_sent}}))
        << c.what;
    manager.dismissAll();
    settle();
    // The typed code goes with the dialog; a cycle between the dialog's state and its field would keep it.
    EXPECT_TRUE(code.expired()) << c.what;
  }
}

TEST_F(SessionLoginCalls, TheLoginSessionChooserSendsTheChosenSid) {
  const std::string sessions = R"([{"sid":"3","name":"Console"},{"sid":"7","name":"RDP ada"}])";
  showWindowsSessionsDialog(env, "Multiple Windows sessions found", "Please select the session you want to connect to",
                            manager, kSession, sessions);
  settle();
  auto choices = testing::find_all<DropdownNode>(top());
  ASSERT_EQ(choices.size(), 1u);
  EXPECT_EQ(choices[0]->selected, "3") << "the first entry is chosen when the dialog opens";
  press("Connect");
  EXPECT_EQ(args_of("session_send_selected_session_id")["sid"], "3");
  EXPECT_EQ(manager.top(), nullptr) << "the dialog closes";

  showWindowsSessionsDialog(env, "t", "x", manager, kSession, sessions);
  settle();
  auto change = testing::find_all<DropdownNode>(top())[0]->on_changed;
  change("7");
  settle();
  press("Connect");
  EXPECT_EQ(args_of("session_send_selected_session_id")["sid"], "7");

  backdoor->parlane_test_clear_call_log();
  showWindowsSessionsDialog(env, "t", "x", manager, kSession, "not a list");
  settle();
  EXPECT_EQ(manager.top(), nullptr) << "nothing to choose from";
  EXPECT_TRUE(backdoor->calls_of("session_send_selected_session_id").empty());
}

TEST(WindowsSessions, TheRemoteListDecodesAsTheChooserOffersIt) {
  struct Case {
    const char* text;
    bool decodes;
    std::vector<std::pair<std::string, std::string>> sessions;  // sid, name
  } cases[] = {
      {R"([{"sid":"3","name":"Console"},{"sid":"7","name":"RDP ada"}])", true, {{"3", "Console"}, {"7", "RDP ada"}}},
      {"[]", true, {}},
      {R"([1,"x",null,{"name":"no sid"},{"sid":4,"name":null}])", true, {{"", "no sid"}, {"", ""}}},
      {R"({"sid":"1","name":"an object"})", false, {}},
      {"not a list", false, {}},
      {"", false, {}},
      {"[\"\xff\"]", false, {}},
  };
  for (const Case& c : cases) {
    const auto decoded = decode_windows_sessions(c.text);
    ASSERT_EQ(decoded.has_value(), c.decodes) << c.text;
    if (!decoded) continue;
    std::vector<std::pair<std::string, std::string>> got;
    for (const WindowsSession& s : *decoded) got.emplace_back(s.sid, s.name);
    EXPECT_EQ(got, c.sessions) << c.text;
  }
}

TEST_F(SessionLoginCalls, ElevationSendsTheAdministratorAsTypedOrAsksTheRemoteUser) {
  showRequestElevationDialog(env, kSession, manager);
  settle();
  press("OK");
  EXPECT_EQ(backdoor->calls_of("session_elevate_direct").size(), 1u) << "the default choice asks the remote user";

  struct Case {
    const char* what;
    const char* user;
    const char* password;
    const char* error;  // nullptr: sent
  } cases[] = {{"no user name", "", "secret", "Empty Username"},
               {"no password", "admin", "", "Empty Password"},
               {"both, not trimmed", " admin ", " s3cret ", nullptr}};
  for (const Case& c : cases) {
    manager.dismissAll();
    settle();
    backdoor->parlane_test_clear_call_log();
    showRequestElevationDialog(env, kSession, manager);
    settle();
    auto radios = testing::find_all<RadioNode>(top());
    ASSERT_EQ(radios.size(), 2u);
    auto logon = radios[1]->on_selected;
    logon();
    settle();
    auto fields = testing::find_all<FieldNode>(top());
    ASSERT_EQ(fields.size(), 2u) << c.what;
    // Choosing to send an administrator puts the cursor in the user name, not in the password.
    EXPECT_TRUE(fields[0]->autofocus) << c.what;
    EXPECT_FALSE(fields[1]->autofocus) << c.what;
    fields[0]->controller->setText(c.user);
    fields[1]->controller->setText(c.password);
    settle();
    press("OK");
    const json sent = backdoor->calls_of("session_elevate_with_logon");
    if (c.error != nullptr) {
      EXPECT_TRUE(sent.empty()) << c.what;
      std::vector<std::string> errors;
      for (const FieldNode* field : testing::find_all<FieldNode>(top())) errors.push_back(field->error);
      EXPECT_NE(std::find(errors.begin(), errors.end(), c.error), errors.end()) << c.what;
    } else {
      ASSERT_EQ(sent.size(), 1u) << c.what;
      EXPECT_EQ(sent[0]["args"]["username"], c.user);
      EXPECT_EQ(sent[0]["args"]["password"], c.password);
    }
  }
  for (const auto& line : log) EXPECT_EQ(line.find("s3cret"), std::string::npos) << line;
}

TEST(QualityRules, StoredQualityAndFrameRateAsTheDialogsShowThem) {
  struct Case {
    std::optional<int> quality;
    bool hide_more;
    int upstream, product;
  } qualities[] = {{std::nullopt, false, 50, 50}, {5, false, 50, 10},  {3000, false, 50, 100}, {2000, false, 2000, 100},
                   {150, true, 50, 100},         {100, true, 100, 100}, {10, false, 10, 10},    {75, false, 75, 75}};
  for (const auto& c : qualities) {
    EXPECT_EQ(upstream_quality(c.quality, c.hide_more), c.upstream) << c.quality.value_or(-1) << " " << c.hide_more;
    EXPECT_EQ(product_quality(c.quality), c.product) << c.quality.value_or(-1);
  }
  struct Fps {
    std::optional<std::string> stored;
    int upstream, product;
  } rates[] = {{std::nullopt, 30, 30}, {"200", 30, 120}, {"4", 30, 5}, {"abc", 30, 30}, {"", 30, 30}, {"60", 60, 60},
               {"120", 120, 120},      {"5", 5, 5}};
  for (const auto& c : rates) {
    EXPECT_EQ(upstream_fps(c.stored), c.upstream) << c.stored.value_or("<absent>");
    EXPECT_EQ(product_fps(c.stored), c.product) << c.stored.value_or("<absent>");
  }
}

json i32s(int value) { return json{{"$i32s", {value}}}; }

// The image quality dialog of either look against the core: what the peer's version, the public server and a direct
// connection let it offer, the stored values as it shows them, and what reaches the core when it is left (upstream:
// Close sends each value that was never sent, once; product: "应用" sends the rounded values, "取消" nothing).
TEST_F(SessionLoginCalls, TheQualityDialogOffersAndSendsWhatThePeerAndTheServerAllow) {
  struct Case {
    const char* name;
    bool product, public_server, direct;
    const char* version;
    json stored_quality;  // the core's list ({"$i32s": [...]}), or null
    json stored_fps;      // the session option's text, or null
    bool fps_row, more_box;
    double quality_shown, fps_shown;
    const char* pressed;
    std::vector<std::pair<std::string, int>> sent;
  } cases[] = {
      {"1.2.1 on a direct connection: frame rate, no More", false, true, true, "1.2.1", i32s(1500), "60", true,
       false, 50, 60, "Close", {{"quality", 50}, {"fps", 60}}},
      {"1.2.2 without the public server: both", false, false, false, "1.2.2", i32s(1500), "60", true, true,
       1500, 60, "Close", {{"quality", 1500}, {"fps", 60}}},
      {"1.1.9: neither", false, false, true, "1.1.9", i32s(70), "60", false, false, 70, 0, "Close",
       {{"quality", 70}}},
      {"relayed through the public server: neither", false, true, false, "1.4.0", json(), json(), false, false, 50, 0,
       "Close", {{"quality", 50}}},
      {"stored values out of range", false, false, true, "1.4.0", i32s(5), "200", true, true, 50, 30, "Close",
       {{"quality", 50}, {"fps", 30}}},
      {"product: clamped and applied", true, false, true, "1.4.0", i32s(1500), "200", true, false, 100, 120,
       "应用", {{"quality", 100}, {"fps", 120}}},
      {"product: frame rate below range", true, false, true, "1.4.0", i32s(3), "2", true, false, 10, 5, "应用",
       {{"quality", 10}, {"fps", 5}}},
      {"product, relayed through the public server: quality only", true, true, false, "1.4.0", i32s(40),
       "60", false, false, 40, 0, "应用", {{"quality", 40}}},
      {"product: cancelled", true, false, true, "1.4.0", i32s(40), "60", true, false, 40, 60, "取消", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    backdoor->parlane_test_clear_scripts();
    backdoor->parlane_test_clear_call_log();
    backdoor->script("main_is_using_public_server", json{{"result", c.public_server}});
    backdoor->script("session_get_custom_image_quality", json{{"result", c.stored_quality}});
    backdoor->script("session_get_option", json{{"result", c.stored_fps}});
    env.isProduct = [&c] { return c.product; };
    QualitySession session;
    session.sessionId = kSession;
    session.peerVersion = c.version;
    session.directConnection = [&c] { return c.direct; };
    session.dialogManager = &manager;
    auto opened = customImageQualityDialog(env, session);
    settle();
    ASSERT_TRUE(opened.is_ready());
    ASSERT_NE(manager.top(), nullptr);
    const auto sliders = testing::find_all<SliderNode>(top());
    ASSERT_EQ(sliders.size(), c.fps_row ? 2u : 1u);
    EXPECT_EQ(sliders[0]->value, c.quality_shown);
    if (c.fps_row) {
      EXPECT_EQ(sliders[1]->value, c.fps_shown);
      EXPECT_EQ(sliders[1]->min, 5);
      EXPECT_EQ(sliders[1]->max, 120);
    }
    bool more = false;
    for (const CheckboxNode* box : testing::find_all<CheckboxNode>(top())) more = more || box->label == "More";
    EXPECT_EQ(more, c.more_box);
    press(c.pressed);
    settle();
    EXPECT_EQ(manager.top(), nullptr);
    std::vector<std::pair<std::string, int>> sent;
    for (const auto& call : backdoor->call_log()) {
      if (call["fn"] == "session_set_custom_image_quality") sent.emplace_back("quality", call["args"]["value"]);
      if (call["fn"] == "session_set_custom_fps") sent.emplace_back("fps", call["args"]["fps"]);
    }
    EXPECT_EQ(sent, c.sent);
  }
  env.isProduct = [] { return false; };
  backdoor->parlane_test_clear_scripts();
}

// The core numbers versions with 64-bit integers: a peer's number beyond 32 bits still orders after 1.2.0 and
// 1.2.2, so the frame-rate row and the More box are offered.
TEST_F(SessionLoginCalls, TheQualityOfferComparesTheCoresWholeVersionNumbers) {
  backdoor->script("main_is_using_public_server", json{{"result", false}});
  // The peer's number, then those of 1.2.0 and 1.2.2.
  for (const std::int64_t number : {std::int64_t(3000001000), std::int64_t(1002000), std::int64_t(1002002)}) {
    backdoor->script("version_to_number", json{{"result", number}, {"times", 1}});
  }
  QualitySession session;
  session.sessionId = kSession;
  session.peerVersion = "3.0.1";
  session.dialogManager = &manager;
  auto offered = quality_offer(env, session);
  settle();
  ASSERT_TRUE(offered.is_ready());
  const QualityOffer offer = await(offered);
  EXPECT_FALSE(offer.hideFps);
  EXPECT_FALSE(offer.hideMoreQuality);
  backdoor->parlane_test_clear_scripts();
}

TEST_F(SessionLoginCalls, TheTrackpadSpeedIsSentOnlyWhenValidAndChanged) {
  struct Case {
    const char* typed;
    bool sent;
  } cases[] = {{"9", false}, {"1001", false}, {"fast", false}, {"150", false}, {"250", true}, {"10", true}, {"1000", true}};
  for (const Case& c : cases) {
    backdoor->parlane_test_clear_call_log();
    int updates = 0;
    QualitySession session;
    session.sessionId = kSession;
    session.dialogManager = &manager;
    session.trackpadSpeed = [] { return 150; };
    session.updateTrackpadSpeed = [&updates]() -> runtime::Task<void> {
      ++updates;
      co_return;
    };
    trackpadSpeedDialog(env, session);
    settle();
    testing::find_field(top())->controller->setText(c.typed);
    settle();
    press("OK");
    settle();
    const json sent = backdoor->calls_of("session_set_trackpad_speed");
    EXPECT_EQ(sent.size(), c.sent ? 1u : 0u) << c.typed;
    EXPECT_EQ(updates, c.sent ? 1 : 0) << c.typed << ": the speed is read again after it was stored";
    if (c.sent && !sent.empty()) {
      EXPECT_EQ(sent[0]["args"]["value"], std::stoi(c.typed));
    }
    manager.dismissAll();
    settle();
  }
  std::vector<std::string> shown;
  for (const Toast& t : toasts.toasts().get()) shown.push_back(t.text);
  EXPECT_NE(std::find(shown.begin(), shown.end(), "Invalid format: 10-1000"), shown.end());
}

// Enter inside the number field submits what the field holds, the keypad's Enter as much as Return; a refused entry
// leaves the dialog open and sends nothing.
TEST_F(SessionLoginCalls, EnterInTheTrackpadSpeedFieldSubmitsItsText) {
  struct Case {
    const char* typed;
    int key;
    bool sent;
  } cases[] = {{"250", 0x01000004, true}, {"400", 0x01000005, true}, {"9", 0x01000004, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.typed);
    backdoor->parlane_test_clear_call_log();
    QualitySession session;
    session.sessionId = kSession;
    session.dialogManager = &manager;
    session.trackpadSpeed = [] { return 100; };
    trackpadSpeedDialog(env, session);
    settle();
    const FieldNode* field = testing::find_field(top());
    ASSERT_NE(field, nullptr);
    field->controller->setText(c.typed);
    auto on_key = testing::find_field(top())->on_key;
    ASSERT_TRUE(on_key);
    EXPECT_TRUE(on_key(c.key, true)) << "Enter is the field's own";
    settle();
    const json sent = backdoor->calls_of("session_set_trackpad_speed");
    ASSERT_EQ(sent.size(), c.sent ? 1u : 0u);
    if (c.sent) {
      EXPECT_EQ(sent[0]["args"]["value"], std::stoi(c.typed));
    }
    EXPECT_EQ(manager.top() == nullptr, c.sent) << "the dialog closes once the speed is stored";
    manager.dismissAll();
    settle();
  }
}

// The OS-password dialog: the stored password when none is handed over, the auto-login box as the core reports it
// (an option that was never written counts as ticked), what OK stores, and the password typed on the remote side
// only when the dialog asked to log in and the password is not empty. Cancel and Esc store nothing; the close
// callback runs once on every way out.
TEST_F(SessionLoginCalls, TheOsPasswordDialogStoresWhatItShowsAndTypesOnlyANonEmptyPasswordWhenLoggingIn) {
  struct Case {
    const char* what;
    bool login;
    std::optional<std::string> given;
    const char* stored_password;
    const char* stored_auto;  // "" leaves the option unwritten
    const char* typed;        // nullptr: the field as it opened
    bool untick;
    const char* way;          // "OK", "Enter", "Cancel", "Esc"
    const char* shown;        // the field's text when the dialog opens
    bool box_ticked;
    const char* input;        // what is typed on the remote side, nullptr: nothing
  } cases[] = {
      {"login with an empty password", true, std::string(), "old", "Y", nullptr, false, "OK", "", true, nullptr},
      {"login with a typed password", true, std::string(), "", "Y", "pw 1", false, "Enter", "", true, "pw 1"},
      {"edit: the stored password shows", false, std::nullopt, "stored", "Y", nullptr, false, "OK", "stored", true,
       nullptr},
      {"edit: no stored password", false, std::nullopt, "", "", "x", true, "OK", "", true, nullptr},
      {"cancel stores nothing", true, std::string(), "", "Y", "pw", false, "Cancel", "", true, nullptr},
      {"esc stores nothing", true, std::string(), "", "Y", "pw", false, "Esc", "", true, nullptr},
  };
  const bridge::SessionId id(kSession);
  for (const Case& c : cases) {
    runtime::start_detached(impl->sessionPeerOption(id, "os-password", c.stored_password));
    runtime::start_detached(impl->sessionPeerOption(id, "auto-login", c.stored_auto));
    settle();
    backdoor->parlane_test_clear_call_log();
    int closes = 0;
    runtime::start_detached(showSetOSPassword(env, kSession, c.login, manager, c.given, [&closes] { ++closes; }));
    settle();
    ASSERT_NE(manager.top(), nullptr) << c.what;
    EXPECT_EQ(testing::find_field(top())->controller->text(), c.shown) << c.what;
    auto boxes = testing::find_all<CheckboxNode>(top());
    ASSERT_EQ(boxes.size(), 1u) << c.what;
    EXPECT_EQ(boxes[0]->label, "Auto Login") << c.what;
    EXPECT_EQ(boxes[0]->value, c.box_ticked) << c.what;
    if (c.untick) {
      auto changed = boxes[0]->on_changed;
      changed(false);
      settle();
    }
    if (c.typed != nullptr) testing::find_field(top())->controller->setText(c.typed);
    settle();
    const std::string way = c.way;
    if (way == "OK" || way == "Cancel") {
      press(way);
    } else {
      auto key = way == "Enter" ? top().onSubmit : top().onCancel;
      ASSERT_TRUE(static_cast<bool>(key)) << c.what;
      key();
      settle();
    }
    EXPECT_EQ(manager.top(), nullptr) << c.what;
    EXPECT_EQ(closes, 1) << c.what;
    const json stored = backdoor->calls_of("session_peer_option");
    const json typed = backdoor->calls_of("session_input_os_password");
    if (way == "Cancel" || way == "Esc") {
      EXPECT_TRUE(stored.empty()) << c.what;
      EXPECT_TRUE(typed.empty()) << c.what;
      continue;
    }
    const std::string password = c.typed != nullptr ? c.typed : c.shown;
    ASSERT_EQ(stored.size(), 2u) << c.what;
    EXPECT_EQ(stored[0]["args"]["name"], "os-password") << c.what;
    EXPECT_EQ(stored[0]["args"]["value"], password) << c.what;
    EXPECT_EQ(stored[1]["args"]["name"], "auto-login") << c.what;
    EXPECT_EQ(stored[1]["args"]["value"], c.box_ticked && !c.untick ? "Y" : "") << c.what;
    if (c.input == nullptr) {
      EXPECT_TRUE(typed.empty()) << c.what;
    } else {
      ASSERT_EQ(typed.size(), 1u) << c.what;
      EXPECT_EQ(typed[0]["args"]["value"], c.input) << c.what;
    }
  }
  for (const auto& line : log) EXPECT_EQ(line.find("pw 1"), std::string::npos) << line;
}

// The restart question names the peer as user@host(id), also with an empty user or host name; only OK and Enter
// restart the remote device.
TEST_F(SessionLoginCalls, TheRestartQuestionNamesThePeerAndOnlyAYesRestarts) {
  struct Case {
    PeerNames peer;
    const char* way;
    const char* shown;
    bool restarted;
  } cases[] = {
      {{"ada", "desk"}, "OK", "Are you sure you want to restart \nada@desk(123456789) ?", true},
      {{"", ""}, "Enter", "Are you sure you want to restart \n@(123456789) ?", true},
      {{"ada", ""}, "Cancel", "Are you sure you want to restart \nada@(123456789) ?", false},
      {{"", "desk"}, "Esc", "Are you sure you want to restart \n@desk(123456789) ?", false},
  };
  backdoor->script("session_restart_remote_device", {{"result", nullptr}});  // a peer that restarts
  for (const Case& c : cases) {
    backdoor->parlane_test_clear_call_log();
    runtime::start_detached(showRestartRemoteDevice(env, c.peer, "123456789", kSession, manager));
    settle();
    std::vector<std::string> texts;
    for (const TextNode* t : testing::find_all<TextNode>(top())) texts.push_back(t->text);
    EXPECT_NE(std::find(texts.begin(), texts.end(), "Restart remote device"), texts.end()) << c.shown;
    EXPECT_NE(std::find(texts.begin(), texts.end(), c.shown), texts.end()) << c.shown;
    const std::string way = c.way;
    if (way == "OK" || way == "Cancel") {
      press(way);
    } else {
      auto key = way == "Enter" ? top().onSubmit : top().onCancel;
      key();
      settle();
    }
    EXPECT_EQ(manager.top(), nullptr) << c.shown;
    EXPECT_EQ(backdoor->calls_of("session_restart_remote_device").size(), c.restarted ? 1u : 0u) << c.shown;
  }
}

// The remote side's blocking notices ("on-uac", "on-foreground-elevated") stay away while the elevation request or
// its wait notice is open; shown, they add the elevation tip after one line break for a UAC window and two for any
// other, and Enter leads to the elevation request. The elevation error offers Retry unless the text is
// "No permission", and Enter retries in both cases.
TEST_F(SessionLoginCalls, BlockingNoticesAndElevationErrorsLeadBackToTheElevationRequest) {
  const std::string request_tag = kSession + "-request-elevation";
  struct Block {
    const char* open;  // the dialog open before the notice: "", "request", "wait"
    const char* type;
    const char* body;  // nullptr: not shown
  } blocks[] = {
      {"", "on-uac", "Please accept the UAC window\nrequest_elevation_tip"},
      {"", "on-foreground-elevated", "Please accept the UAC window\n\nrequest_elevation_tip"},
      {"request", "on-uac", nullptr},
      {"wait", "on-foreground-elevated", nullptr},
  };
  for (const Block& b : blocks) {
    manager.dismissAll();
    settle();
    const std::string open = b.open;
    if (open == "request") showRequestElevationDialog(env, kSession, manager);
    if (open == "wait") showWaitUacDialog(env, kSession, manager, "wait-uac");
    settle();
    showOnBlockDialog(env, kSession, b.type, "Prompt", "Please accept the UAC window", manager);
    settle();
    const std::string tag = kSession + "-" + b.type;
    EXPECT_EQ(manager.existing(tag), b.body != nullptr) << b.type << " over " << open;
    if (b.body == nullptr) continue;
    auto messages = testing::find_all<MessageNode>(top());
    ASSERT_EQ(messages.size(), 1u) << b.type;
    EXPECT_EQ(messages[0]->type, b.type);
    EXPECT_EQ(messages[0]->body, b.body) << b.type;
    EXPECT_NE(find_button(top(), "Wait"), nullptr) << b.type;
    auto enter = top().onSubmit;
    enter();
    settle();
    EXPECT_FALSE(manager.existing(tag)) << b.type;
    EXPECT_TRUE(manager.existing(request_tag)) << b.type;
  }

  struct Error {
    const char* text;
    bool retry_offered;
  } errors[] = {{"No permission", false}, {"Failed to elevate", true}};
  for (const Error& e : errors) {
    manager.dismissAll();
    settle();
    showElevationError(env, kSession, "elevation-error", "Elevation Error", e.text, manager);
    settle();
    EXPECT_EQ(find_button(top(), "Retry") != nullptr, e.retry_offered) << e.text;
    EXPECT_NE(find_button(top(), "Cancel"), nullptr) << e.text;
    auto enter = top().onSubmit;
    enter();
    settle();
    EXPECT_FALSE(manager.existing(kSession + "-elevation-error")) << e.text;
    EXPECT_TRUE(manager.existing(request_tag)) << e.text;
  }
}

// Going back to asking the remote user hides the administrator's fields but keeps what was typed in them; a
// submission then asks the remote user and sends no credentials.
TEST_F(SessionLoginCalls, TheElevationWayChosenLastDecidesWhatIsSent) {
  showRequestElevationDialog(env, kSession, manager);
  settle();
  auto logon = testing::find_all<RadioNode>(top())[1]->on_selected;
  logon();
  settle();
  auto fields = testing::find_all<FieldNode>(top());
  ASSERT_EQ(fields.size(), 2u);
  fields[0]->controller->setText("admin");
  fields[1]->controller->setText("secret");
  settle();
  auto ask = testing::find_all<RadioNode>(top())[0]->on_selected;
  ask();
  settle();
  EXPECT_TRUE(testing::find_all<FieldNode>(top()).empty());
  logon = testing::find_all<RadioNode>(top())[1]->on_selected;
  logon();
  settle();
  fields = testing::find_all<FieldNode>(top());
  ASSERT_EQ(fields.size(), 2u);
  EXPECT_EQ(fields[0]->controller->text(), "admin");
  EXPECT_EQ(fields[1]->controller->text(), "secret");
  ask = testing::find_all<RadioNode>(top())[0]->on_selected;
  ask();
  settle();
  backdoor->parlane_test_clear_call_log();
  backdoor->script("session_elevate_direct", {{"result", nullptr}});  // a peer that takes the request
  auto enter = top().onSubmit;
  enter();
  settle();
  EXPECT_EQ(backdoor->calls_of("session_elevate_direct").size(), 1u);
  EXPECT_TRUE(backdoor->calls_of("session_elevate_with_logon").empty());
  EXPECT_TRUE(manager.existing(kSession + "-wait-uac"));
}

// A restart or an elevation the core refuses (the stand-in's loopback peer refuses both) is not taken for done:
// the restart's error box and the elevation error (in place of the wait notice) show the core's reason.
TEST_F(SessionLoginCalls, ARefusedRestartOrElevationShowsTheCoresReason) {
  struct Case {
    const char* what;
    std::function<void()> open;
    const char* type;
    const char* title;
    const char* body;
  };
  const std::vector<Case> cases{
      {"restart", [&] { runtime::start_detached(showRestartRemoteDevice(env, {"ada", "desk"}, "123456789", kSession, manager)); },
       "custom-nook-nocancel-hasclose-error", "Restart remote device", "the stand-in core cannot restart the remote device"},
      {"elevation", [&] { showRequestElevationDialog(env, kSession, manager); }, "elevation-error", "Elevation Error",
       "the stand-in core cannot elevate the remote session"},
  };
  for (const Case& c : cases) {
    manager.dismissAll();
    backdoor->parlane_test_clear_scripts();
    backdoor->parlane_test_clear_call_log();
    c.open();
    settle();
    press("OK");
    settle();
    ASSERT_NE(manager.top(), nullptr) << c.what;
    EXPECT_FALSE(manager.existing(kSession + "-wait-uac")) << c.what;
    auto messages = testing::find_all<MessageNode>(top());
    ASSERT_EQ(messages.size(), 1u) << c.what;
    EXPECT_EQ(messages[0]->type, c.type) << c.what;
    EXPECT_EQ(messages[0]->title, c.title) << c.what;
    EXPECT_EQ(messages[0]->body, c.body) << c.what;
  }
  EXPECT_EQ(backdoor->calls_of("session_elevate_direct").size(), 1u);
}

// The two-factor OK follows the code's shape as it is typed: enabled at the sixth digit, disabled again by a
// seventh character or a letter. Enter sends whatever the field holds, trimmed.
TEST_F(SessionLoginCalls, TheTwoFactorOkFollowsTheCodeAndEnterSendsAnyCode) {
  auto open = enter2FaDialog(env, kSession, manager);
  settle();
  struct Step {
    const char* typed;
    bool ok_enabled;
  } steps[] = {{"1", false}, {"12345", false}, {"123456", true}, {"1234567", false}, {"123456", true},
               {"12345a", false}, {" 12345", false}};
  for (const Step& s : steps) {
    testing::find_field(top())->controller->setText(s.typed);
    settle();
    const ButtonNode* ok = find_button(top(), "OK");
    ASSERT_NE(ok, nullptr) << s.typed;
    EXPECT_EQ(static_cast<bool>(ok->on_pressed), s.ok_enabled) << s.typed;
  }
  testing::find_field(top())->controller->setText(" 1234 ");
  settle();
  auto enter = top().onSubmit;
  enter();
  settle();
  const json sent = backdoor->calls_of("session_send2fa");
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0]["args"]["code"], "1234");
  std::vector<std::string> busy;
  for (const TextNode* t : testing::find_all<TextNode>(top())) busy.push_back(t->text);
  EXPECT_EQ(busy, std::vector<std::string>{"Logging in..."}) << "the busy dialog follows";
}

// The OS account with the connection password: the connection password must be given, the OS password may be
// empty, and the user name goes trimmed.
TEST_F(SessionLoginCalls, TheOsAccountAndPasswordDialogNeedsTheConnectionPasswordOnly) {
  struct Case {
    const char* user;
    const char* os_password;
    const char* password;
    bool sent;
  } cases[] = {{"admin", "os", "", false}, {"admin", "", "pw", true}, {" admin ", "os pw", " pw ", true},
               {"  ", "os", "pw", false}};
  for (const Case& c : cases) {
    backdoor->parlane_test_clear_call_log();
    auto open = enterUserLoginAndPasswordDialog(env, kSession, manager);
    settle();
    auto fields = testing::find_all<FieldNode>(top());
    ASSERT_EQ(fields.size(), 3u);
    fields[0]->controller->setText(c.user);
    testing::find_all<FieldNode>(top())[1]->controller->setText(c.os_password);
    testing::find_all<FieldNode>(top())[2]->controller->setText(c.password);
    settle();
    press("OK");
    const json sent = backdoor->calls_of("session_login");
    ASSERT_EQ(sent.size(), c.sent ? 1u : 0u) << c.user << "/" << c.password;
    if (c.sent) {
      EXPECT_EQ(sent[0]["args"]["osUsername"], "admin");
      EXPECT_EQ(sent[0]["args"]["osPassword"], c.os_password);
      EXPECT_EQ(sent[0]["args"]["password"], c.password);
      EXPECT_EQ(sent[0]["args"]["remember"], false);
    }
    manager.dismissAll();
    settle();
  }
}

// The product's system login: the account as the prompt's mode asks for it, the password as typed, no connection
// password and nothing remembered; the busy dialog then says it checks the account. Esc ends the connection.
TEST_F(SessionLoginCalls, TheSystemLoginSendsTheAccountAsThePromptsModeAsks) {
  env.isProduct = [] { return true; };
  const std::string kV2 = "Velmora system login v2:";
  struct Case {
    std::string prompt;
    std::size_t fields;      // the user-name field of the legacy flow before the password
    const char* choose;      // the account picked in the drop-down, or empty
    const char* account;
  } cases[] = {{kV2 + R"({"mode":"password"})", 1, "", "@Velmora-v2:"},
               {kV2 + R"({"mode":"select","choices":[{"id":"u1","label":"One"},{"id":"u2","label":"Two"}]})", 1,
                "u2", "@Velmora-v2:u2"},
               {"Velmora system login required", 2, "", "me"}};
  for (const Case& c : cases) {
    backdoor->parlane_test_clear_call_log();
    auto open = enterVelmoraLoginDialog(env, kSession, manager, c.prompt, "vlr-peer");
    settle();
    auto fields = testing::find_all<FieldNode>(top());
    ASSERT_EQ(fields.size(), c.fields) << c.prompt;
    if (c.fields == 2) fields[0]->controller->setText(" me ");
    fields.back()->controller->setText(" s3cret ");
    if (*c.choose != '\0') {
      auto dropdowns = testing::find_all<DropdownNode>(top());
      ASSERT_EQ(dropdowns.size(), 1u);
      dropdowns[0]->on_changed(c.choose);
    }
    settle();
    press("登录并连接");
    const json sent = backdoor->calls_of("session_login");
    ASSERT_EQ(sent.size(), 1u) << c.prompt;
    EXPECT_EQ(sent[0]["args"]["osUsername"], c.account) << c.prompt;
    EXPECT_EQ(sent[0]["args"]["osPassword"], " s3cret ") << c.prompt;
    EXPECT_EQ(sent[0]["args"]["password"], "") << c.prompt;
    EXPECT_EQ(sent[0]["args"]["remember"], false) << c.prompt;
    EXPECT_EQ(std::get<MessageNode>(top().content.v).body, "正在验证对方的系统账号…") << c.prompt;
    manager.dismissAll();
    settle();
  }
  // A prompt this side cannot read offers no field, only cancel.
  auto unreadable = enterVelmoraLoginDialog(env, kSession, manager, "plain text from an older peer", "vlr-peer");
  settle();
  EXPECT_TRUE(testing::find_all<FieldNode>(top()).empty());
  manager.dismissAll();
  settle();
  closed_tabs.clear();
  auto open = enterVelmoraLoginDialog(env, kSession, manager, kV2 + R"({"mode":"password"})", "vlr-peer");
  settle();
  auto esc = top().onCancel;
  esc();
  settle();
  EXPECT_EQ(manager.top(), nullptr);
  EXPECT_EQ(closed_tabs.size(), 1u);
  for (const auto& line : log) EXPECT_EQ(line.find("s3cret"), std::string::npos) << line;
}

// A submit that the form refuses sends nothing and says why.
TEST_F(SessionLoginCalls, TheSystemLoginRefusesAnEmptyPasswordOrNoChosenAccount) {
  env.isProduct = [] { return true; };
  backdoor->parlane_test_clear_call_log();
  auto open = enterVelmoraLoginDialog(
      env, kSession, manager,
      R"(Velmora system login v2:{"mode":"select","selected":"nobody","choices":[{"id":"u1","label":"One"},{"id":"u2","label":"Two"}]})",
      "vlr-peer");
  settle();
  testing::find_all<FieldNode>(top()).back()->controller->setText("pw");
  settle();
  press("登录并连接");
  settle();
  EXPECT_TRUE(backdoor->calls_of("session_login").empty());
  bool said = false;
  for (const TextNode* t : testing::find_all<TextNode>(top())) said = said || t->text == "请选择要登录的账号。";
  EXPECT_TRUE(said);
  manager.dismissAll();
  settle();
}

// The wrong-password box: Enter retries with the password dialog, Esc ends the connection.
TEST_F(SessionLoginCalls, TheWrongPasswordBoxRetriesOnEnterAndEndsTheConnectionOnEsc) {
  wrongPasswordDialog(env, kSession, manager, "re-input-password", "Password Error", "Wrong Password");
  settle();
  EXPECT_EQ(std::get<MessageNode>(top().content.v).type, "re-input-password");
  auto enter = top().onSubmit;
  enter();
  settle();
  ASSERT_NE(manager.top(), nullptr);
  EXPECT_EQ(testing::find_all<CheckboxNode>(top()).size(), 1u) << "the password dialog with its Remember box";
  EXPECT_EQ(testing::find_all<FieldNode>(top()).size(), 1u);
  closed_tabs.clear();
  wrongPasswordDialog(env, kSession, manager, "re-input-password", "Password Error", "Wrong Password");
  settle();
  auto esc = top().onCancel;
  esc();
  settle();
  EXPECT_EQ(manager.top(), nullptr);
  EXPECT_EQ(closed_tabs.size(), 1u);
}

// Rename: the validator's message keeps the dialog open under the field; an accepted name goes trimmed; Cancel
// and Esc run the caller's cancel and submit nothing.
TEST_F(SessionLoginCalls, RenameSubmitsTheTrimmedNameOrKeepsTheValidatorsMessage) {
  struct Case {
    const char* typed;
    const char* way;
    const char* submitted;  // nullptr: nothing
    const char* error;      // shown when the dialog stays
  } cases[] = {{"  new name  ", "OK", "new name", nullptr},
               {"taken", "Enter", nullptr, "already exists"},
               {"other", "Enter", "other", nullptr},
               {"x", "Cancel", nullptr, nullptr},
               {"x", "Esc", nullptr, nullptr}};
  for (const Case& c : cases) {
    std::vector<std::string> submitted;
    int cancels = 0;
    renameDialog(env, manager, "old", [&submitted](std::string name) { submitted.push_back(std::move(name)); },
                 [](const std::string& name) -> std::optional<std::string> {
                   if (name == "taken") return std::string("already exists");
                   return std::nullopt;
                 },
                 [&cancels] { ++cancels; });
    settle();
    const FieldNode* field = testing::find_field(top(), "Name");
    ASSERT_NE(field, nullptr);
    EXPECT_EQ(field->controller->text(), "old");
    EXPECT_TRUE(field->autofocus);
    field->controller->setText(c.typed);
    settle();
    const std::string way = c.way;
    if (way == "OK" || way == "Cancel") {
      press(way);
    } else {
      auto key = way == "Enter" ? top().onSubmit : top().onCancel;
      key();
      settle();
    }
    EXPECT_EQ(submitted, c.submitted ? std::vector<std::string>{c.submitted} : std::vector<std::string>{}) << c.typed;
    EXPECT_EQ(cancels, way == "Cancel" || way == "Esc" ? 1 : 0) << c.typed;
    if (c.error != nullptr) {
      ASSERT_NE(manager.top(), nullptr) << c.typed;
      EXPECT_EQ(testing::find_field(top(), "Name")->error, c.error);
      manager.dismissAll();
      settle();
    } else {
      EXPECT_EQ(manager.top(), nullptr) << c.typed;
    }
  }
}

// A value the core does not store: while the core answers, the buttons, Enter and Esc are withheld; then the
// failure is logged, the toast says "Failed", the dialog stays, and its buttons take presses again.
TEST_F(SessionLoginCalls, AQualityOrTrackpadSpeedTheCoreRefusesKeepsTheDialogOpenToRetry) {
  struct Case {
    const char* what;
    bool product;
    bool trackpad;
    const char* refused;  // the core function that fails
    const char* apply;
    const char* cancel;
    const char* logged;
  } cases[] = {
      {"product quality, quality refused", true, false, "session_set_custom_image_quality", "应用", "取消",
       "Failed to apply image quality: "},
      {"product quality, frame rate refused", true, false, "session_set_custom_fps", "应用", "取消",
       "Failed to apply image quality: "},
      {"product trackpad", true, true, "session_set_trackpad_speed", "OK", "Cancel", "Failed to save trackpad speed: "},
      {"upstream trackpad", false, true, "session_set_trackpad_speed", "OK", "Cancel",
       "Failed to save trackpad speed: "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    backdoor->parlane_test_clear_scripts();
    backdoor->parlane_test_clear_call_log();
    log.clear();
    const std::size_t toasts_before = toasts.toasts().get().size();
    env.isProduct = [&c] { return c.product; };
    backdoor->script(c.refused, json{{"error", {{"code", "READ_ONLY"}, {"message", "stored nowhere"}}}});
    QualitySession session;
    session.sessionId = kSession;
    session.peerVersion = "1.4.0";
    session.directConnection = [] { return true; };
    session.dialogManager = &manager;
    session.trackpadSpeed = [] { return 100; };
    int updates = 0;
    session.updateTrackpadSpeed = [&updates]() -> runtime::Task<void> {
      ++updates;
      co_return;
    };
    if (c.trackpad) {
      trackpadSpeedDialog(env, session);
    } else {
      runtime::start_detached(customImageQualityDialog(env, session));
    }
    settle();
    ASSERT_NE(manager.top(), nullptr);
    if (c.trackpad) testing::find_field(top())->controller->setText("250");
    settle();
    const ButtonNode* apply = find_button(top(), c.apply);
    ASSERT_TRUE(apply != nullptr && apply->on_pressed);
    auto pressed = apply->on_pressed;
    backdoor->parlane_test_hold_posts(true);
    pressed();
    for (const char* label : {c.apply, c.cancel}) {
      const ButtonNode* button = find_button(top(), label);
      ASSERT_NE(button, nullptr) << label;
      EXPECT_FALSE(static_cast<bool>(button->on_pressed)) << label << " while the core answers";
    }
    EXPECT_FALSE(static_cast<bool>(top().onSubmit)) << "Enter while the core answers";
    EXPECT_FALSE(static_cast<bool>(top().onCancel)) << "Esc while the core answers";
    backdoor->parlane_test_hold_posts(false);
    settle();
    ASSERT_NE(manager.top(), nullptr) << "the dialog stays";
    EXPECT_TRUE(std::any_of(log.begin(), log.end(), [&c](const std::string& l) { return l.starts_with(c.logged); }));
    std::vector<std::string> shown;
    const auto& now = toasts.toasts().get();
    for (std::size_t i = std::min(toasts_before, now.size()); i < now.size(); ++i) shown.push_back(now[i].text);
    EXPECT_EQ(shown, std::vector<std::string>{"Failed"});
    EXPECT_EQ(updates, 0) << "a speed the core refused is not read back";
    for (const char* label : {c.apply, c.cancel}) {
      const ButtonNode* button = find_button(top(), label);
      ASSERT_NE(button, nullptr) << label;
      EXPECT_TRUE(static_cast<bool>(button->on_pressed)) << label << " after the failure";
    }
    EXPECT_TRUE(static_cast<bool>(top().onSubmit) && static_cast<bool>(top().onCancel));
    auto esc = top().onCancel;
    esc();
    settle();
    EXPECT_EQ(manager.top(), nullptr);
  }
}

}  // namespace
}  // namespace velmora::ui::common
