// The account's dialogs as the window shows them, pressed and typed into as a user would, against the Python
// account server and the stand-in core: the login dialog opened once for every caller, its form and messages, the
// second step by e-mailed or authenticator code closing both dialogs, the providers' section (hidden, listed,
// failed with Retry) and a provider's sign-in cancelled by closing the dialog, and the logout confirmation.

#include <gtest/gtest.h>

#include "account_server_fixture.hpp"
#include "dialog_test_support.hpp"
#include "velmora/ui/models/account_dialogs.hpp"

namespace velmora::ui::models {
namespace {

using common::ButtonNode;
using common::CustomAlertDialog;
using common::FieldNode;
using common::testing::find_all;
using nlohmann::json;
using utils::testing::AccountServerFixture;

// Joins a real user model and real dialogs to the fixture's server and core. The window's clock
// moves only inside pump_until, so a test must pump before it can see the effect of anything that
// does not happen within the call itself.
class AccountDialogsTest : public AccountServerFixture {
 protected:
  void SetUp() override {
    AccountServerFixture::SetUp();
    // A fatal failure in the base returns only from the base's own function, so without this check
    // the lines below would go on with a fixture that is not set up.
    if (HasFatalFailure()) return;
    manager.keyState().setOverlay(&overlay);
    env.scheduler = &scheduler;
    env.core = impl.get();
    env.http = http.get();
    env.process = &process;
    // The brackets prove that a text went through translation: "[Login]" was translated, while an
    // address shown as it is stays bare.
    env.translate = [](const std::string& key) { return "[" + key + "]"; };
    // Kept so that a test can search the log for a password.
    env.log = [this](const std::string& line) { debug_lines.push_back(line); };
    dialogs.scheduler = &scheduler;
    dialogs.core = [this] { return impl.get(); };
    dialogs.translate = env.translate;
    dialogs.log = env.log;
    // Records the address instead of opening a browser, which lets a test assert that nothing was
    // opened.
    dialogs.openUrl = [this](const std::string& url) { opened.push_back(url); };
    // The dialogs are given a reference to the user model, so it is created first and must outlive
    // them.
    user = std::make_unique<UserModel>(env);
    account = std::make_unique<AccountDialogs>(env, *user, dialogs, manager);
  }
  void TearDown() override {
    // Dismissing ends the dialogs still open, and the short pump lets the tasks waiting on them
    // finish while their objects exist. Then the dialogs go before the user model they refer to,
    // and the fixture goes last because env holds raw pointers to its core and HTTP client.
    manager.dismissAll();
    pump_until([] { return false; }, std::chrono::milliseconds(50));
    account.reset();
    user.reset();
    AccountServerFixture::TearDown();
  }

  // Runs every loop (window, Qt, core) with the window's clock following the wall clock until `done` holds.
  bool pump_until(const std::function<bool()>& done, std::chrono::milliseconds limit = std::chrono::seconds(60)) {
    // The limit is real time. With a condition that never holds the function is a fixed wait, and
    // its false result is then of no interest.
    const auto until = std::chrono::steady_clock::now() + limit;
    auto last = std::chrono::steady_clock::now();
    // The condition is tested before the deadline and before any loop runs, so one that already
    // holds returns at once without moving anything.
    while (!done()) {
      if (std::chrono::steady_clock::now() > until) return false;
      backdoor->parlane_test_flush(5000);
      QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
      scheduler.run_pending();
      const auto now = std::chrono::steady_clock::now();
      // The clock is moved by the time that really passed since the last round, so the scheduler's
      // timers fall due in step with the server's real answers.
      scheduler.advance(std::chrono::duration_cast<std::chrono::milliseconds>(now - last));
      last = now;
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return true;
  }
  // The reference belongs to the topmost dialog as it is now; fetch it again after anything that
  // may rebuild or close that dialog. With no dialog it throws, which fails the test instead of
  // following a null pointer.
  const CustomAlertDialog& top() {
    common::DialogEntry* entry = manager.top();
    if (entry == nullptr) throw std::runtime_error("no dialog is shown");
    return entry->body();
  }
  std::string title() {
    std::vector<std::string> texts;
    if (top().title) {
      // The text collector takes a whole dialog, so the title is placed as the content of an empty
      // one and its first text is read back. A dialog without a title gives an empty string.
      CustomAlertDialog only_title;
      only_title.content = *top().title;
      texts = common::shown_texts(only_title);
    }
    return texts.empty() ? std::string() : texts.front();
  }
  const ButtonNode* button(const std::string& label) { return common::find_button(top(), label); }
  // A button is disabled when it has no press handler; one that is not there counts as not enabled
  // too.
  bool enabled(const std::string& label) {
    const ButtonNode* b = button(label);
    return b != nullptr && static_cast<bool>(b->on_pressed);
  }
  void press(const std::string& label) {
    // The assertions here leave only this helper, not the calling test, which goes on with its
    // next line.
    const ButtonNode* b = button(label);
    ASSERT_NE(b, nullptr) << "no button " << label;
    ASSERT_TRUE(static_cast<bool>(b->on_pressed)) << label << " is disabled";
    auto pressed = b->on_pressed;  // the press may rebuild the dialog
    pressed();
  }
  void key(int k) {
    ASSERT_NE(manager.top(), nullptr);
    manager.top()->key_event(k, true);
  }
  // The field of that label in the topmost dialog; typing goes through its controller as the view's edits do.
  const FieldNode* field(const std::string& label) { return common::testing::find_field(top(), label); }
  void type(const std::string& label, const std::string& text) {
    const FieldNode* f = field(label);
    ASSERT_NE(f, nullptr) << "no field " << label;
    // The controller is taken out first, because the edit may rebuild the dialog that f points
    // into. setText replaces the whole text, so typing "00000" after "000000" acts like deleting
    // one digit.
    auto controller = f->controller;
    controller->setText(text);
  }
  bool shows(const std::string& text) {
    // Compares whole texts, so a part of a longer text does not count as shown.
    const auto texts = common::shown_texts(top());
    return std::find(texts.begin(), texts.end(), text) != texts.end();
  }
  // A failed read gives a text of its own, so it cannot pass for an option that is empty.
  std::string local(const std::string& k) { return impl->mainGetLocalOption(k).value_or("<failed>"); }
  runtime::Task<std::optional<bool>> open_login() {
    // The returned task is still running: it waits for the dialog's result, while this helper
    // waits only until a dialog is on top.
    auto shown = account->loginDialog();
    EXPECT_TRUE(pump_until([this] { return manager.top() != nullptr; }));
    return shown;
  }

  AccountProcessState process;
  AccountEnv env;
  common::DialogEnvironment dialogs;
  common::BackNavigation back;
  common::testing::RecordingOverlay overlay;
  // Built from the back navigation, which therefore has to be declared above it.
  common::OverlayDialogManager manager{scheduler, back};
  std::unique_ptr<UserModel> user;
  std::unique_ptr<AccountDialogs> account;
  std::vector<std::string> debug_lines, opened;
};

TEST_F(AccountDialogsTest, TheLoginDialogOpensOnceAndEveryCallerGetsItsResult) {
  auto first = open_login();
  auto second = account->loginDialog();
  // A missing dialog cannot be waited for, so a second one gets this fixed time to appear before
  // the count.
  pump_until([] { return false; }, std::chrono::milliseconds(100));
  EXPECT_EQ(overlay.shown.size(), 1u) << "a second call shows no second dialog";
  EXPECT_EQ(title(), "[Login]");
  // Escape is an answer, false, and both callers receive it; dismissing from outside, further
  // down, gives no value at all.
  key(common::kKeyEscape);
  ASSERT_TRUE(pump_until([&] { return first.is_ready() && second.is_ready(); }));
  EXPECT_EQ(first.result(), std::optional<bool>(false));
  EXPECT_EQ(second.result(), std::optional<bool>(false));
  EXPECT_FALSE(account->loginDialogOpen());
  // The slot is free again; a dialog that goes without a result gives none.
  auto third = open_login();
  EXPECT_EQ(overlay.shown.size(), 1u);
  manager.dismissAll();
  ASSERT_TRUE(pump_until([&] { return third.is_ready(); }));
  EXPECT_EQ(third.result(), std::nullopt);
  // The window's dialogs lose every handler of these dialogs with them.
  auto fourth = open_login();
  account->logOutConfirmDialog();
  ASSERT_TRUE(pump_until([this] { return overlay.shown.size() == 2; }));
  // Two dialogs are open at this point, the login and the logout confirmation. Destroying their
  // owner has to take both from the manager, or their handlers would be left pointing at a
  // destroyed object.
  account.reset();
  EXPECT_EQ(manager.top(), nullptr);
  EXPECT_TRUE(overlay.shown.empty());
}

TEST_F(AccountDialogsTest, NameAndPasswordThroughTheForm) {
  auto shown = open_login();
  ASSERT_NE(field("[Username]"), nullptr);
  EXPECT_TRUE(field("[Username]")->controller->text().empty());
  // Drops the requests made so far. The opening also asks for the login options, and that request
  // may still arrive, so the check below looks at the paths instead of expecting an empty list.
  clear_received();
  press("[Login]");
  // The field is looked up anew in each round, since the message may come with a rebuilt dialog.
  ASSERT_TRUE(pump_until([this] { return !field("[Username]")->error.empty(); }));
  EXPECT_EQ(field("[Username]")->error, "[Username missed]");
  type("[Username]", "ada");
  EXPECT_EQ(field("[Username]")->error, "") << "typing removes the message";
  key(common::kKeyEnter);  // Enter logs in as the button does
  ASSERT_TRUE(pump_until([this] { return !field("[Password]")->error.empty(); }));
  EXPECT_EQ(field("[Password]")->error, "[Password missed]");
  for (const json& entry : received()) EXPECT_NE(entry["path"], "/api/login") << "nothing is sent for a missing field";
  type("[Password]", "wrong");
  press("[Login]");
  // Checked without pumping in between, so the press itself has to put the form into its running
  // state, before any answer can arrive.
  EXPECT_FALSE(enabled("[Login]")) << "the button waits for the running login";
  EXPECT_FALSE(find_all<common::ProgressNode>(top()).empty()) << "a progress bar while it runs";
  // The button coming back marks the end of the attempt; only then is the message final.
  ASSERT_TRUE(pump_until([this] { return enabled("[Login]"); }));
  EXPECT_EQ(field("[Password]")->error, "[Wrong user name or password]");
  type("[Password]", "lovelace");
  press("[Login]");
  ASSERT_TRUE(pump_until([&] { return shown.is_ready(); }));
  EXPECT_EQ(shown.result(), std::optional<bool>(true));
  EXPECT_EQ(manager.top(), nullptr);
  EXPECT_TRUE(local("access_token").starts_with("token-"));
  // The next opening is prefilled with the stored user's name.
  auto again = open_login();
  EXPECT_EQ(field("[Username]")->controller->text(), "ada");
  // Covers every line logged since the set-up, the refused and the accepted login alike.
  for (const std::string& line : debug_lines) EXPECT_EQ(line.find("lovelace"), std::string::npos) << line;
}

TEST_F(AccountDialogsTest, TheSecondStepClosesBothDialogs) {
  struct Case {
    std::string name, password, code, field, notReady;
  };
  // The unfinished codes fail in different ways: "24681" is one character short, while "13579x"
  // has six but one is no digit, which the authenticator's field refuses.
  for (const Case& c : {Case{"bob", "builder", "246810", "[Verification code]", "24681"},
                        Case{"cy", "pher", "135791", "[2FA code]", "13579x"}}) {
    SCOPED_TRACE(c.name);
    auto shown = open_login();
    // In the second round the form opens with bob's name already in it; typing replaces that name
    // instead of adding to it.
    type("[Username]", c.name);
    type("[Password]", c.password);
    press("[Login]");
    ASSERT_TRUE(pump_until([this] { return overlay.shown.size() == 2; })) << "the second step opens over the login";
    EXPECT_EQ(title(), "[Verification code]");
    EXPECT_EQ(field("[Email]"), nullptr) << "no e-mail address is known for this answer";
    ASSERT_NE(field(c.field), nullptr);
    type(c.field, c.notReady);
    EXPECT_FALSE(enabled("[Verify]")) << "six characters (digits for an authenticator) before Verify";
    // A complete code verifies by itself; a wrong one is said in the field and editing clears it.
    clear_received();
    // Six digits are complete, so this sends the code without a press on Verify.
    type(c.field, "000000");
    ASSERT_TRUE(pump_until([&] { return field(c.field)->error == "[Wrong code]"; }));
    type(c.field, "00000");
    EXPECT_EQ(field(c.field)->error, "");
    type(c.field, c.code);
    // Nothing closes the login dialog by hand: the accepted code ends the second step and then the
    // login waiting beneath it, which is why no dialog is left.
    ASSERT_TRUE(pump_until([&] { return shown.is_ready(); }));
    EXPECT_EQ(shown.result(), std::optional<bool>(true));
    EXPECT_EQ(overlay.shown.size(), 0u);
    EXPECT_EQ(user->userName.get(), c.name);
    EXPECT_TRUE(local("access_token").ends_with(c.name));
    const json log = received();
    ASSERT_FALSE(log.empty());
    // The wrong code was sent earlier in the same log, so the last entry is the one that carries
    // the right code.
    EXPECT_EQ(log.back()["json"]["verificationCode"], c.code);
  }
}

TEST_F(AccountDialogsTest, ACancelledSecondStepKeepsTheLoginOpen) {
  auto shown = open_login();
  type("[Username]", "cy");
  type("[Password]", "pher");
  press("[Login]");
  ASSERT_TRUE(pump_until([this] { return overlay.shown.size() == 2; }));
  press("[Cancel]");
  // The count has to be tested first, because enabled() looks at the topmost dialog, and that is
  // the second step until it has gone.
  ASSERT_TRUE(pump_until([this] { return overlay.shown.size() == 1 && enabled("[Login]"); }));
  EXPECT_EQ(title(), "[Login]");
  // The caller of the login still waits: cancelling the second step is no answer to the first.
  EXPECT_FALSE(shown.is_ready());
}

TEST_F(AccountDialogsTest, TheProvidersSection) {
  // None offered: no "or" and no provider button.
  set_state({{"login_options", json::array({"password"})}});
  {
    auto shown = open_login();
    // Gives the options answer time to arrive, since a section that stays away offers nothing to
    // wait for.
    pump_until([] { return false; }, std::chrono::milliseconds(200));
    EXPECT_FALSE(shows("[or]"));
    manager.dismissAll();
    pump_until([&] { return shown.is_ready(); });
  }
  set_state({{"login_options", json::array({"oidc/google"})}});
  // Only one request fails, so the first query gets the 503 and the one sent by Retry reaches the
  // server's normal answer.
  inject({{"path", "/api/login-options"}, {"status", 503}, {"body", "[]"}, {"times", 1}});
  auto shown = open_login();
  ASSERT_TRUE(pump_until([this] { return button("[Retry]") != nullptr && enabled("[Retry]"); }));
  EXPECT_FALSE(shows("[or]"));
  EXPECT_TRUE(enabled("[Login]")) << "a failed options query never blocks the name and password login";
  press("[Retry]");
  ASSERT_TRUE(pump_until([this] { return button("[Continue with {Google}]") != nullptr; }));
  EXPECT_TRUE(shows("[or]"));
  // The option "oidc/google" supplies both names: "Google" inside the translated label and
  // "auth-google" for the symbol.
  EXPECT_EQ(button("[Continue with {Google}]")->symbol, "auth-google");

  // A provider's sign-in shows the core's progress and its page; closing the dialog cancels it in the core.
  backdoor->script("main_account_auth", {{"result", nullptr}});
  // The core reports its progress as JSON text inside the result, hence the dump. With
  // url_launched set, the dialog shows the address but must not open it itself.
  backdoor->script("main_account_auth_result",
                   {{"result", json{{"state_msg", "Waiting account auth"}, {"failed_msg", ""},
                                    {"url", "https://idp.test/g"}, {"url_launched", true}}
                                   .dump()}});
  press("[Continue with {Google}]");
  ASSERT_TRUE(pump_until([this] { return shows("https://idp.test/g"); }));
  EXPECT_TRUE(shows("[Waiting account auth]"));
  EXPECT_FALSE(enabled("[Login]")) << "the Login button waits while a provider's sign-in runs";
  EXPECT_TRUE(opened.empty()) << "the core said it opened the page";
  // Emptied here so that a cancel call found below can only come from closing the dialog.
  backdoor->parlane_test_clear_call_log();
  key(common::kKeyEscape);
  ASSERT_TRUE(pump_until([&] { return shown.is_ready(); }));
  EXPECT_EQ(shown.result(), std::optional<bool>(false));
  // Waited for separately, as the cancel may reach the core after the dialog has given its result.
  ASSERT_TRUE(pump_until([this] { return !backdoor->calls_of("main_account_auth_cancel").empty(); }));
}

TEST_F(AccountDialogsTest, TheLogoutConfirmation) {
  auto login = open_login();
  type("[Username]", "ada");
  type("[Password]", "lovelace");
  press("[Login]");
  ASSERT_TRUE(pump_until([&] { return login.is_ready(); }));
  ASSERT_FALSE(local("access_token").empty());

  // Removes the login's own requests, so the counts below, none after Cancel and one after Enter,
  // concern the logout alone.
  clear_received();
  account->logOutConfirmDialog();
  ASSERT_TRUE(pump_until([this] { return manager.top() != nullptr; }));
  EXPECT_TRUE(shows("[logout_tip]"));
  press("[Cancel]");
  pump_until([this] { return manager.top() == nullptr; });
  EXPECT_EQ(received().size(), 0u);
  EXPECT_FALSE(local("access_token").empty());

  account->logOutConfirmDialog();
  ASSERT_TRUE(pump_until([this] { return manager.top() != nullptr; }));
  key(common::kKeyEnter);
  // All three effects are awaited together, because the dialog, the stored token and the user's
  // name need not clear in the same round.
  ASSERT_TRUE(pump_until(
      [this] { return manager.top() == nullptr && local("access_token").empty() && user->userName.get().empty(); }));
  const json log = received();
  // Fatal, because the first entry is read next; it also proves that the logout was sent just
  // once.
  ASSERT_EQ(log.size(), 1u);
  EXPECT_EQ(log[0]["path"], "/api/logout");
}

}  // namespace
}  // namespace velmora::ui::models
