// The provider sign-in as the dialog runs it against the stand-in core, whose answers the test scripts: the order
// of the core calls (read from the core's call log), the one-second reads, what is shown and opened, and how a
// failure, a second start and closing the dialog end an attempt.

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "velmora/ui/bridge/testing/core_fixture.hpp"
#include "velmora/ui/common/provider_sign_in.hpp"

namespace velmora::ui::common {
namespace {

using nlohmann::json;

// The environment and the hooks write into the fixture's vectors, so each test reads back what was
// logged, opened, shown or signed in. Their lambdas capture the fixture, which outlives the
// ProviderSignIn objects made in the test bodies.
class ProviderSignInTest : public bridge::testing::CoreFixture {
 protected:
  void SetUp() override {
    CoreFixture::SetUp();
    env.scheduler = &scheduler;
    // The core is fetched through impl at every call, not captured once, so the base fixture's
    // SetUp has to run before a sign-in uses it.
    env.core = [this] { return impl.get(); };
    env.log = [this](const std::string& line) { log.push_back(line); };
    env.openUrl = [this](const std::string& url) { opened.push_back(url); };
    hooks.show = [this](const SignInShown& s) { shown.push_back(s); };
    hooks.signedIn = [this](const std::string& body) { bodies.push_back(body); };
  }
  // Lets the core answer and the clock move by `ms`.
  void drive(int ms) {
    // Answers are settled before each step of the clock, so a timer never fires ahead of a reply
    // that is already due. Time moves in whole steps of 100 ms: drive(900) makes nine, and a value
    // such as 250 would be rounded up to 300.
    for (int t = 0; t < ms; t += 100) {
      settle();
      scheduler.advance(std::chrono::milliseconds(100));
    }
    settle();
  }
  std::size_t reads() const { return backdoor->calls_of("main_account_auth_result").size(); }
  // The sign-in calls of the call log, in order.
  std::vector<std::string> sign_in_calls() const {
    std::vector<std::string> out;
    for (const std::string& name : backdoor->call_names()) {
      // The prefix matches the start, the cancel and the result reads alike, which lets one list
      // show their relative order.
      if (name.starts_with("main_account_auth")) out.push_back(name);
    }
    return out;
  }
  void script_states(const std::vector<json>& states) const {
    // The core answers with text, so objects are dumped to a string while strings go in as they
    // are, which allows malformed input. Each entry serves one read, so successive reads walk
    // through the list in order.
    for (const json& s : states) backdoor->script(
        "main_account_auth_result", {{"result", s.is_string() ? s : json(s.dump())}, {"times", 1}});
  }

  DialogEnvironment env;
  SignInHooks hooks;
  std::vector<std::string> log, opened, bodies;
  std::vector<SignInShown> shown;
};

TEST_F(ProviderSignInTest, ReadsEverySecondOpensThePageOnceAndEndsOnTheLoginAnswer) {
  backdoor->script("main_account_auth", {{"result", nullptr}});
  const json page{{"state_msg", "Waiting account auth"}, {"failed_msg", ""}, {"url", "https://idp.test/a"},
                  {"url_launched", false}};
  // Seven reads are scripted, one per second from 0 s: nothing, "null", requesting, garbled, the
  // page twice, then the login. The drive calls below are measured against this list.
  script_states({"", "null", {{"state_msg", "Requesting account auth"}, {"failed_msg", ""}}, "{garbled", page, page,
                 {{"state_msg", "Login account auth"}, {"failed_msg", "late"}, {"auth_body", {{"access_token", "t-1"}}}}});
  ProviderSignIn sign_in(env, hooks);
  sign_in.start("google");
  settle();
  EXPECT_EQ(sign_in_calls(), (std::vector<std::string>{"main_account_auth_cancel", "main_account_auth",
                                                       "main_account_auth_result"}))
      << "cancel first, then the start, then a read at once";
  EXPECT_EQ(backdoor->calls_of("main_account_auth")[0]["args"]["op"], "google");
  drive(900);
  // The first read came at once, at 0 ms, and the clock stands at 900 ms. The following 200 ms
  // carry it past 1000 ms, where the second read is due.
  EXPECT_EQ(reads(), 1u) << "no second read within the second";
  drive(200);
  EXPECT_EQ(reads(), 2u);
  drive(2000);
  EXPECT_EQ(reads(), 4u);
  ASSERT_FALSE(shown.empty());
  // The core said "Requesting account auth", but without a page address that state is shown as
  // waiting. The garbled fourth read has not replaced it.
  EXPECT_EQ(shown.back(), (SignInShown{"Waiting account auth", "", ""})) << "requesting without a page yet";
  EXPECT_NE(std::find_if(log.begin(), log.end(), [](const std::string& l) {
              return l.starts_with("Failed to decode account authentication state");
            }),
            log.end())
      << "a garbled state is logged and changes nothing";
  drive(2000);
  // Reads five and six both carry the page with url_launched still false, so the sign-in itself
  // has to remember that it already opened this address.
  EXPECT_EQ(opened, (std::vector<std::string>{"https://idp.test/a"})) << "the same page is opened once";
  EXPECT_EQ(shown.back(), (SignInShown{"Waiting account auth", "", "https://idp.test/a"}));
  drive(1000);
  ASSERT_EQ(bodies.size(), 1u) << "the login answer ends the attempt even beside a failure text";
  // Both sides are compared as parsed JSON, so the spacing of the body text does not matter.
  EXPECT_EQ(json::parse(bodies[0]), json({{"access_token", "t-1"}}));
  EXPECT_FALSE(sign_in.polling());
  const std::size_t done = reads();
  drive(3000);
  EXPECT_EQ(reads(), done) << "no read after the sign-in ended";
}

TEST_F(ProviderSignInTest, FailuresEndTheAttempt) {
  struct Case {
    const char* what;
    json auth;    // the script of the start, null for the stand-in's own answer (no account server here)
    json result;  // the script of the reads
    std::string failure;
    bool cancelsAfter;
  };
  // The three cases fail at different points: the start itself, a read that returns an error, and
  // a read that succeeds but carries failed_msg. A refused read shows the error's message, "down",
  // not its code.
  const std::vector<Case> cases = {
      {"no account server", nullptr, nullptr, "there is no account server to sign in with", false},
      {"a refused read", {{"result", nullptr}}, {{"error", {{"code", "ACCOUNT_SERVER"}, {"message", "down"}}}}, "down",
       true},
      {"the core's failure text", {{"result", nullptr}},
       {{"result", json({{"state_msg", ""}, {"failed_msg", "Invalid code"}, {"url", "https://idp.test/b"}}).dump()}},
       "Invalid code", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // The counts below cover the whole call log, so the core and the log are cleared for each
    // case.
    backdoor->parlane_test_reset();
    backdoor->parlane_test_clear_call_log();
    shown.clear();
    opened.clear();
    if (!c.auth.is_null()) backdoor->script("main_account_auth", c.auth);
    if (!c.result.is_null()) backdoor->script("main_account_auth_result", c.result);
    ProviderSignIn sign_in(env, hooks);
    sign_in.start("github");
    drive(3000);
    ASSERT_FALSE(shown.empty());
    EXPECT_EQ(shown.back().failure, c.failure);
    EXPECT_FALSE(sign_in.polling());
    // Three seconds would leave room for several reads, so at most one shows that polling stopped
    // at the failure.
    EXPECT_LE(reads(), 1u);
    EXPECT_TRUE(opened.empty()) << "a page that came with a failure is not opened";
    const auto calls = sign_in_calls();
    // One cancel always precedes the start. A refused read adds a second, to end the attempt in
    // the core, while a failure reported by the core itself adds none.
    EXPECT_EQ(std::count(calls.begin(), calls.end(), "main_account_auth_cancel"), c.cancelsAfter ? 2 : 1);
  }
}

TEST_F(ProviderSignInTest, ALaterStartAndClosingTheDialogLeaveNoAttemptRunning) {
  backdoor->script("main_account_auth", {{"result", nullptr}});
  ProviderSignIn sign_in(env, hooks);
  // The core's answer to the first cancel is held until the second start was made: an answer already there when the
  // first start awaits it is taken at once, and the first attempt, still current then, would rightly start too.
  backdoor->parlane_test_hold_posts(true);
  sign_in.start("google");
  // This makes "google" outdated while its cancel is still unanswered. When the answers are
  // released, only the current attempt may go on to main_account_auth.
  sign_in.start("github");
  backdoor->parlane_test_hold_posts(false);
  settle();
  const json starts = backdoor->calls_of("main_account_auth");
  ASSERT_EQ(starts.size(), 1u) << "the earlier attempt was no longer current when its cancel came back";
  EXPECT_EQ(starts[0]["args"]["op"], "github");
  // The attempt number grows with each start, including the one that was overtaken before it
  // reached the core.
  EXPECT_EQ(sign_in.attempt(), 2u);
  EXPECT_TRUE(sign_in.polling());

  // Clearing the log here leaves only the calls caused by close for the next comparison.
  backdoor->parlane_test_clear_call_log();
  sign_in.close();
  drive(3000);
  EXPECT_EQ(sign_in_calls(), (std::vector<std::string>{"main_account_auth_cancel", "main_account_auth_cancel"}))
      << "cancelled before and after the pending start; no read after closing";
  EXPECT_FALSE(sign_in.polling());

  // The family's own account is not a provider page: closing cancels nothing in the core.
  ProviderSignIn own(env, hooks);
  backdoor->script("main_account_auth", {{"result", nullptr}});
  own.start("parlane");
  settle();
  backdoor->parlane_test_clear_call_log();
  own.close();
  // This is longer than the one-second interval, so a poll that survived close would show up as a
  // read in the list.
  drive(1500);
  EXPECT_TRUE(sign_in_calls().empty());
}

// The reader's result has two layers: the outer one tells whether the text was acceptable, the
// inner one whether it held a state. Empty text and "null" are accepted as no state yet, while a
// wrong type or broken JSON is refused.
TEST(SignInState, ReadsTheCoresStateAndRefusesOtherShapes) {
  struct Case {
    const char* text;
    bool ok;
    bool present;
  };
  const std::vector<Case> cases = {
      {"", true, false},
      {"null", true, false},
      {R"({"state_msg":"s","failed_msg":""})", true, true},
      {R"({"state_msg":"s","failed_msg":"","url":null,"url_launched":null})", true, true},
      {"[]", false, false},
      {R"({"state_msg":1})", false, false},
      {R"({"url_launched":"yes"})", false, false},
      {R"({"auth_body":"token"})", false, false},
      {"{", false, false},
  };
  for (const Case& c : cases) {
    const auto read = read_sign_in_state(c.text);
    EXPECT_EQ(read.has_value(), c.ok) << c.text;
    if (read) {
      // The inner layer is looked at only when the outer one holds a value, since a refused text
      // has nothing to dereference.
      EXPECT_EQ(read->has_value(), c.present) << c.text;
    }
  }
  const auto full = read_sign_in_state(
      R"({"state_msg":"Login account auth","failed_msg":"","url":"u","url_launched":true,"auth_body":{"a":1}})");
  ASSERT_TRUE(full && *full);
  EXPECT_EQ((*full)->url, "u");
  EXPECT_TRUE((*full)->urlLaunched);
  // The body is handed on as compact JSON text, not as a parsed object.
  EXPECT_EQ((*full)->authBody, R"({"a":1})");
  // The flag tells whether a page address is known. Only without one is "requesting" replaced by
  // "waiting".
  EXPECT_EQ(shown_sign_in_state("Requesting account auth", false), "Waiting account auth");
  EXPECT_EQ(shown_sign_in_state("Requesting account auth", true), "Requesting account auth");
}

}  // namespace
}  // namespace velmora::ui::common
