// The security-settings and connection dialogs against the stand-in core: what they store in the configuration,
// what they send, and how they follow the core's asynchronous outcomes (scripted through the test backdoor). The
// two-factor QR code is read back by zbarimg and the code typed into it comes from Python's hmac.

#include <gtest/gtest.h>

#include <QImage>
#include <QPainter>
#include <algorithm>
#include <chrono>
#include <fstream>
#include <functional>
#include <thread>
#include <nlohmann/json.hpp>

#include "core_dialog_fixture.hpp"
#include "velmora/testing/oracle.hpp"
#include "velmora/testing/process.hpp"
#include "velmora/testing/temp_dir.hpp"
#include "velmora/ui/common/audit_dialogs.hpp"
#include "velmora/ui/common/core_http.hpp"
#include "velmora/ui/common/login_dialogs.hpp"
#include "velmora/ui/common/msgbox.hpp"
#include "velmora/ui/common/quality_dialogs.hpp"
#include "velmora/ui/common/remote_input_block.hpp"
#include "velmora/ui/common/security_dialogs.hpp"
#include "velmora/ui/common/server_settings_dialog.hpp"
#include "velmora/ui/common/session_dialogs.hpp"
#include "velmora/ui/common/two_factor_dialogs.hpp"
#include "velmora/ui/runtime/completer.hpp"
#include "velmora/ui/runtime/task_util.hpp"

namespace velmora::ui::common {
namespace {

using nlohmann::json;

class CoreDialogs : public testing::CoreDialogFixture {
 protected:
  // Lets the core answer and the clock move, `ms` in steps of 50 ms.
  void drive(int ms) {
    for (int t = 0; t <= ms; t += 50) {
      settle();
      scheduler.advance(std::chrono::milliseconds(50));
    }
    settle();
  }
  std::string option(const std::string& key) { return impl->mainGetOptionSync(key).value_or("<failed>"); }
  std::string field_error() {
    const FieldNode* f = testing::find_field(top());
    return f ? f->error : "<no field>";
  }
};

// The custom image quality dialog sends a slider value once it has rested for 1 s. A value still resting when the
// dialog ends goes at once by Close or Esc; a dialog that goes with its window sends nothing more, and its timer
// does not run into the gone window later.
TEST_F(CoreDialogs, ARestingQualityValueGoesWhenTheDialogEndsAndNeverAfterItsWindowWent) {
  enum class Ending { kClose, kEsc, kWindowWent };
  struct Case {
    const char* name;
    Ending ending;
    std::vector<int> sent;  // the qualities the core got, in order
  };
  const std::vector<Case> cases = {
      {"Close", Ending::kClose, {70}},
      {"Esc", Ending::kEsc, {70}},
      {"its window went", Ending::kWindowWent, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    backdoor->parlane_test_clear_call_log();
    QualitySession session;
    session.sessionId = "3b241101-e2bb-4255-8caf-4136c566a962";
    session.peerVersion = "1.3.0";
    session.directConnection = [] { return true; };
    session.dialogManager = &manager;
    runtime::start_detached(customImageQualityDialog(env, session));
    drive(100);
    ASSERT_NE(manager.top(), nullptr) << "the dialog is shown";
    const auto sliders = testing::find_all<SliderNode>(top());
    ASSERT_FALSE(sliders.empty());
    // A copy: the handler may rebuild the dialog. It holds the dialog's state, so it goes before the dialog ends.
    std::function<void(double)> changed = sliders.front()->on_changed;
    changed(70);
    changed = nullptr;
    drive(200);
    ASSERT_TRUE(backdoor->calls_of("session_set_custom_image_quality").empty()) << "the value has not rested yet";
    switch (c.ending) {
      case Ending::kClose: press("Close"); break;
      case Ending::kEsc: top().onCancel(); break;
      case Ending::kWindowWent: manager.dismissAll(); break;
    }
    drive(2000);
    std::vector<int> sent;
    for (const json& call : backdoor->calls_of("session_set_custom_image_quality")) sent.push_back(call["args"]["value"].get<int>());
    EXPECT_EQ(sent, c.sent);
    manager.dismissAll();
    drive(100);
  }
}

// Close of the custom image quality dialog ends every dialog of the session's window and sends the untouched
// quality and frame rate once; Esc ends the quality dialog alone and leaves the dialog beneath it shown.
TEST_F(CoreDialogs, QualityCloseEndsEveryDialogOfTheWindowAndEscOnlyItsOwn) {
  struct Case {
    const char* name;
    bool close;
    bool beneath_stays;
  };
  for (const Case& c : {Case{"Close", true, false}, Case{"Esc", false, true}}) {
    SCOPED_TRACE(c.name);
    backdoor->parlane_test_clear_call_log();
    msgBoxCommon(env, manager, "Beneath", text("shown before"), [](std::function<void()>) { return Nodes{}; });
    drive(50);
    ASSERT_NE(manager.top(), nullptr);
    const DialogEntry* beneath = manager.top();
    QualitySession session;
    session.sessionId = "3b241101-e2bb-4255-8caf-4136c566a962";
    session.peerVersion = "1.3.0";
    session.directConnection = [] { return true; };
    session.dialogManager = &manager;
    runtime::start_detached(customImageQualityDialog(env, session));
    drive(100);
    ASSERT_NE(manager.top(), beneath) << "the quality dialog is shown";
    if (c.close) {
      press("Close");
    } else {
      top().onCancel();
    }
    drive(200);
    EXPECT_EQ(manager.top(), c.beneath_stays ? beneath : nullptr);
    EXPECT_EQ(backdoor->calls_of("session_set_custom_image_quality").size(), c.close ? 1U : 0U);
    EXPECT_EQ(backdoor->calls_of("session_set_custom_fps").size(), c.close ? 1U : 0U);
    manager.dismissAll();
    drive(100);
  }
}

// A session's box whose button asks the core first and acts on its answer: Disconnect of the insecure-connection
// box closes the tab, Retry of the wrong-password box shows the password dialog. A tab closed meanwhile took its
// dialogs along: the answer then touches none of them and closes nothing (the selected tab is another connection
// by now).
TEST_F(CoreDialogs, ASessionBoxAnsweredAfterItsTabWentTouchesNothingOfIt) {
  enum class Box { kInsecure, kWrongPassword };
  struct Case {
    const char* name;
    Box box;
    const char* button;
    const char* asked;  // the core function the button asks
    bool tab_goes_first;
    std::vector<std::string> closed;
    std::size_t dialogs_left;
  };
  const std::vector<Case> cases = {
      {"Disconnect, the tab still there", Box::kInsecure, "Disconnect", "session_set_common", false, {"<selected>"}, 0},
      {"Disconnect, the tab went while the core answered", Box::kInsecure, "Disconnect", "session_set_common", true, {}, 0},
      {"Retry, the tab still there", Box::kWrongPassword, "Retry", "session_get_remember", false, {}, 1},
      {"Retry, the tab went while the core answered", Box::kWrongPassword, "Retry", "session_get_remember", true, {}, 0},
  };
  const std::string sid = "3b241101-e2bb-4255-8caf-4136c566a962";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    closed_tabs.clear();
    backdoor->parlane_test_clear_call_log();
    auto session_dialogs = std::make_unique<OverlayDialogManager>(scheduler, back);
    session_dialogs->keyState().setOverlay(&overlay);
    if (c.box == Box::kInsecure) {
      msgBox(env, sid, "error-insecure-connection", "T", "text", "", *session_dialogs);
    } else {
      wrongPasswordDialog(env, sid, *session_dialogs, "re-input-password", "Wrong Password", "text");
    }
    ASSERT_NE(session_dialogs->top(), nullptr);
    const ButtonNode* button = find_button(session_dialogs->top()->body(), c.button);
    ASSERT_NE(button, nullptr);
    auto pressed = button->on_pressed;
    // The core is asked; with the tab going first, its answer is held until the tab went (an answer already there
    // when the button's task awaits it is taken at once).
    if (c.tab_goes_first) backdoor->parlane_test_hold_posts(true);
    pressed();
    if (c.tab_goes_first) {
      session_dialogs.reset();
      backdoor->parlane_test_hold_posts(false);
    }
    settle();
    EXPECT_EQ(backdoor->calls_of(c.asked).size(), 1u) << "the core was asked";
    EXPECT_EQ(closed_tabs, c.closed);
    if (session_dialogs) {
      EXPECT_EQ(session_dialogs->tags().size(), c.dialogs_left);
      session_dialogs->dismissAll();
    }
    session_dialogs.reset();
    settle();
  }
}

TEST_F(CoreDialogs, ChangeIdRefusesBrokenRulesAndFollowsTheCoresOutcome) {
  changeIdDialog(env, manager);
  const FieldNode* field = testing::find_field(top());
  ASSERT_NE(field, nullptr);
  EXPECT_EQ(field->suffix_text, "0/16");
  field->controller->setText("1ab");
  press("OK");
  EXPECT_EQ(field_error(), "Prompt:  starts with a letter, length 6 to 16") << "the rule names, in rule order";
  EXPECT_EQ(testing::find_field(top())->suffix_text, "3/16");

  // The core answers " " (still running) three times, then "": the dialog closes after about 300 ms of polling.
  backdoor->script("main_get_async_status", {{"result", " "}, {"times", 3}});
  backdoor->script("main_get_async_status", {{"result", ""}});
  testing::find_field(top())->controller->setText("abcdef");
  press("OK");
  EXPECT_EQ(backdoor->calls_of("main_change_id").size(), 1u);
  EXPECT_EQ(backdoor->calls_of("main_change_id")[0]["args"]["newId"], "abcdef");
  drive(400);
  EXPECT_EQ(manager.top(), nullptr) << "closed on success";
  EXPECT_EQ(backdoor->calls_of("main_get_async_status").size(), 4u);
}

TEST_F(CoreDialogs, ChangeIdShowsTheCoresRefusalAndBoundsAWaitThatNeverEnds) {
  changeIdDialog(env, manager);
  testing::find_field(top())->controller->setText("abcdef");
  press("OK");
  drive(200);
  EXPECT_EQ(field_error(), "Prompt: the stand-in core cannot reach the rendezvous server")
      << "a core that cannot register the ID says so; the dialog stays for another try";
  backdoor->parlane_test_clear_scripts();
  backdoor->script("main_get_async_status", {{"result", " "}});
  press("OK");
  drive(static_cast<int>(std::chrono::milliseconds(kChangeIdTimeout).count()) + 500);
  EXPECT_EQ(field_error(), "Prompt: Timeout");
  EXPECT_TRUE(testing::find_all<ProgressNode>(top()).empty()) << "no longer busy";
}

// An ID change the core refuses never ran: its refusal shows under the field and the dialog stays, whatever status
// an earlier change left (the empty text of an earlier success is no success of this one).
TEST_F(CoreDialogs, ChangeIdTheCoreRefusesIsNoSuccess) {
  changeIdDialog(env, manager);
  backdoor->script("main_change_id", {{"error", {{"code", "IO"}, {"message", "core stopped"}}}, {"times", 1}});
  backdoor->script("main_get_async_status", {{"result", ""}});
  testing::find_field(top())->controller->setText("abcdef");
  press("OK");
  drive(300);
  ASSERT_NE(manager.top(), nullptr) << "a refused change does not close the dialog as done";
  EXPECT_EQ(field_error(), "Prompt: core stopped");
  EXPECT_TRUE(testing::find_all<ProgressNode>(top()).empty()) << "no longer busy";
  press("OK");
  drive(300);
  EXPECT_EQ(manager.top(), nullptr) << "the next change the core takes ends with its status";
  backdoor->parlane_test_clear_scripts();
}

// The status is that of this change only once the change has answered: while it has not, the empty text an earlier
// success left is no success, and the wait ends at its bound instead.
TEST_F(CoreDialogs, ChangeIdTakesNoStatusBeforeTheChangeAnswers) {
  changeIdDialog(env, manager);
  backdoor->script("main_change_id", {{"never", true}, {"times", 1}});
  backdoor->script("main_get_async_status", {{"result", ""}});
  testing::find_field(top())->controller->setText("abcdef");
  press("OK");
  drive(300);
  ASSERT_NE(manager.top(), nullptr) << "a change that has not answered does not close the dialog as done";
  EXPECT_GE(backdoor->calls_of("main_get_async_status").size(), 2u) << "the status is polled meanwhile";
  drive(static_cast<int>(std::chrono::milliseconds(kChangeIdTimeout).count()) + 500);
  ASSERT_NE(manager.top(), nullptr);
  EXPECT_EQ(field_error(), "Prompt: Timeout");
  backdoor->parlane_test_clear_scripts();
}

// While the core changes the ID the dialog takes nothing: a second OK or Enter would send a second change, and
// Cancel or Esc would leave the change running with no one to show its outcome. Both come back with the outcome.
TEST_F(CoreDialogs, ChangeIdTakesNoSecondRequestWhileTheChangeRuns) {
  auto enabled = [this](const std::string& label) {
    const ButtonNode* button = find_button(top(), label);
    return button != nullptr && static_cast<bool>(button->on_pressed);
  };
  changeIdDialog(env, manager);
  backdoor->script("main_get_async_status", {{"result", " "}, {"times", 5}});
  backdoor->script("main_get_async_status", {{"result", "Not available"}});
  testing::find_field(top())->controller->setText("abcdef");
  press("OK");
  drive(100);
  ASSERT_FALSE(testing::find_all<ProgressNode>(top()).empty()) << "the change runs";
  for (const char* label : {"OK", "Cancel"}) EXPECT_FALSE(enabled(label)) << label << " while the change runs";
  EXPECT_FALSE(static_cast<bool>(top().onSubmit)) << "Enter while the change runs";
  EXPECT_FALSE(static_cast<bool>(top().onCancel)) << "Esc while the change runs";
  drive(600);
  EXPECT_EQ(backdoor->calls_of("main_change_id").size(), 1u);
  EXPECT_EQ(field_error(), "Prompt: Not available");
  for (const char* label : {"OK", "Cancel"}) EXPECT_TRUE(enabled(label)) << label << " after the outcome";
  EXPECT_TRUE(static_cast<bool>(top().onSubmit));
  EXPECT_TRUE(static_cast<bool>(top().onCancel));
}

TEST_F(CoreDialogs, UnlockPinIsStoredAsTypedAndCheckedExactly) {
  int changed = 0;
  changeUnlockPinDialog(env, manager, "", [&] { ++changed; });
  auto fields = testing::find_all<FieldNode>(top());
  ASSERT_EQ(fields.size(), 2u);
  EXPECT_EQ(fields[0]->max_length, 128) << "the core's longest encrypted value";
  fields[0]->controller->setText("1234");
  fields[1]->controller->setText("1235");
  press("OK");
  EXPECT_EQ(testing::find_all<FieldNode>(top())[1]->error, "The confirmation is not identical.");
  testing::find_all<FieldNode>(top())[1]->controller->setText(" 1234");
  press("OK");
  EXPECT_EQ(testing::find_all<FieldNode>(top())[1]->error, "The confirmation is not identical.")
      << "a blank is a character of the PIN";
  testing::find_all<FieldNode>(top())[0]->controller->setText(" 1234");
  press("OK");
  EXPECT_EQ(changed, 1);
  EXPECT_EQ(impl->mainGetUnlockPin().value_or(""), " 1234");

  int matched = 0;
  checkUnlockPinDialog(env, manager, " 1234", [&] { ++matched; });
  testing::find_field(top())->controller->setText("1234");
  press("OK");
  EXPECT_EQ(field_error(), "Wrong PIN");
  testing::find_field(top())->controller->setText(" 1234");
  press("OK");
  EXPECT_EQ(matched, 1);
}

// The product's PIN check stays open on a wrong PIN, answers true on a match and false on cancel, and leaves no typed
// PIN behind in its field once it has closed.
TEST_F(CoreDialogs, TheProductPinCheckStaysOnAWrongPinAndForgetsWhatWasTyped) {
  std::vector<std::string> asked;
  auto matches = [&](const std::string& typed) {
    asked.push_back(typed);
    return typed == "2468";
  };
  std::optional<bool> answer;
  runtime::start_detached([](OverlayDialogManager& m, std::function<bool(const std::string&)> f,
                             std::optional<bool>& out) -> runtime::Task<void> {
    runtime::Task<bool> shown = productUnlockPinDialog(m, std::move(f));
    out = co_await std::move(shown);
  }(manager, matches, answer));
  settle();
  ASSERT_NE(manager.top(), nullptr);
  ASSERT_NE(testing::find_field(top(), "设置 PIN"), nullptr);
  std::shared_ptr<TextController> field = testing::find_field(top())->controller;
  EXPECT_TRUE(testing::find_field(top())->obscured);
  EXPECT_TRUE(testing::find_field(top())->autofocus) << "focused at once";
  field->setText("1357");
  press("确认修改");
  EXPECT_EQ(field_error(), "设置 PIN 不正确，请重试。");
  EXPECT_FALSE(answer.has_value()) << "the dialog stays";
  field->setText("2468");
  top().onSubmit();  // Enter
  settle();
  EXPECT_EQ(answer, std::optional<bool>(true));
  EXPECT_EQ(asked, (std::vector<std::string>{"1357", "2468"}));
  EXPECT_EQ(field->text(), "") << "no typed PIN stays behind";

  answer.reset();
  runtime::start_detached([](OverlayDialogManager& m, std::optional<bool>& out) -> runtime::Task<void> {
    runtime::Task<bool> shown = productUnlockPinDialog(m, [](const std::string&) { return true; });
    out = co_await std::move(shown);
  }(manager, answer));
  settle();
  press("取消");
  settle();
  EXPECT_EQ(answer, std::optional<bool>(false));
}

TEST_F(CoreDialogs, WhitelistsAreStoredJoinedByCommasOrRefusedWithTheEntry) {
  int changed = 0;
  auto open = changeIdWhiteList(env, manager, [&] { ++changed; });
  settle();
  testing::find_field(top())->controller->setText("abc, def;ghi\n\njkl");
  press("OK");
  EXPECT_EQ(option("id-whitelist"), "abc,def,ghi,jkl");
  EXPECT_EQ(changed, 1);

  auto reopen = changeIdWhiteList(env, manager, [] {});
  settle();
  EXPECT_EQ(testing::find_field(top())->controller->text(), "abc\ndef\nghi\njkl") << "one entry a line";
  testing::find_field(top())->controller->setText("ok bad\x7F" "entry");
  press("OK");
  EXPECT_EQ(field_error(), "Invalid ID bad\x7F" "entry");
  EXPECT_EQ(option("id-whitelist"), "abc,def,ghi,jkl") << "nothing is written";
  press("Clear");
  EXPECT_EQ(option("id-whitelist"), "") << "the default of an ordinary build";

  auto ip = changeWhiteList(env, manager, [] {});
  settle();
  testing::find_field(top())->controller->setText("192.168.1.0/24 10.0.0.1");
  press("OK");
  EXPECT_EQ(option("whitelist"), "192.168.1.0/24,10.0.0.1");
  auto ip_bad = changeWhiteList(env, manager, [] {});
  settle();
  testing::find_field(top())->controller->setText(",10.0.0.1");
  press("OK");
  EXPECT_EQ(field_error(), "Invalid IP ") << "a leading separator gives an empty first entry";

  backdoor->parlane_test_fix_option("whitelist", "10.0.0.0/8");
  manager.dismissAll();
  auto fixed = changeWhiteList(env, manager, [] {});
  settle();
  EXPECT_FALSE(testing::find_field(top())->enabled);
  EXPECT_EQ(find_button(top(), "OK"), nullptr);
  EXPECT_EQ(find_button(top(), "Clear"), nullptr);
  EXPECT_NE(find_button(top(), "Cancel"), nullptr);
}

// An empty whitelist is stored as the build's default: "," for a custom client, "" otherwise, whether it is
// cleared, emptied or left with separators alone; a list holding that default opens as an empty editor.
TEST_F(CoreDialogs, AnEmptyWhitelistIsStoredAsTheBuildsDefaultAndOpensEmpty) {
  struct Case {
    const char* name;
    bool custom_client;
    bool ip;
    const char* typed;  // none: Clear is pressed
    const char* stored;
  };
  const std::vector<Case> cases = {
      {"ID list cleared, ordinary build", false, false, nullptr, ""},
      {"ID list cleared, custom client", true, false, nullptr, ","},
      {"IP list cleared, custom client", true, true, nullptr, ","},
      {"ID list emptied, custom client", true, false, "  \n ", ","},
      {"ID list of separators alone, custom client", true, false, ",;\n,", ","},
      {"IP list emptied, ordinary build", false, true, "\n\n", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string key = c.ip ? "whitelist" : "id-whitelist";
    backdoor->parlane_test_clear_scripts();
    if (c.custom_client) backdoor->script("is_custom_client", {{"result", true}});
    auto seed = impl->mainSetOption(key, "10.0.0.1");
    ASSERT_TRUE(await(seed).has_value());
    auto open = c.ip ? changeWhiteList(env, manager, [] {}) : changeIdWhiteList(env, manager, [] {});
    settle();
    ASSERT_EQ(testing::find_field(top())->controller->text(), "10.0.0.1");
    if (c.typed == nullptr) {
      press("Clear");
    } else {
      testing::find_field(top())->controller->setText(c.typed);
      press("OK");
    }
    EXPECT_EQ(manager.top(), nullptr);
    EXPECT_EQ(option(key), c.stored);
    auto reopen = c.ip ? changeWhiteList(env, manager, [] {}) : changeIdWhiteList(env, manager, [] {});
    settle();
    EXPECT_EQ(testing::find_field(top())->controller->text(), "") << "the default opens as an empty list";
    manager.dismissAll();
    settle();
  }
}

// A whitelist limits who may connect: when the core does not store it, the dialog must not close as if it had. It
// stays open with the core's message under the editor, the progress bar gone, and OK stores it on a second try.
TEST_F(CoreDialogs, AWhitelistTheCoreDidNotStoreKeepsTheDialogOpenWithTheReason) {
  int changed = 0;
  auto open = changeWhiteList(env, manager, [&] { ++changed; });
  settle();
  testing::find_field(top())->controller->setText("10.0.0.1");
  backdoor->script("main_set_option", {{"error", {{"code", "READ_ONLY"}, {"message", "store is read-only"}}}, {"times", 1}});
  press("OK");
  ASSERT_NE(manager.top(), nullptr) << "the dialog stays";
  EXPECT_EQ(field_error(), "store is read-only");
  EXPECT_TRUE(testing::find_all<ProgressNode>(top()).empty());
  EXPECT_EQ(changed, 0);
  EXPECT_EQ(option("whitelist"), "");
  press("OK");
  EXPECT_EQ(manager.top(), nullptr);
  EXPECT_EQ(option("whitelist"), "10.0.0.1");
  EXPECT_EQ(changed, 1);

  auto clear = changeWhiteList(env, manager, [&] { ++changed; });
  settle();
  backdoor->script("main_set_option", {{"error", {{"code", "READ_ONLY"}, {"message", "store is read-only"}}}, {"times", 1}});
  press("Clear");
  ASSERT_NE(manager.top(), nullptr) << "a refused clearing keeps the dialog too";
  EXPECT_EQ(option("whitelist"), "10.0.0.1");
  EXPECT_EQ(changed, 1);
}

// A whitelist the core cannot read is not shown as an empty one, which OK would store over every entry kept: both
// lists open with the core's reason under a disabled editor and Cancel alone, and the stored list stays; once the
// core reads it again the dialog offers it as ever.
TEST_F(CoreDialogs, AWhitelistTheCoreCannotReadIsNotOfferedForChange) {
  for (const bool ip : {false, true}) {
    SCOPED_TRACE(ip ? "IP whitelist" : "ID whitelist");
    const std::string key = ip ? "whitelist" : "id-whitelist";
    auto seed = impl->mainSetOption(key, "10.0.0.1,10.0.0.2");
    ASSERT_TRUE(await(seed).has_value());
    log.clear();
    backdoor->script("main_get_option", {{"error", {{"code", "IO"}, {"message", "options unreadable"}}}, {"times", 1}});
    auto open = ip ? changeWhiteList(env, manager, [] {}) : changeIdWhiteList(env, manager, [] {});
    settle();
    ASSERT_NE(manager.top(), nullptr);
    EXPECT_EQ(field_error(), "options unreadable");
    EXPECT_FALSE(testing::find_field(top())->enabled);
    EXPECT_EQ(find_button(top(), "OK"), nullptr);
    EXPECT_EQ(find_button(top(), "Clear"), nullptr);
    EXPECT_NE(std::find(log.begin(), log.end(), "reading " + key + " failed: options unreadable"), log.end());
    press("Cancel");
    EXPECT_EQ(manager.top(), nullptr);
    EXPECT_EQ(option(key), "10.0.0.1,10.0.0.2");

    auto reopen = ip ? changeWhiteList(env, manager, [] {}) : changeIdWhiteList(env, manager, [] {});
    settle();
    EXPECT_EQ(testing::find_field(top())->controller->text(), "10.0.0.1\n10.0.0.2");
    EXPECT_TRUE(testing::find_field(top())->enabled);
    EXPECT_NE(find_button(top(), "OK"), nullptr);
    manager.dismissAll();
    settle();
  }
}

// Writes the QR code of a description as a PNG and reads it with zbarimg.
std::string decode_qr(const MatrixImageNode& qr, const velmora::testing::TempDir& dir) {
  const int quiet = 4, scale = 6;
  const int side = (qr.size + 2 * quiet) * scale;
  QImage image(side, side, QImage::Format_RGB32);
  image.fill(Qt::white);
  QPainter painter(&image);
  for (int y = 0; y < qr.size; ++y) {
    for (int x = 0; x < qr.size; ++x) {
      if (qr.modules[static_cast<std::size_t>(y * qr.size + x)]) {
        painter.fillRect((x + quiet) * scale, (y + quiet) * scale, scale, scale, Qt::black);
      }
    }
  }
  painter.end();
  const std::string path = (dir.path() / "qr.png").string();
  EXPECT_TRUE(image.save(QString::fromStdString(path), "PNG"));
  const auto result = velmora::testing::run_process({"zbarimg", "--raw", "-q", path});
  EXPECT_EQ(result.exit_code, 0) << "zbarimg (Debian zbar-tools) must be installed and read the code: " << result.err;
  std::string out = result.out;
  while (!out.empty() && (out.back() == '\n' || out.back() == '\r')) out.pop_back();
  return out;
}

TEST_F(CoreDialogs, TwoFactorSetUpShowsAReadableQrAndAcceptsTheCodeOfItsSecret) {
  int changed = 0;
  auto open = change2fa(env, manager, [&] { ++changed; });
  settle();
  const auto qrs = testing::find_all<MatrixImageNode>(top());
  ASSERT_EQ(qrs.size(), 1u);
  velmora::testing::TempDir dir;
  const std::string uri = decode_qr(*qrs[0], dir);
  EXPECT_TRUE(uri.starts_with("otpauth://totp/")) << uri;
  const auto secret = provisioning_secret(uri);
  ASSERT_TRUE(secret);
  const auto texts = shown_texts(top());
  EXPECT_NE(std::find(texts.begin(), texts.end(), *secret), texts.end()) << "the secret is shown under the code";
  EXPECT_FALSE(find_button(top(), "OK")->on_pressed) << "OK waits for six digits";

  // A wrong code first: the message shows, and editing the code removes it.
  testing::find_field(top())->controller->setText("000000");
  settle();
  if (manager.top() != nullptr) {
    EXPECT_EQ(field_error(), "wrong-2fa-code");
    testing::find_field(top())->controller->setText("00000");
    settle();
    EXPECT_EQ(field_error(), "");
  }
  const auto code = velmora::testing::run_oracle("totp.py", {*secret});
  ASSERT_EQ(code.exit_code, 0) << code.err;
  std::string digits = code.out.substr(0, 6);
  testing::find_field(top())->controller->setText(digits);  // the sixth digit starts the check
  settle();
  EXPECT_EQ(manager.top(), nullptr);
  EXPECT_EQ(changed, 1);
  EXPECT_TRUE(impl->mainHasValid2FaSync().value_or(false));
  EXPECT_NE(option("2fa"), *secret) << "the secret is not stored in clear";

  // Switching it off clears the option and forgets the trusted devices, without a dialog.
  auto off = change2fa(env, manager, [&] { ++changed; });
  settle();
  EXPECT_EQ(manager.top(), nullptr);
  EXPECT_FALSE(impl->mainHasValid2FaSync().value_or(true));
  EXPECT_EQ(backdoor->calls_of("main_clear_trusted_devices").size(), 1u);
}

// Deleting trusted devices: the table shows what the core still trusts. A removal or a clearing that the core
// refused leaves every row and the selection in place (the user can try again); once the core has forgotten them
// they leave the table.
TEST_F(CoreDialogs, TrustedDevicesLeaveTheTableOnlyWhenTheCoreHasForgottenThem) {
  backdoor->script("main_get_trusted_devices",
                   {{"result", R"([{"hwid":[1,2],"time":3,"id":"111","name":"a","platform":"Linux"},
                                   {"hwid":[3,4],"time":2,"id":"222","name":"b","platform":"Mac OS"},
                                   {"hwid":[5],"time":1,"id":"333","name":"c","platform":"Windows"}])"}});
  auto open = manageTrustedDeviceDialog(env, manager, [] { return std::int64_t{0}; });
  settle();
  auto rows = [&] {
    const auto tables = testing::find_all<TableNode>(top());
    return tables.empty() ? std::vector<std::vector<Node>>{} : tables.front()->rows;
  };
  auto tick = [&](std::size_t row) {
    std::get<CheckboxNode>(rows().at(row).at(0).v).on_changed(true);
    settle();
  };
  auto confirm_delete = [&] {
    press("Delete");
    press("OK");
  };
  ASSERT_EQ(rows().size(), 3u);
  tick(0);
  tick(1);
  const json refused = {{"error", {{"code", "BROKEN"}, {"message", "store is read-only"}}}, {"times", 1}};

  backdoor->script("main_remove_trusted_devices", refused);
  confirm_delete();
  ASSERT_EQ(backdoor->calls_of("main_remove_trusted_devices").size(), 1u);
  EXPECT_EQ(rows().size(), 3u) << "the core still trusts all three";
  EXPECT_TRUE(find_button(top(), "Delete")->on_pressed) << "the selection stays for another try";
  confirm_delete();
  const auto removals = backdoor->calls_of("main_remove_trusted_devices");
  ASSERT_EQ(removals.size(), 2u);
  EXPECT_EQ(json::parse(removals[1]["args"]["json"].get<std::string>()), json::parse("[[1,2],[3,4]]"));
  ASSERT_EQ(rows().size(), 1u);
  EXPECT_FALSE(find_button(top(), "Delete")->on_pressed);

  tick(0);
  backdoor->script("main_clear_trusted_devices", refused);
  confirm_delete();
  ASSERT_EQ(backdoor->calls_of("main_clear_trusted_devices").size(), 1u);
  EXPECT_EQ(rows().size(), 1u);
  confirm_delete();
  EXPECT_EQ(backdoor->calls_of("main_clear_trusted_devices").size(), 2u);
  EXPECT_TRUE(rows().empty());
}

// The trusted-device table's check boxes: the header is ticked exactly while every row is, ticks it or clears
// every row, and a row ticked again goes to the end of the selection, which is the order the removal sends. A list
// without devices never ticks its header.
TEST_F(CoreDialogs, TrustedDeviceHeaderFollowsTheRowsAndTheSelectionKeepsItsOrder) {
  backdoor->script("main_get_trusted_devices",
                   {{"result", R"([{"hwid":[1,2],"time":3,"id":"111","name":"a","platform":"Linux"},
                                   {"hwid":[3,4],"time":2,"id":"222","name":"b","platform":"Mac OS"},
                                   {"hwid":[5],"time":1,"id":"333","name":"c","platform":"Windows"}])"},
                    {"times", 1}});
  auto open = manageTrustedDeviceDialog(env, manager, [] { return std::int64_t{0}; });
  settle();
  auto table = [&] {
    const auto tables = testing::find_all<TableNode>(top());
    if (tables.empty()) throw std::runtime_error("no table");
    return *tables.front();
  };
  auto box = [](const Node& node) { return std::get<CheckboxNode>(node.v); };
  auto header = [&] { return box(table().header.at(0)).value == std::optional<bool>(true); };
  auto ticks = [&] {
    std::string out;
    for (const auto& row : table().rows) out += box(row.at(0)).value == std::optional<bool>(true) ? '1' : '0';
    return out;
  };
  auto row = [&](std::size_t i, std::optional<bool> value) {
    box(table().rows.at(i).at(0)).on_changed(value);
    settle();
  };
  auto all = [&](std::optional<bool> value) {
    box(table().header.at(0)).on_changed(value);
    settle();
  };
  struct Step {
    const char* name;
    std::function<void()> act;
    bool header;
    const char* ticks;
  };
  const std::vector<Step> steps = {
      {"one row", [&] { row(0, true); }, false, "100"},
      {"every row", [&] { row(1, true); row(2, true); }, true, "111"},
      {"one row unticked", [&] { row(1, false); }, false, "101"},
      {"a change without a value", [&] { row(0, std::nullopt); all(std::nullopt); }, false, "101"},
      {"header ticked", [&] { all(true); }, true, "111"},
      {"header unticked", [&] { all(false); }, false, "000"},
      {"second row, then first", [&] { row(1, true); row(0, true); }, false, "110"},
  };
  for (const Step& step : steps) {
    step.act();
    EXPECT_EQ(header(), step.header) << step.name;
    EXPECT_EQ(ticks(), step.ticks) << step.name;
  }
  press("Delete");
  press("OK");
  const auto removals = backdoor->calls_of("main_remove_trusted_devices");
  ASSERT_EQ(removals.size(), 1u);
  EXPECT_EQ(json::parse(removals[0]["args"]["json"].get<std::string>()), json::parse("[[3,4],[1,2]]"))
      << "in the order they were ticked";
  EXPECT_EQ(ticks(), "0") << "the selection is emptied after the removal";
  EXPECT_FALSE(header());
  press("Close");

  backdoor->script("main_get_trusted_devices", {{"result", "[]"}, {"times", 1}});
  auto empty = manageTrustedDeviceDialog(env, manager, [] { return std::int64_t{0}; });
  settle();
  EXPECT_TRUE(table().rows.empty());
  all(true);
  EXPECT_FALSE(header()) << "no devices: the header stays unticked";
  EXPECT_FALSE(find_button(top(), "Delete")->on_pressed);
}

// A provisioning text without "secret=" still shows its QR code (of the whole text) and an empty secret line.
TEST_F(CoreDialogs, TwoFactorWithoutASecretInTheTextShowsTheCodeAndAnEmptySecret) {
  const std::string uri = "otpauth://totp/Velmora:device?issuer=Velmora";
  backdoor->script("main_generate2fa", {{"result", uri}, {"times", 1}});
  auto open = change2fa(env, manager, [] {});
  settle();
  const auto qrs = testing::find_all<MatrixImageNode>(top());
  ASSERT_EQ(qrs.size(), 1u);
  velmora::testing::TempDir dir;
  EXPECT_EQ(decode_qr(*qrs[0], dir), uri);
  std::vector<std::string> selectable;
  for (const TextNode* t : testing::find_all<TextNode>(top())) {
    if (t->selectable) selectable.push_back(t->text);
  }
  EXPECT_EQ(selectable, (std::vector<std::string>{"enable-2fa-desc", ""})) << "the description, then the secret line";
}

// Turning two-factor authentication off forgets the trusted devices only once the core has cleared the secret:
// while the secret stays, so do the devices that may skip it.
TEST_F(CoreDialogs, TwoFactorLeftOnKeepsItsTrustedDevices) {
  backdoor->script("main_has_valid_2fa_sync", {{"result", true}});
  backdoor->script("main_set_option", {{"error", {{"code", "READ_ONLY"}, {"message", "store is read-only"}}}, {"times", 1}});
  int changed = 0;
  auto refused = change2fa(env, manager, [&] { ++changed; });
  settle();
  EXPECT_EQ(backdoor->calls_of("main_set_option").size(), 1u);
  EXPECT_TRUE(backdoor->calls_of("main_clear_trusted_devices").empty());
  EXPECT_EQ(changed, 1) << "the page reads the state again either way";
  auto off = change2fa(env, manager, [&] { ++changed; });
  settle();
  EXPECT_EQ(backdoor->calls_of("main_clear_trusted_devices").size(), 1u);
}

TEST_F(CoreDialogs, BotTokenRefusedShowsTheCoresTextAndBlankTokensDoNothing) {
  auto open = changeBot(env, manager, [] {});
  settle();
  testing::find_field(top())->controller->setText("   ");
  press("OK");
  EXPECT_TRUE(backdoor->calls_of("main_verify_bot").empty());
  testing::find_field(top())->controller->setText("123:abc");
  press("OK");
  EXPECT_EQ(backdoor->calls_of("main_verify_bot").size(), 1u);
  EXPECT_NE(std::find(shown_texts(top()).begin(), shown_texts(top()).end(), "the stand-in core cannot reach Telegram"),
            shown_texts(top()).end());
  EXPECT_NE(find_button(top(), "OK"), nullptr) << "OK is back in place of the progress indicator";
  backdoor->script("main_verify_bot", {{"result", ""}});
  press("OK");
  EXPECT_EQ(manager.top(), nullptr);
}

// The end-of-connection note goes to the account server as the server expects it: PUT to the API address plus
// "/api/audit", the GUID and the note (untrimmed) in a JSON body, the bearer token in its header; nothing is sent
// to an API address without http or https, and every outcome is only logged.
TEST_F(CoreDialogs, AuditNoteIsPutToTheAccountServerWithTheGuidInTheBody) {
  struct Sent {
    std::string method, url, body;
    HttpHeaders headers;
  };
  std::vector<Sent> sent;
  int status = 200;
  env.accessToken = [] { return std::string("token-1"); };
  env.http = [&](std::string method, std::string url, std::string body,
                 HttpHeaders headers) -> runtime::Task<velmora::Result<HttpResponse, std::string>> {
    sent.push_back({std::move(method), std::move(url), std::move(body), std::move(headers)});
    co_return HttpResponse{status, "answer"};
  };
  auto put = [&](const std::string& api, const std::string& guid, const std::string& note) {
    runtime::Task<bridge::CoreResult<void>> set = impl->mainSetOption("api-server", api);
    ASSERT_TRUE(await(set));
    runtime::Task<bool> update = [](DialogEnvironment* e, std::string g, std::string n) -> runtime::Task<bool> {
      co_await updateAuditNoteByGuid(*e, std::move(g), std::move(n));
      co_return true;
    }(&env, guid, note);
    EXPECT_TRUE(await(update));
  };

  put("https://api.example:21114", "6f1c-42/x", " a note ");
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].method, "PUT");
  EXPECT_EQ(sent[0].url, "https://api.example:21114/api/audit");
  const json body = json::parse(sent[0].body);
  EXPECT_EQ(body, (json{{"guid", "6f1c-42/x"}, {"note", " a note "}}));
  EXPECT_EQ(sent[0].headers, (HttpHeaders{{"Authorization", "Bearer token-1"}, {"Content-Type", "application/json"}}));
  EXPECT_NE(std::find(log.begin(), log.end(), "Successfully updated audit note for GUID: 6f1c-42/x"), log.end());

  status = 500;
  put("http://api.example", "g", "n");
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[1].url, "http://api.example/api/audit");
  EXPECT_NE(std::find(log.begin(), log.end(), "Failed to update audit note. Status: 500, Body: answer"), log.end());

  for (const std::string api : {"", "ftp://api.example", "api.example"}) {
    put(api, "g", "n");
    EXPECT_EQ(sent.size(), 2u) << "no request, and no token, for the API address '" << api << "'";
  }
  for (const std::string& line : log) EXPECT_EQ(line.find("token-1"), std::string::npos) << line;
}

// The note asked when a connection is closed, all the way to an account server no one here wrote (Python's
// http.server on loopback, which parses the body with Python's json): the request goes through the core as the
// app's windows send it. OK with a note puts it to "/api/audit" with the bearer token and the GUID; an empty note
// sends nothing; a server slower than 6 s does not hold the closing, and its late answer is still logged. A server
// that fails (closes without an answer, cuts its body short, answers 500) has its failure logged and nothing else:
// the dialog closes as after a success and the ask-again box is stored.
TEST_F(CoreDialogs, TheNoteAtTheEndOfAConnectionReachesTheAccountServer) {
  const std::string sid = "3b241101-e2bb-4255-8caf-4136c566a962";
  const struct {
    const char* name;
    bool server_holds;  // the server answers only once the test lets it
    const char* answer;  // how the server answers (audit_server.py)
    const char* note;
    bool sent, timed_out;
    const char* outcome;  // the line logged once the answer came
  } cases[] = {
      {"a note", false, "ok", "Réunion notée: \"done\"\nsecond line ", true, false,
       "Successfully updated audit note for GUID: guid-42"},
      {"no note", false, "ok", "", false, false, nullptr},
      {"a server slower than 6 s", true, "ok", "late", true, true, "Successfully updated audit note for GUID: guid-42"},
      {"a server that closes without an answer", false, "close", "n1", true, false,
       "Error updating audit note: The HTTP request failed"},
      {"a body cut short", false, "short", "n2", true, false, "Error updating audit note: The HTTP request failed"},
      {"status 500", false, "500", "n3", true, false, "Failed to update audit note. Status: 500, Body: down"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    velmora::testing::TempDir dir;
    const std::string port_file = (dir.path() / "port").string(), record_file = (dir.path() / "requests").string();
    const std::string release_file = (dir.path() / "release").string();
    std::vector<std::string> argv{velmora::testing::debian_python(),
                                  (velmora::testing::component_dir() / "tests/oracles/audit_server.py").string(),
                                  port_file, record_file, c.server_holds ? release_file : "-", c.answer};
    velmora::testing::BackgroundProcess server(argv);
    for (int i = 0; i < 500 && !std::filesystem::exists(port_file); ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    int port = 0;
    std::ifstream(port_file) >> port;
    ASSERT_NE(port, 0) << "the Python account server did not start";
    auto requests = [&] {
      std::vector<json> out;
      std::ifstream in(record_file);
      for (std::string line; std::getline(in, line);) out.push_back(json::parse(line));
      return out;
    };
    // The window's clock moves no faster than real time, which the server and the core's request take: only a
    // request that takes 6 s of real time can meet the time-out.
    auto drive_until = [&](const std::function<bool()>& done, int steps = 1500) {
      for (int i = 0; i < steps && !done(); ++i) {
        settle();
        scheduler.advance(std::chrono::milliseconds(10));
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
      }
      settle();
      return done();
    };
    auto logged = [&](const std::string& line) { return std::find(log.begin(), log.end(), line) != log.end(); };
    log.clear();

    backdoor->parlane_test_clear_scripts();
    backdoor->script("session_get_audit_server_sync", {{"result", "http://127.0.0.1:" + std::to_string(port)}});
    backdoor->script("session_get_audit_guid", {{"result", "guid-42"}});
    backdoor->script("will_session_close_close_session", {{"result", true}});
    auto allowed = impl->mainSetLocalOption("allow-ask-for-note", "Y");
    ASSERT_TRUE(await(allowed));
    auto api = impl->mainSetOption("api-server", "http://127.0.0.1:" + std::to_string(port));
    ASSERT_TRUE(await(api));
    env.accessToken = [] { return std::string("tok-9"); };
    env.http = [this](std::string method, std::string url, std::string body, HttpHeaders headers) {
      return coreHttpRequest(scheduler, *impl, std::move(method), std::move(url), std::move(body), std::move(headers));
    };

    runtime::Task<bool> kept = showConnEndAuditDialogCloseCanceled(env, AuditSession{sid, &manager, {}});
    settle();
    ASSERT_NE(manager.top(), nullptr) << "the note is asked";
    testing::find_field(top())->controller->setText(c.note);
    press("OK");
    ASSERT_TRUE(drive_until([&] { return kept.is_ready(); })) << "the dialog closes";
    EXPECT_FALSE(await(kept)) << "OK goes on closing";
    EXPECT_EQ(manager.top(), nullptr);
    EXPECT_EQ(logged("updateAuditNoteByGuid timeout after 6s"), c.timed_out);
    EXPECT_EQ(impl->mainGetLocalOption("allow-ask-for-note").value_or("<failed>"), "Y") << "the ticked box is stored";
    if (c.sent) {
      std::ofstream(release_file) << "answer now";
      ASSERT_TRUE(drive_until([&] { return logged(c.outcome); })) << "the answer, late or not, is logged";
      for (const char* other : {"Successfully updated audit note for GUID: ", "Error updating audit note: ",
                                "Failed to update audit note. "}) {
        const std::string prefix(other);
        EXPECT_EQ(std::count_if(log.begin(), log.end(), [&](const std::string& line) { return line.starts_with(prefix); }),
                  std::string(c.outcome).starts_with(prefix) ? 1 : 0)
            << prefix;
      }
      const std::vector<json> received = requests();
      ASSERT_EQ(received.size(), 1u);
      EXPECT_EQ(received[0]["method"], "PUT");
      EXPECT_EQ(received[0]["path"], "/api/audit");
      EXPECT_EQ(received[0]["headers"]["authorization"], "Bearer tok-9");
      EXPECT_EQ(received[0]["headers"]["content-type"], "application/json");
      EXPECT_EQ(received[0]["body"], (json{{"guid", "guid-42"}, {"note", c.note}})) << "as typed, not trimmed";
    } else {
      drive_until([] { return false; }, 40);  // time for a request that must not come
      EXPECT_TRUE(requests().empty());
    }
    server.stop();
  }
  backdoor->parlane_test_clear_scripts();
}

// The end-of-connection note of a relay hint: OK saves the note (sent to the account server) and the ask-again
// flag; Retry pressed while that save runs skips saving but still keeps the connection and reconnects. The flag
// switched off is stored as a Boolean option is: the empty value in an ordinary build.
TEST_F(CoreDialogs, AConnectionEndNoteSavedOnceStillLetsRetryReconnect) {
  const std::string sid = "3b241101-e2bb-4255-8caf-4136c566a962";
  backdoor->script("session_get_audit_server_sync", {{"result", "http://audit.test/api/audit/conn"}});
  backdoor->script("session_get_audit_guid", {{"result", "guid-7"}});
  auto allowed = impl->mainSetLocalOption("allow-ask-for-note", "Y");
  ASSERT_TRUE(await(allowed));
  runtime::Task<bridge::CoreResult<void>> api = impl->mainSetOption("api-server", "http://api.test");
  ASSERT_TRUE(await(api));
  // The account server answers only when the test lets it.
  runtime::Completer<bool> answer(scheduler);
  std::vector<std::string> bodies;
  env.http = [&](std::string, std::string, std::string body,
                 HttpHeaders) -> runtime::Task<velmora::Result<HttpResponse, std::string>> {
    bodies.push_back(body);
    co_await answer.task();
    co_return HttpResponse{200, ""};
  };
  std::vector<bool> reconnects;
  AuditSession session{sid, &manager, [&](OverlayDialogManager&, const std::string& id, bool relay) {
                         EXPECT_EQ(id, sid);
                         reconnects.push_back(relay);
                       }};
  runtime::Task<bool> kept = showConnEndAuditDialogCloseCanceled(env, session, ConnEndMessage{"relay-hint", "Relay", "x"});
  settle();
  ASSERT_NE(manager.top(), nullptr) << "the note is asked";
  const FieldNode* note = testing::find_field(top());
  ASSERT_NE(note, nullptr);
  note->controller->setText("a note");
  const std::vector<const CheckboxNode*> boxes = testing::find_all<CheckboxNode>(top());
  ASSERT_EQ(boxes.size(), 1u);
  auto untick = boxes[0]->on_changed;
  untick(false);
  settle();

  press("OK");
  ASSERT_EQ(bodies.size(), 1u) << "the note goes to the account server";
  EXPECT_EQ(json::parse(bodies[0]), (json{{"guid", "guid-7"}, {"note", "a note"}}));
  ASSERT_NE(manager.top(), nullptr) << "the dialog waits for the save";
  press("Retry");
  EXPECT_TRUE(await(kept)) << "Retry keeps the connection";
  EXPECT_EQ(reconnects, std::vector<bool>{false}) << "and reconnects, not through the relay";
  EXPECT_EQ(bodies.size(), 1u) << "the note was not sent twice";

  answer.complete(true);
  drive(100);
  EXPECT_EQ(impl->mainGetLocalOption("allow-ask-for-note").value_or("<failed>"), "")
      << "switched off: the key's default (off) in an ordinary build";
  EXPECT_EQ(manager.top(), nullptr);
  EXPECT_EQ(reconnects.size(), 1u);
}

TEST_F(CoreDialogs, ServerSettingsAreCleanedCheckedStoredAndImported) {
  AccountHooks account;
  std::vector<std::string> logged_out;
  account.userName = [] { return std::string("someone"); };
  account.logOut = [&](const std::string& api) { logged_out.push_back(api); };
  ServerErrors errors{std::make_shared<runtime::Observable<std::string>>(), std::make_shared<runtime::Observable<std::string>>(),
                      std::make_shared<runtime::Observable<std::string>>()};
  ServerConfig config{"myhost:5000/", "", " https://myhost/ ", " key "};
  auto saved = setServerConfig(env, account, nullptr, errors, config);
  EXPECT_TRUE(await(saved));
  EXPECT_EQ(option("custom-rendezvous-server"), "myhost:5000");
  EXPECT_EQ(option("relay-server"), "");
  EXPECT_EQ(option("api-server"), "https://myhost");
  EXPECT_EQ(option("key"), "key");
  EXPECT_TRUE(logged_out.empty()) << "the API server in effect was empty before";
  EXPECT_EQ(backdoor->calls_of("main_test_if_valid_server").size(), 1u) << "an empty relay server is not tested";

  ServerConfig bad_api{"myhost", "", "myhost", ""};
  auto refused = setServerConfig(env, account, nullptr, errors, bad_api);
  EXPECT_FALSE(await(refused));
  EXPECT_EQ(errors[2]->get(), "API Server: invalid_http");
  EXPECT_EQ(option("api-server"), "https://myhost") << "nothing is written";

  ServerConfig moved{"myhost", "", "http://other", ""};
  auto moved_save = setServerConfig(env, account, nullptr, errors, moved);
  EXPECT_TRUE(await(moved_save));
  EXPECT_EQ(logged_out, (std::vector<std::string>{"https://myhost"})) << "signed out of the previous API server";

  ServerEditors editors{std::make_shared<TextController>(), std::make_shared<TextController>(),
                        std::make_shared<TextController>(), std::make_shared<TextController>()};
  EXPECT_FALSE(importConfig(env, account, editors, errors, std::string("  ")));
  EXPECT_EQ(toasts.toasts().get().back().text, "Clipboard is empty");
  // As copied from a web page: a no-break space after the string.
  auto imported = importConfig(env, account, editors, errors,
                               std::string("==QfiIiOikXZrJCLiIiOikGchJCLiIiOikXYsVmciwiIjJWYiojI0N3boJye" "\xC2\xA0"));
  ASSERT_TRUE(imported);
  EXPECT_EQ(editors[0]->text(), "abc") << "the editors show the imported values at once";
  settle();
  EXPECT_EQ(option("custom-rendezvous-server"), "abc");
  EXPECT_EQ(toasts.toasts().get().back().text, "Import server configuration successfully");
  EXPECT_TRUE(importConfig(env, account, editors, errors, std::string(R"({"host":""})")));
  EXPECT_EQ(toasts.toasts().get().back().text, "Invalid server configuration");
}

// The server settings dialog as the settings page opens it: the stored values in its editors, a server the core
// refuses shown under its field with nothing written, then a save that closes the dialog, says so and runs the
// page's refresh. And who is logged out: only a logged-in user, and only when the API server in effect moved away
// from a value that was set.
TEST_F(CoreDialogs, ServerSettingsDialogShowsTheStoredValuesAndLogsOutOnlyWhenTheApiServerInEffectMoved) {
  auto store = [this](const std::string& key, const std::string& value) {
    runtime::Task<bridge::CoreResult<void>> set = impl->mainSetOption(key, value);
    ASSERT_TRUE(await(set).has_value()) << key;
  };
  auto fields = [this] { return testing::find_all<FieldNode>(top()); };
  std::vector<std::string> logged_out;
  AccountHooks account;
  account.userName = [] { return std::string("someone"); };
  account.logOut = [&](const std::string& api) { logged_out.push_back(api); };

  store("custom-rendezvous-server", "stored-host");
  store("api-server", "https://old");
  store("key", "stored-key");
  int refreshed = 0;
  auto open = showServerSettings(env, account, manager, [&] { ++refreshed; });
  settle();
  ASSERT_EQ(fields().size(), 4u);
  std::vector<std::string> shown;
  for (const FieldNode* f : fields()) shown.push_back(f->controller->text());
  EXPECT_EQ(shown, (std::vector<std::string>{"stored-host", "", "https://old", "stored-key"}));
  EXPECT_TRUE(fields()[0]->autofocus) << "the ID server is focused when the dialog opens";
  EXPECT_FALSE(static_cast<bool>(top().onSubmit)) << "Enter is not bound";
  EXPECT_FALSE(static_cast<bool>(top().onCancel)) << "Esc is not bound";

  fields()[0]->controller->setText("bad host");
  press("OK");
  ASSERT_NE(manager.top(), nullptr) << "a refused server keeps the dialog open";
  EXPECT_EQ(fields()[0]->error, "Invalid server") << "the core's answer, translated, under its field";
  EXPECT_EQ(toasts.toasts().get().back().text, "Failed");
  EXPECT_EQ(option("custom-rendezvous-server"), "stored-host") << "nothing is written";
  EXPECT_EQ(refreshed, 0);

  fields()[0]->controller->setText(" new-host:21116/ ");
  fields()[2]->controller->setText("http://new/");
  press("OK");
  EXPECT_EQ(manager.top(), nullptr) << "closed after the save";
  EXPECT_EQ(toasts.toasts().get().back().text, "Successful");
  EXPECT_EQ(refreshed, 1);
  EXPECT_EQ(option("custom-rendezvous-server"), "new-host:21116");
  EXPECT_EQ(option("api-server"), "http://new");
  EXPECT_EQ(option("key"), "stored-key");
  EXPECT_EQ(logged_out, (std::vector<std::string>{"https://old"}));

  // Options the core cannot give: the debug line, and the dialog opens with four empty fields.
  backdoor->script("main_get_options", {{"error", {{"code", "FAILED"}, {"message", "store unreadable"}}}, {"times", 1}});
  auto unreadable = showServerSettings(env, account, manager, nullptr);
  settle();
  EXPECT_NE(std::find(log.begin(), log.end(), "Invalid server config: store unreadable"), log.end());
  shown.clear();
  for (const FieldNode* f : fields()) shown.push_back(f->controller->text());
  EXPECT_EQ(shown, (std::vector<std::string>(4, "")));
  press("Cancel");
  EXPECT_EQ(option("custom-rendezvous-server"), "new-host:21116") << "Cancel writes nothing";

  struct Case {
    const char* name;
    const char* api_before;  // the API server in effect before the save
    ServerConfig typed;
    const char* user;
    std::vector<std::string> logged_out;
  };
  const std::vector<Case> cases = {
      {"same API server, another ID server", "https://a", {"other-host", "", "https://a/", ""}, "someone", {}},
      {"moved while nobody is logged in", "https://a", {"", "", "http://b", ""}, "", {}},
      {"moved away from the built-in server", "", {"", "", "http://b", ""}, "someone", {}},
      {"moved while logged in", "https://a", {"", "", "http://b", ""}, "someone", {"https://a"}},
      {"cleared while logged in", "https://a", {"", "", "", ""}, "someone", {"https://a"}},
  };
  ServerErrors errors{std::make_shared<runtime::Observable<std::string>>(), std::make_shared<runtime::Observable<std::string>>(),
                      std::make_shared<runtime::Observable<std::string>>()};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    store("api-server", c.api_before);
    logged_out.clear();
    const std::string user = c.user;
    account.userName = [user] { return user; };
    ServerConfig config = c.typed;
    auto saved = setServerConfig(env, account, nullptr, errors, config);
    EXPECT_TRUE(await(saved));
    EXPECT_EQ(logged_out, c.logged_out);
  }
}

// The import and export controls in the server dialog's title: Import hands the clipboard's text to the import, so
// the editors show the imported values and they are stored; Export puts the editors' trimmed texts on the clipboard
// as a configuration string that Python's base64 and json read back, logs it and says so.
TEST_F(CoreDialogs, ServerDialogTitleControlsImportTheClipboardAndExportTheEditors) {
  std::optional<std::string> clipboard;
  env.clipboardText = [&] { return clipboard; };
  env.setClipboardText = [&](const std::string& text) { clipboard = text; };
  AccountHooks account;
  showServerSettingsWithValue(env, account, ServerConfig{}, manager, nullptr);
  settle();
  auto title_button = [this](const std::string& tooltip) -> std::function<void()> {
    std::function<void()> found;
    visit_nodes(top(), [&](const Node& node) {
      if (const auto* b = std::get_if<ButtonNode>(&node.v); b != nullptr && b->tooltip == tooltip) found = b->on_pressed;
    });
    return found;
  };
  auto fields = [this] { return testing::find_all<FieldNode>(top()); };
  ASSERT_TRUE(title_button("Import server config"));
  ASSERT_TRUE(title_button("Export Server Config"));

  title_button("Import server config")();
  settle();
  EXPECT_EQ(toasts.toasts().get().back().text, "Clipboard is empty");
  clipboard = R"({"host":"imported-host/","relay":"relay-host","api":"https://api.example.invalid/","key":" k "})";
  title_button("Import server config")();
  settle();
  std::vector<std::string> shown;
  for (const FieldNode* f : fields()) shown.push_back(f->controller->text());
  EXPECT_EQ(shown, (std::vector<std::string>{"imported-host", "relay-host", "https://api.example.invalid", "k"}))
      << "the editors show the imported values, cleaned";
  EXPECT_EQ(option("custom-rendezvous-server"), "imported-host");
  EXPECT_EQ(option("relay-server"), "relay-host");
  EXPECT_EQ(toasts.toasts().get().back().text, "Import server configuration successfully");
  ASSERT_NE(manager.top(), nullptr) << "the dialog stays open";

  fields()[0]->controller->setText(" typed-host ");
  fields()[3]->controller->setText("\xE4\xBD\xA0\xE5\xA5\xBD");
  title_button("Export Server Config")();
  settle();
  ASSERT_TRUE(clipboard.has_value());
  EXPECT_EQ(toasts.toasts().get().back().text, "Export server configuration successfully");
  EXPECT_NE(std::find(log.begin(), log.end(), "ServerConfig export: " + *clipboard), log.end());
  const auto read = velmora::testing::run_oracle("server_config.py", {"decode"}, *clipboard + "\n");
  ASSERT_EQ(read.exit_code, 0) << read.err;
  EXPECT_EQ(json::parse(read.out),
            json::array({"typed-host", "relay-host", "https://api.example.invalid", "\xE4\xBD\xA0\xE5\xA5\xBD"}));
  EXPECT_EQ(option("custom-rendezvous-server"), "imported-host") << "exporting stores nothing";
}

// While the server settings are checked and stored, a second OK would run a second save beside the first and Cancel
// would close the dialog under it; both come back when a refused save leaves the dialog open.
// The same for a whitelist: while it is written a second OK would write it again and run the page's update twice.
TEST_F(CoreDialogs, AWhitelistTakesNoSecondWriteWhileOneRuns) {
  int changed = 0;
  auto open = changeWhiteList(env, manager, [&] { ++changed; });
  settle();
  testing::find_field(top())->controller->setText("10.0.0.1");
  const ButtonNode* ok = find_button(top(), "OK");
  ASSERT_TRUE(ok != nullptr && ok->on_pressed);
  auto pressed = ok->on_pressed;
  // The core's answer is held until the dialog was read: one already there when the task awaits it is taken at once.
  backdoor->parlane_test_hold_posts(true);
  pressed();
  ASSERT_NE(manager.top(), nullptr);
  for (const char* label : {"OK", "Clear", "Cancel"}) {
    const ButtonNode* button = find_button(top(), label);
    ASSERT_NE(button, nullptr) << label;
    EXPECT_FALSE(static_cast<bool>(button->on_pressed)) << label << " while the list is written";
  }
  EXPECT_FALSE(static_cast<bool>(top().onCancel)) << "Esc while the list is written";
  backdoor->parlane_test_hold_posts(false);
  settle();
  EXPECT_EQ(option("whitelist"), "10.0.0.1");
  EXPECT_EQ(changed, 1);
  EXPECT_EQ(manager.top(), nullptr);
}

TEST_F(CoreDialogs, ServerSettingsTakeNoSecondSaveWhileOneRuns) {
  AccountHooks account;
  showServerSettingsWithValue(env, account, ServerConfig{"myhost", "", "myhost", ""}, manager, nullptr);
  settle();
  const ButtonNode* ok = find_button(top(), "OK");
  ASSERT_TRUE(ok != nullptr && ok->on_pressed);
  auto pressed = ok->on_pressed;
  backdoor->parlane_test_hold_posts(true);  // as above
  pressed();
  const bool runs = !testing::find_all<ProgressNode>(top()).empty();
  for (const char* label : {"OK", "Cancel"}) {
    const ButtonNode* button = find_button(top(), label);
    ASSERT_NE(button, nullptr) << label;
    EXPECT_FALSE(static_cast<bool>(button->on_pressed)) << label << " while the save runs";
  }
  backdoor->parlane_test_hold_posts(false);
  ASSERT_TRUE(runs) << "the save runs";
  settle();
  EXPECT_EQ(backdoor->calls_of("main_test_if_valid_server").size(), 1u);
  EXPECT_EQ(toasts.toasts().get().back().text, "Failed") << "the API server has no scheme";
  for (const char* label : {"OK", "Cancel"}) {
    const ButtonNode* button = find_button(top(), label);
    ASSERT_NE(button, nullptr) << label;
    EXPECT_TRUE(static_cast<bool>(button->on_pressed)) << label << " after the refusal";
  }
}

TEST_F(CoreDialogs, PasswordDialogSendsThePasswordAsTypedAndShowsTheBusyDialog) {
  const std::string session = "3b241101-e2bb-4255-8caf-4136c566a962";
  backdoor->script("session_get_remember", {{"result", true}});
  auto open = enterPasswordDialog(env, session, manager);
  settle();
  auto boxes = testing::find_all<CheckboxNode>(top());
  ASSERT_EQ(boxes.size(), 1u);
  EXPECT_EQ(boxes[0]->value, std::optional<bool>(true)) << "Remember password opens ticked when the core says so";
  press("OK");
  EXPECT_TRUE(backdoor->calls_of("session_login").empty()) << "an empty password is refused silently";
  testing::find_field(top())->controller->setText(" pass word ");
  press("OK");
  const auto calls = backdoor->calls_of("session_login");
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0]["args"]["password"], " pass word ") << "a blank is a valid password character";
  EXPECT_EQ(calls[0]["args"]["remember"], true);
  EXPECT_EQ(calls[0]["args"]["osUsername"], "") << "a dialog without OS-account fields sends empty ones";
  EXPECT_EQ(calls[0]["args"]["osPassword"], "");
  ASSERT_NE(manager.top(), nullptr);
  EXPECT_TRUE(find_button(top(), "Cancel")) << "the busy dialog";
  press("Cancel");
  EXPECT_EQ(closed_tabs.size(), 1u) << "cancelling the busy dialog closes the connection";
  for (const auto& line : log) EXPECT_EQ(line.find("pass word"), std::string::npos) << line;
}

// The connection ends only once the core has switched sides; a switch the core refuses keeps it, and the user is
// shown why in an error box titled with the action.
TEST_F(CoreDialogs, SwitchSidesClosesTheConnectionOnlyWhenTheCoreSwitched) {
  const std::string session = "3b241101-e2bb-4255-8caf-4136c566a962";
  ASSERT_TRUE(impl->sessionAddSync(bridge::SessionId(session), "123456789", false, false, false, false, false, "", false,
                                   "", false, {}));
  struct Case {
    const char* what;
    std::optional<json> script;  // none: the stand-in's own answer (it cannot switch sides)
    std::vector<std::string> closed;
  } cases[] = {
      {"refused", std::nullopt, {}},
      {"switched", json{{"result", nullptr}}, {"123456789"}},
  };
  for (const Case& c : cases) {
    closed_tabs.clear();
    log.clear();
    backdoor->parlane_test_clear_scripts();
    backdoor->parlane_test_clear_call_log();
    if (c.script) backdoor->script("session_switch_sides", *c.script);
    showConfirmSwitchSidesDialog(env, session, "123456789", manager);
    settle();
    press("OK");
    drive(100);
    EXPECT_EQ(backdoor->calls_of("session_switch_sides").size(), 1u) << c.what;
    EXPECT_EQ(closed_tabs, c.closed) << c.what;
    const bool failure_logged =
        std::any_of(log.begin(), log.end(), [](const std::string& l) { return l.starts_with("Switch Sides failed"); });
    EXPECT_EQ(failure_logged, !c.script) << c.what;
    if (!c.script) {
      ASSERT_NE(manager.top(), nullptr) << "the refusal is shown";
      auto messages = testing::find_all<MessageNode>(top());
      ASSERT_EQ(messages.size(), 1u);
      EXPECT_EQ(messages[0]->type, "custom-nook-nocancel-hasclose-error");
      EXPECT_EQ(messages[0]->title, "Switch Sides");
      EXPECT_EQ(messages[0]->body, "the stand-in core cannot switch sides");
    } else {
      EXPECT_EQ(manager.top(), nullptr) << "the question closes once answered";
    }
    manager.dismissAll();
  }
}

TEST_F(CoreDialogs, UserLoginDialogNeedsAUserNameAndAllowsAnEmptyOsPassword) {
  const std::string session = "3b241101-e2bb-4255-8caf-4136c566a962";
  auto open = enterUserLoginDialog(env, session, manager);
  settle();
  press("OK");
  const auto texts = shown_texts(top());
  EXPECT_NE(std::find(texts.begin(), texts.end(), "Empty Username"), texts.end());
  testing::find_field(top(), "Username")->controller->setText("a");
  const auto edited = shown_texts(top());
  EXPECT_EQ(std::find(edited.begin(), edited.end(), "Empty Username"), edited.end())
      << "an edit of the user name takes its error away at once";
  testing::find_field(top(), "Username")->controller->setText("   ");
  press("OK");
  EXPECT_TRUE(backdoor->calls_of("session_login").empty()) << "blanks count as empty";
  testing::find_field(top(), "Username")->controller->setText(" admin ");
  press("OK");
  const auto calls = backdoor->calls_of("session_login");
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0]["args"]["osUsername"], "admin");
  EXPECT_EQ(calls[0]["args"]["osPassword"], "");
}

TEST_F(CoreDialogs, SystemLoginSendsTheRequestedAccountAndShowsTheComparisonCode) {
  const std::string session = "3b241101-e2bb-4255-8caf-4136c566a962";
  env.isProduct = [] { return true; };
  const std::string nonce(44, 'n');
  const json body{{"mode", "password"}, {"device", {{"nonce", nonce}, {"account", "alice"}, {"identity", "S-1-5-21-7"}}}};
  const std::string prompt = "Velmora system login v2:" + body.dump();
  auto open = enterVelmoraLoginDialog(env, session, manager, prompt, "vlr-peer");
  settle();
  press("使用设备授权连接");
  const auto calls = backdoor->calls_of("session_login");
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0]["args"]["osUsername"], "@Velmora-device-v1:");
  // The members in the order the peer reads them, "enroll" last.
  std::vector<std::string> order;
  const auto device = json::parse(calls[0]["args"]["osPassword"].get<std::string>(),
                                  [&order](int depth, json::parse_event_t event, json& parsed) {
                                    if (depth == 1 && event == json::parse_event_t::key) order.push_back(parsed);
                                    return true;
                                  });
  EXPECT_EQ(order, (std::vector<std::string>{"nonce", "account", "identity", "enroll"}));
  EXPECT_EQ(device["enroll"], true);
  EXPECT_EQ(device["nonce"], nonce);
  const std::string code = impl->mainGetCommonSync("velmora-device-comparison:" + nonce).value_or("");
  const auto& busy = std::get<MessageNode>(top().content.v);
  EXPECT_EQ(busy.body, "请在对方 Windows 上允许此设备。\n核对代码：" + code);
  EXPECT_EQ(VelmoraLoginPrompt::parse(prompt).requestedAccount("me"), "@Velmora-v2:me");
  EXPECT_EQ(VelmoraLoginPrompt::parse("Velmora system login required").requestedAccount("me"), "me");
}

TEST_F(CoreDialogs, RemoteInputBlocksOnlyAfterARecentRemoteMouseAndWhereItMay) {
  runtime::Observable<bool> block(false);
  // The core's permission says the controller may change the settings: no block, and no mouse time is asked.
  backdoor->script("main_get_common_sync", {{"result", "true"}, {"times", 1}});
  block.set(true);
  auto allowed = shouldBeBlocked(*impl, scheduler, block, true);
  drive(200);
  EXPECT_FALSE(block.get());
  EXPECT_TRUE(backdoor->calls_of("main_check_mouse_time").empty());

  // A remote mouse input newer than the start: blocked once 120 ms have passed.
  backdoor->script("main_get_mouse_time", {{"result", 1e15}, {"times", 1}});
  auto recent = shouldBeBlocked(*impl, scheduler, block, false);
  settle();
  EXPECT_FALSE(block.get()) << "nothing before the 120 ms";
  drive(150);
  EXPECT_TRUE(block.get());
  EXPECT_EQ(backdoor->calls_of("main_check_mouse_time").size(), 1u);

  // An old remote mouse input (or none the core can tell): not blocked.
  backdoor->script("main_get_mouse_time", {{"result", 1000.0}, {"times", 1}});
  auto old = shouldBeBlocked(*impl, scheduler, block, false);
  drive(150);
  EXPECT_FALSE(block.get());
}

}  // namespace
}  // namespace velmora::ui::common
