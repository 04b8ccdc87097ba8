// The session dialogs' calls into the core against the stand-in core: the two-factor code with the trust box the
// core allows, the remote login-session choice, the elevation request with its empty-field refusals, the image
// quality and frame rate as the dialogs show stored values, and the trackpad speed that is sent only when valid and
// changed. What each call carried is read from the core's call log.

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "core_dialog_fixture.hpp"
#include "velmora_ui/common/login_dialogs.hpp"
#include "velmora_ui/common/quality_dialogs.hpp"
#include "velmora_ui/common/session_dialogs.hpp"
#include "velmora_ui/common/windows_sessions.hpp"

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

}  // namespace
}  // namespace velmora::ui::common
