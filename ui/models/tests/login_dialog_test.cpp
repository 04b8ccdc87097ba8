// The login dialog's logic against the Python account server (name and password, the second step by e-mailed or
// authenticator code, the server's login options) and against the stand-in core's scripted provider sign-in (the
// page opened once in a recording launcher, "url_launched" honoured, only web pages opened, the cancel reaching
// the core, a login answer that does not decode).

#include <gtest/gtest.h>

#include "account_server_fixture.hpp"
#include "velmora/ui/models/login_dialog.hpp"

namespace velmora::ui::models {
namespace {

using nlohmann::json;
using utils::testing::AccountServerFixture;

class LoginDialogTest : public AccountServerFixture {
 protected:
  void SetUp() override {
    AccountServerFixture::SetUp();
    if (HasFatalFailure()) return;
    env.scheduler = &scheduler;
    env.core = impl.get();
    env.http = http.get();
    env.process = &process;
    env.translate = [](const std::string& key) { return "[" + key + "]"; };
    env.log = [this](const std::string& line) { debug_lines.push_back(line); };
    dialogs.scheduler = &scheduler;
    dialogs.core = [this] { return impl.get(); };
    dialogs.log = [this](const std::string& line) { debug_lines.push_back(line); };
    dialogs.openUrl = [this](const std::string& url) { opened.push_back(url); };
    user = std::make_unique<UserModel>(env);
  }
  void TearDown() override {
    dialog.reset();
    user.reset();
    AccountServerFixture::TearDown();
  }
  void open(std::function<runtime::Task<bool>(std::optional<nlohmann::ordered_json>, std::string, bool)> second = {}) {
    dialog = std::make_unique<LoginDialog>(env, *user, dialogs,
                                           LoginDialog::Hooks{[this](bool r) { results.push_back(r); }, second});
    run(dialog->fetchLoginOptions());
  }
  // Moves the window's clock in steps of 100 ms while the core answers (the scripted sign-in needs no server).
  void advance(int ms) {
    for (int t = 0; t <= ms; t += 100) {
      settle();
      scheduler.advance(std::chrono::milliseconds(100));
    }
    settle();
  }
  std::string local(const std::string& key) { return impl->mainGetLocalOption(key).value_or("<failed>"); }
  void script_states(const std::vector<json>& states) {
    for (const json& s : states) backdoor->script("main_account_auth_result", {{"result", s.dump()}, {"times", 1}});
  }

  AccountProcessState process;
  AccountEnv env;
  common::DialogEnvironment dialogs;
  std::unique_ptr<UserModel> user;
  std::unique_ptr<LoginDialog> dialog;
  std::vector<std::string> debug_lines, opened;
  std::vector<bool> results;
};

TEST_F(LoginDialogTest, PasswordLoginStoresTheLoginAndCloses) {
  open();
  // Missing fields are said under them, and nothing is sent.
  clear_received();
  run(dialog->onLogin());
  EXPECT_EQ(dialog->usernameMsg.get(), std::optional<std::string>("[Username missed]"));
  dialog->setUsername("ada");
  EXPECT_FALSE(dialog->usernameMsg.get()) << "editing clears the message";
  run(dialog->onLogin());
  EXPECT_EQ(dialog->passwordMsg.get(), std::optional<std::string>("[Password missed]"));
  EXPECT_EQ(received().size(), 0u);
  // A refusal is the server's translated text; the form stays usable.
  dialog->setPassword("wrong");
  run(dialog->onLogin());
  EXPECT_EQ(dialog->passwordMsg.get(), std::optional<std::string>("[Wrong user name or password]"));
  EXPECT_EQ(dialog->curOP.get(), "");
  EXPECT_FALSE(dialog->isInProgress.get());
  EXPECT_TRUE(results.empty());
  dialog->setPassword("lovelace");
  run(dialog->onLogin());
  EXPECT_EQ(results, std::vector<bool>{true});
  EXPECT_TRUE(local("access_token").starts_with("token-"));
  EXPECT_EQ(json::parse(local("user_info"))["name"], "ada");
  for (const std::string& line : debug_lines) EXPECT_EQ(line.find("lovelace"), std::string::npos) << line;
}

TEST_F(LoginDialogTest, SecondStepByCodeCompletesTheLogin) {
  struct Case {
    std::string name, password, code;
    bool email;
  };
  for (const Case& c : {Case{"bob", "builder", "246810", true}, Case{"cy", "pher", "135791", false}}) {
    results.clear();
    std::unique_ptr<SecondStepLogin> step;
    std::vector<bool> step_results;
    open([&](std::optional<nlohmann::ordered_json> account, std::string secret, bool email) -> runtime::Task<bool> {
      EXPECT_EQ(email, c.email) << c.name;
      step = std::make_unique<SecondStepLogin>(env, *user, account, secret, email,
                                               [&](bool r) { step_results.push_back(r); });
      co_await step->onVerify("000000");
      EXPECT_EQ(step->error.get(), std::optional<std::string>("[Wrong code]"));
      co_await step->onVerify(c.code);
      co_return !step_results.empty() && step_results.back();
    });
    dialog->setUsername(c.name);
    dialog->setPassword(c.password);
    run(dialog->onLogin());
    EXPECT_EQ(results, std::vector<bool>{true}) << c.name;
    EXPECT_EQ(user->userName.get(), c.name);
    EXPECT_TRUE(local("access_token").ends_with(c.name));
    const json log = received();
    ASSERT_GE(log.size(), 2u);
    const json& last = log.back()["json"];
    EXPECT_EQ(last["type"], "email_code");
    EXPECT_EQ(last.contains("tfaCode"), !c.email) << c.name;
    EXPECT_EQ(last["verificationCode"], c.code);
  }
}

TEST_F(LoginDialogTest, LoginOptionsAndTheirFailure) {
  set_state({{"login_options", json::array({"oidc/github", "oidc/azure", "password"})}});
  open();
  ASSERT_EQ(dialog->loginOptions.get().size(), 2u);
  EXPECT_EQ(provider_branding(dialog->loginOptions.get()[0].name), (ProviderBranding{"GitHub", "github"}));
  EXPECT_EQ(provider_branding("azure"), (ProviderBranding{"Microsoft", "microsoft"}));
  EXPECT_EQ(provider_branding("keycloak"), (ProviderBranding{"Keycloak", "default"}));
  inject({{"path", "/api/login-options"}, {"status", 503}, {"body", "[]"}});
  run(dialog->fetchLoginOptions());
  ASSERT_TRUE(dialog->loginOptionsError.get());
  EXPECT_EQ(dialog->loginOptionsError.get()->statusCode, 503);
  EXPECT_FALSE(dialog->loginOptionsLoading.get());
}

TEST_F(LoginDialogTest, AProviderSignInOpensItsPageOnceAndLogsIn) {
  open();
  backdoor->script("main_account_auth", {{"result", nullptr}});
  const json page{{"state_msg", "Waiting account auth"}, {"failed_msg", ""}, {"url", "https://idp.test/a"},
                  {"url_launched", false}};
  const json answer{{"access_token", "oidc-token"}, {"type", "access_token"}, {"user", {{"name", "okta-user"}}}};
  script_states({page, page, {{"state_msg", "Login account auth"}, {"failed_msg", ""}, {"auth_body", answer}}});
  dialog->startProvider("okta");
  advance(3500);
  EXPECT_EQ(opened, std::vector<std::string>{"https://idp.test/a"}) << "the page opens once";
  ASSERT_EQ(backdoor->calls_of("main_account_auth").size(), 1u);
  EXPECT_EQ(backdoor->calls_of("main_account_auth")[0]["args"]["op"], "okta");
  EXPECT_EQ(results, std::vector<bool>{true});
  EXPECT_EQ(user->userName.get(), "okta-user");
  EXPECT_EQ(local("access_token"), "oidc-token");
  for (const std::string& line : debug_lines) EXPECT_EQ(line.find("oidc-token"), std::string::npos) << line;
}

TEST_F(LoginDialogTest, OnlyUnopenedWebPagesAreOpened) {
  struct Case {
    json state;
    bool opens;
  };
  const Case cases[] = {
      {{{"state_msg", "Waiting account auth"}, {"failed_msg", ""}, {"url", "https://idp.test/b"}, {"url_launched", true}},
       false},
      {{{"state_msg", "Waiting account auth"}, {"failed_msg", ""}, {"url", "javascript:alert(1)"}, {"url_launched", false}},
       false},
      {{{"state_msg", "Waiting account auth"}, {"failed_msg", ""}, {"url", "file:///etc/passwd"}, {"url_launched", false}},
       false},
      {{{"state_msg", "Waiting account auth"}, {"failed_msg", ""}, {"url", "HTTP://idp.test/c"}, {"url_launched", false}},
       true},
  };
  for (const Case& c : cases) {
    opened.clear();
    backdoor->parlane_test_clear_scripts();
    open();
    backdoor->script("main_account_auth", {{"result", nullptr}});
    script_states({c.state});
    dialog->startProvider("google");
    advance(300);
    EXPECT_EQ(opened.size(), c.opens ? 1u : 0u) << c.state.dump();
    dialog.reset();
    settle();
  }
}

TEST_F(LoginDialogTest, CancelReachesTheCoreAndABadAnswerKeepsTheDialogOpen) {
  open();
  backdoor->script("main_account_auth", {{"result", nullptr}});
  script_states({{{"state_msg", "Waiting account auth"}, {"failed_msg", ""}}});
  dialog->startProvider("google");
  advance(300);
  backdoor->parlane_test_clear_call_log();
  dialog->cancelProvider();
  advance(300);
  EXPECT_FALSE(backdoor->calls_of("main_account_auth_cancel").empty()) << "the cancel reached the core";
  EXPECT_EQ(dialog->curOP.get(), "");

  // A login answer that does not decode: the dialog stays open and says so; the body is not logged.
  run(dialog->onAuthBody(R"({"access_token": 12345, "type": "access_token", "secret": "s3cr3t"})"));
  EXPECT_TRUE(results.empty());
  EXPECT_EQ(dialog->passwordMsg.get(), std::optional<std::string>("Failed, bad response from server"));
  for (const std::string& line : debug_lines) EXPECT_EQ(line.find("s3cr3t"), std::string::npos) << line;
}

}  // namespace
}  // namespace velmora::ui::models
