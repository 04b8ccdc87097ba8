// The connection manager's client controls against the stand-in core: the click guard's 120 ms rule (the core's
// last remote click scripted, the local wall clock fixed), the controls' calls and the state they show at once, the
// close of the last ended client that closes the window, and when elevation is offered.

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "session_test_support.hpp"
#include "velmora/ui/models/cm_client_actions.hpp"
#include "velmora/ui/runtime/completer.hpp"

namespace velmora::ui::models {
namespace {

using nlohmann::json;

constexpr int64_t kClickedAt = 1'766'200'000'000;  // the fixed local wall clock, in ms since the epoch

class CmClientActionsTest : public testing::SessionFixture {
 protected:
  void SetUp() override {
    SessionFixture::SetUp();
    context.role = WindowRole::kConnectionManager;
    start("123456789");
    CmWindowActions recorded;
    recorded.close = [this] { window.push_back("close"); };
    recorded.minimize = [this] { window.push_back("minimize"); };
    server().setWindowActions(std::move(recorded));
    actions = std::make_unique<CmClientActions>(context, server(), [] { return kClickedAt; });
  }
  void TearDown() override {
    actions.reset();
    SessionFixture::TearDown();
  }
  ServerModel& server() { return ffi->serverModel(); }
  void add_client(int64_t id, const json& fields = json::object()) {
    json record{{"id", id}, {"name", "ada"}, {"peer_id", "555" + std::to_string(id)}};
    for (const auto& [key, value] : fields.items()) record[key] = value;
    ASSERT_TRUE(backdoor->parlane_test_add_cm_client(record.dump().c_str()));
    // The window's list follows the core's, as after the poll's length check.
    auto reload = server().updateClientState();
    settle();
    ASSERT_TRUE(reload.is_ready());
  }
  Client& client(int64_t id) {
    for (Client& c : server().clients) {
      if (c.id == id) return c;
    }
    ADD_FAILURE() << "no client " << id;
    static Client none;
    return none;
  }
  json core_client(int64_t id) {
    auto state = impl->cmGetClientsState();
    auto text = await(state);
    EXPECT_TRUE(text);
    for (const json& c : json::parse(text ? *text : "[]")) {
      if (c["id"] == id) return c;
    }
    return nullptr;
  }
  // Runs one guarded click to its end on the manual clock; true when the action ran.
  bool click(int64_t connId) {
    bool ran = false;
    auto guarded = actions->guarded(connId, [&ran] { ran = true; });
    for (int i = 0; i < 10 && !guarded.is_ready(); ++i) drive(50);
    EXPECT_TRUE(guarded.is_ready());
    return ran;
  }

  std::unique_ptr<CmClientActions> actions;
  std::vector<std::string> window;
};

TEST_F(CmClientActionsTest, TheClickGuardDropsClicksTooCloseToTheRemoteSidesLastClick) {
  add_client(1);
  struct Case {
    const char* what;
    json script;  // what cm_get_click_time answers; null: the stand-in's own answer (no remote click)
    bool runs;
  } cases[] = {
      {"no remote click", nullptr, true},
      {"remote click 121 ms before", {{"result", static_cast<double>(kClickedAt - 121)}}, true},
      {"remote click exactly 120 ms before", {{"result", static_cast<double>(kClickedAt - 120)}}, false},
      {"remote click 119 ms before", {{"result", static_cast<double>(kClickedAt - 119)}}, false},
      {"remote click after the local one", {{"result", static_cast<double>(kClickedAt + 40)}}, false},
      {"the core fails the time", {{"error", {{"code", "BROKEN"}}}}, false},
  };
  for (const Case& c : cases) {
    backdoor->parlane_test_clear_scripts();
    if (!c.script.is_null()) backdoor->script("cm_get_click_time", c.script);
    backdoor->parlane_test_clear_call_log();
    EXPECT_EQ(click(1), c.runs) << c.what;
    EXPECT_EQ(calls("cm_check_click_time"), 1u) << c.what;
    EXPECT_EQ(backdoor->calls_of("cm_check_click_time")[0]["args"]["connId"], 1) << c.what;
  }
  backdoor->parlane_test_clear_scripts();
  backdoor->script("cm_get_click_time", {{"result", static_cast<double>(kClickedAt)}});
  auto allowed = impl->mainSetLocalOption("allow-remote-cm-modification", "Y");
  ASSERT_TRUE(await(allowed));
  backdoor->parlane_test_clear_call_log();
  bool ran = false;
  auto now = actions->guarded(1, [&ran] { ran = true; });
  settle();
  EXPECT_TRUE(ran) << "remote changes allowed: the action runs at once";
  EXPECT_EQ(calls("cm_check_click_time") + calls("cm_get_click_time"), 0u) << "without asking the core";
}

TEST_F(CmClientActionsTest, ControlsTellTheCoreAndShowTheirStateAtOnce) {
  add_client(1);
  add_client(2);
  int notified = 0;
  auto subscription = server().listen([&] { ++notified; });

  actions->switchPermission(client(1), CmPermission::privacyMode, true);
  EXPECT_TRUE(client(1).privacyMode) << "shown before the core answers";
  EXPECT_EQ(notified, 1);
  settle();
  EXPECT_EQ(backdoor->calls_of("cm_switch_permission")[0]["args"],
            (json{{"connId", 1}, {"name", "privacy_mode"}, {"enabled", true}}));
  EXPECT_EQ(core_client(1)["privacy_mode"], true);
  for (CmPermission p : {CmPermission::keyboard, CmPermission::clipboard, CmPermission::audio, CmPermission::file,
                         CmPermission::restart, CmPermission::recording}) {
    actions->switchPermission(client(1), p, true);
    settle();
    EXPECT_EQ(core_client(1)[to_text(p)], true) << to_text(p);
  }

  actions->accept(client(1));
  EXPECT_TRUE(client(1).authorized);
  actions->cancel(2);
  EXPECT_EQ(server().clients.size(), 1u) << "a refused client leaves the list at once";
  settle();
  EXPECT_EQ(core_client(1)["authorized"], true);
  EXPECT_TRUE(core_client(2).is_null()) << "and the core's";

  add_client(1, {{"incoming_voice_call", true}, {"authorized", true}});
  actions->answerVoiceCall(1, true);
  settle();
  EXPECT_EQ(core_client(1)["in_voice_call"], true);
  actions->stopVoiceCall(1);
  settle();
  EXPECT_EQ(core_client(1)["in_voice_call"], false);

  window.clear();
  actions->elevate(1);
  settle();
  EXPECT_EQ(window, std::vector<std::string>{"minimize"});
  EXPECT_EQ(calls("cm_elevate_portable"), 1u) << "asked, though the stand-in refuses it";
  actions->switchBack(1);
  settle();
  EXPECT_EQ(calls("cm_switch_back"), 1u);
}

TEST_F(CmClientActionsTest, ClosingTheLastEndedClientClosesTheWindow) {
  add_client(1);
  add_client(2);
  ASSERT_EQ(server().clients.size(), 2u);
  for (int64_t id : {1, 2}) actions->disconnect(id);
  settle();
  EXPECT_EQ(core_client(1)["disconnected"], true);

  auto first = actions->closeDisconnected(1);
  settle();
  ASSERT_TRUE(first.is_ready());
  EXPECT_EQ(server().clients.size(), 1u);
  EXPECT_TRUE(window.empty()) << "one client is left";
  auto last = actions->closeDisconnected(2);
  settle();
  ASSERT_TRUE(last.is_ready());
  EXPECT_TRUE(server().clients.empty());
  EXPECT_EQ(window, std::vector<std::string>{"close"});
  EXPECT_EQ(backdoor->call_names().back(), "cm_get_clients_length");

  // A client the core still holds connected is not removed, and nothing more is asked.
  add_client(3);
  window.clear();
  backdoor->parlane_test_clear_call_log();
  auto refused = actions->closeDisconnected(3);
  settle();
  EXPECT_EQ(calls("cm_get_clients_length"), 0u);
  EXPECT_EQ(server().clients.size(), 1u);
  EXPECT_TRUE(window.empty());
}

TEST_F(CmClientActionsTest, ClosingTheWindowClosesEveryClientAndTheGlobalSessionBeforeTheAppEnds) {
  add_client(1);
  add_client(2);
  backdoor->parlane_test_clear_call_log();
  std::vector<std::string> steps;
  runtime::Completer<void> global_closed(scheduler);
  auto closing = actions->closeWindow(
      [&steps, &global_closed] {
        steps.push_back("global session closing");
        return global_closed.task();
      },
      [&steps] { steps.push_back("terminate"); });
  settle();
  EXPECT_EQ(calls("cm_close_connection"), 2u) << "every client, at once";
  EXPECT_EQ(steps, std::vector<std::string>{"global session closing"}) << "the app waits for the global session";
  global_closed.complete();
  settle();
  ASSERT_TRUE(closing.is_ready());
  EXPECT_EQ(steps, (std::vector<std::string>{"global session closing", "terminate"}));
  EXPECT_EQ(core_client(1)["disconnected"], true);
  EXPECT_EQ(core_client(2)["disconnected"], true);
}

TEST_F(CmClientActionsTest, ClosingTheWindowEndsTheAppOnceEvenWhenTheCoreNeverAnswers) {
  add_client(1);
  backdoor->script("cm_close_connection", json{{"never", true}});
  int terminated = 0;
  auto closing = actions->closeWindow({}, [&terminated] { ++terminated; });
  settle();
  drive(kCmCloseLimit.count() - 100);
  EXPECT_EQ(terminated, 0) << "the core still has time to close the connection";
  drive(150);
  EXPECT_EQ(terminated, 1) << "no window is left: the app ends anyway";
  EXPECT_FALSE(closing.is_ready());
  drive(kCmCloseLimit.count());
  EXPECT_EQ(terminated, 1);
}

TEST_F(CmClientActionsTest, ElevationIsOfferedOnlyWhenTheCoreTheModelAndTheClientAllowIt) {
  add_client(1);
  add_client(2, {{"is_file_transfer", true}});
  struct Case {
    const char* what;
    bool can_elevate, show_elevation;
    const char* hide_in_accept;
    int64_t client;
    bool elevate, accept_and_elevate;
  } cases[] = {
      {"everything allows it", true, true, "", 1, true, true},
      {"the accept window hides it", true, true, "Y", 1, true, false},
      {"the core cannot elevate", false, true, "", 1, false, false},
      {"the model does not show it", true, false, "", 1, false, false},
      {"not a remote-control client", true, true, "", 2, false, false},
  };
  for (const Case& c : cases) {
    backdoor->parlane_test_clear_scripts();
    if (c.can_elevate) backdoor->script("cm_can_elevate", {{"result", true}, {"times", 2}});
    server().setShowElevation(c.show_elevation);
    backdoor->parlane_test_set_buildin_option("hide-elevate-button-in-accept-window", c.hide_in_accept);
    EXPECT_EQ(actions->offersElevation(client(c.client)), c.elevate) << c.what;
    EXPECT_EQ(actions->offersAcceptAndElevate(client(c.client)), c.accept_and_elevate) << c.what;
  }
}

}  // namespace
}  // namespace velmora::ui::models
