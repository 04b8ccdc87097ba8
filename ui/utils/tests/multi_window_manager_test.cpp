// The multi-window manager against windows that are records: which window a session goes to, what it is sent, how
// windows are reused, closed and counted. The launch JSON is read back by Python's json module.

#include "velmora/ui/utils/multi_window_manager.hpp"

#include <gtest/gtest.h>

#include <algorithm>

#include <nlohmann/json.hpp>

#include "fake_windows.hpp"
#include "velmora/testing/oracle.hpp"

namespace velmora::ui::utils {
namespace {

using runtime::Reply;
using runtime::Value;
using testing::FakeMultiWindowService;
using testing::Invocation;
using testing::run;

class ManagerTest : public ::testing::Test {
 protected:
  ManagerTest() {
    ParlaneMultiWindowManager::Deps deps;
    deps.scheduler = &scheduler;
    deps.windows = &service;
    deps.open_in_tabs = [this] { return tabs; };
    deps.restore_position = [this](WindowType type, WindowId id, std::optional<std::string> peer) -> runtime::Task<void> {
      restores.push_back({type, id, peer.value_or("")});
      co_return;
    };
    deps.save_position = [this](WindowType type, WindowId id) -> runtime::Task<bridge::CoreResult<void>> {
      saves.push_back({type, id, ""});
      if (failing_saves.count(id) != 0) {
        co_return velmora::err(bridge::CoreCallError{"READ_ONLY", "store is read-only", {}});
      }
      co_return {};
    };
    deps.window_name_with_id = [](const std::string& peer, WindowType type) {
      return peer + " - " + std::string(windowTypeName(type));
    };
    deps.refresh_display_preference = [this] { ++wakelock_refreshes; };
    deps.log = [this](const std::string& line) { logs.push_back(line); };
    manager = std::make_unique<ParlaneMultiWindowManager>(std::move(deps));
  }

  struct Geometry {
    WindowType type;
    WindowId id;
    std::string peer;
  };

  runtime::ManualScheduler scheduler;
  FakeMultiWindowService service{scheduler};
  std::unique_ptr<ParlaneMultiWindowManager> manager;
  bool tabs = true;
  std::vector<Geometry> restores;
  std::vector<Geometry> saves;
  std::set<WindowId> failing_saves;  // windows whose position cannot be stored
  int wakelock_refreshes = 0;
  std::vector<std::string> logs;
};

TEST_F(ManagerTest, TabsOnSendsANewConnectionToTheOneWindowWithoutProbing) {
  auto first = run(scheduler, manager->newRemoteDesktop("111"));
  EXPECT_EQ(first.windowId, 1);
  EXPECT_EQ(service.created.size(), 1u);
  EXPECT_EQ(manager->remoteWindowIds, (std::vector<WindowId>{1}));
  EXPECT_TRUE(manager->shownWindowIds.count(1));

  auto second = run(scheduler, manager->newRemoteDesktop("222", std::string("pw")));
  EXPECT_EQ(second.windowId, 1);
  EXPECT_EQ(service.created.size(), 1u);
  EXPECT_TRUE(service.calls_of("active_session").empty());
  ASSERT_EQ(service.calls_of("new_remote_desktop").size(), 1u);
  const auto sent = nlohmann::json::parse(*service.calls_of("new_remote_desktop")[0].arguments.as_string());
  EXPECT_EQ(sent["id"], "222");
  EXPECT_EQ(sent["password"], "pw");
}

TEST_F(ManagerTest, WithTwoWindowsTheWindowThatHoldsThePeerEndsTheCall) {
  manager->remoteWindowIds = {1, 2};
  service.windows[1] = std::make_shared<testing::FakeWindowState>();
  service.windows[2] = std::make_shared<testing::FakeWindowState>();
  service.answer = [](const Invocation& call) {
    if (call.method == "active_session") return std::optional<Reply>(Reply::success(Value(call.id == 2)));
    return std::optional<Reply>(Reply::success());
  };
  auto result = run(scheduler, manager->newRemoteDesktop("333"));
  EXPECT_EQ(result.windowId, 2);
  ASSERT_EQ(service.calls_of("active_session").size(), 2u);
  EXPECT_EQ(service.calls_of("active_session")[0].id, 1);
  EXPECT_TRUE(service.calls_of("new_remote_desktop").empty());
}

TEST_F(ManagerTest, TabsOffReusesAHiddenWindowAfterRestoringItsPlace) {
  tabs = false;
  run(scheduler, manager->newFileTransfer("a"));
  run(scheduler, manager->newRemoteDesktop("r1"));
  const WindowId remote = manager->remoteWindowIds.at(0);
  run(scheduler, manager->unregisterActiveWindow(remote));
  EXPECT_TRUE(manager->hiddenWindowIds.count(remote));
  service.windows[remote]->operations.clear();

  auto reused = run(scheduler, manager->newRemoteDesktop("r2"));
  EXPECT_EQ(reused.windowId, remote);
  EXPECT_EQ(service.created.size(), 2u);
  ASSERT_EQ(restores.size(), 1u);
  EXPECT_EQ(restores[0].id, remote);
  EXPECT_EQ(restores[0].peer, "r2");
  // The remote window shows itself once its session starts: the manager does not.
  EXPECT_TRUE(service.windows[remote]->operations.empty());
  EXPECT_TRUE(manager->shownWindowIds.count(remote));
  EXPECT_FALSE(manager->hiddenWindowIds.count(remote));

  // Another kind is shown by the manager.
  const WindowId transfer = manager->fileTransferWindowIds.at(0);
  run(scheduler, manager->unregisterActiveWindow(transfer));
  service.windows[transfer]->operations.clear();
  run(scheduler, manager->_newSession(false, WindowType::FileTransfer, "new_file_transfer", "b",
                                      manager->fileTransferWindowIds, "{}"));
  EXPECT_EQ(service.windows[transfer]->operations, (std::vector<std::string>{"show"}));
}

TEST_F(ManagerTest, NewWindowsGrowWithTheirIdAndAreCentred) {
  run(scheduler, manager->newFileTransfer("a"));
  run(scheduler, manager->newViewCamera("b"));
  run(scheduler, manager->newPortForward("c", false));
  scheduler.run_pending();
  const auto& third = *service.windows.at(3);
  ASSERT_TRUE(third.frame);
  EXPECT_EQ(third.frame->width, 1340);
  EXPECT_EQ(third.frame->height, 780);
  EXPECT_TRUE(third.centred);
  EXPECT_TRUE(third.visible);  // shown right after the step
  EXPECT_EQ(third.title, "c - PortForward");
}

TEST_F(ManagerTest, ATerminalOpenElsewhereComesForwardElseANewWindowIsAlwaysMade) {
  run(scheduler, manager->newTerminal("t1"));
  run(scheduler, manager->newTerminal("t2"));
  EXPECT_EQ(manager->terminalWindowIds.size(), 2u);
  service.answer = [](const Invocation& call) {
    if (call.method == "active_session") {
      return std::optional<Reply>(Reply::success(Value(*call.arguments.as_string() == "t1" && call.id == 1)));
    }
    return std::optional<Reply>(Reply::success());
  };
  service.calls.clear();
  auto again = run(scheduler, manager->newTerminal("t1"));
  EXPECT_EQ(again.windowId, 1);
  // Newest first.
  ASSERT_EQ(service.calls_of("active_session").size(), 2u);
  EXPECT_EQ(service.calls_of("active_session")[0].id, 2);
  auto fresh = run(scheduler, manager->newTerminal("t3"));
  EXPECT_EQ(fresh.windowId, 3);
  EXPECT_EQ(manager->terminalWindowIds.size(), 3u);
  const auto json = nlohmann::json::parse(service.created.back());
  EXPECT_EQ(json.size(), 6u);
  EXPECT_TRUE(json["password"].is_null());
  EXPECT_TRUE(json["connToken"].is_null());
}

TEST_F(ManagerTest, ClosingAllSavesEveryRemoteWindowButOnlyTheLastTerminal) {
  tabs = false;
  run(scheduler, manager->newRemoteDesktop("r1"));
  run(scheduler, manager->newRemoteDesktop("r2"));
  run(scheduler, manager->newTerminal("t1"));
  run(scheduler, manager->newTerminal("t2"));
  run(scheduler, manager->closeAllSubWindows());
  std::vector<std::pair<WindowType, WindowId>> saved;
  for (const auto& s : saves) saved.emplace_back(s.type, s.id);
  EXPECT_EQ(saved, (std::vector<std::pair<WindowType, WindowId>>{
                       {WindowType::RemoteDesktop, 1}, {WindowType::RemoteDesktop, 2}, {WindowType::Terminal, 4}}));
  for (WindowId id : {1, 2, 3, 4}) EXPECT_TRUE(service.windows[id]->closed) << id;
  EXPECT_TRUE(manager->remoteWindowIds.empty());
  EXPECT_TRUE(manager->terminalWindowIds.empty());
  EXPECT_EQ(manager->shownWindowIds, std::set<WindowId>{});
}

TEST_F(ManagerTest, ClosingAllGoesOnPastAWindowWhosePositionCannotBeSaved) {
  tabs = false;
  run(scheduler, manager->newRemoteDesktop("r1"));
  run(scheduler, manager->newRemoteDesktop("r2"));
  failing_saves = {1};
  run(scheduler, manager->closeAllSubWindows());
  EXPECT_EQ(std::count(logs.begin(), logs.end(), "Failed to save window position of 1, store is read-only"), 1);
  EXPECT_EQ(std::count_if(logs.begin(), logs.end(),
                          [](const std::string& l) { return l.starts_with("Failed to save window position of "); }),
            1);
  for (WindowId id : {1, 2}) EXPECT_TRUE(service.windows[id]->closed) << id;
  EXPECT_EQ(saves.size(), 2u);
  EXPECT_TRUE(manager->remoteWindowIds.empty());
}

TEST_F(ManagerTest, ShownAndHiddenSetsAndTheirObservers) {
  std::vector<std::set<WindowId>> seen;
  manager->activeWindowObservers.push_back([&]() -> runtime::Task<void> {
    seen.push_back(manager->shownWindowIds);
    co_return;
  });
  run(scheduler, manager->registerActiveWindow(0));
  run(scheduler, manager->registerActiveWindow(5));
  run(scheduler, manager->unregisterActiveWindow(0));
  EXPECT_TRUE(manager->hiddenWindowIds.empty());  // the main window is never kept hidden for reuse
  run(scheduler, manager->unregisterActiveWindow(5));
  EXPECT_EQ(manager->hiddenWindowIds, std::set<WindowId>{5});
  EXPECT_EQ(seen, (std::vector<std::set<WindowId>>{{0}, {0, 5}, {5}, {}}));
}

TEST_F(ManagerTest, CallReachesTheShownWindowOfAKindElseTheFirst) {
  manager->remoteWindowIds = {4, 7};
  auto none = run(scheduler, manager->call(WindowType::PortForward, "x", Value()));
  EXPECT_EQ(none.windowId, -1);
  auto first = run(scheduler, manager->call(WindowType::RemoteDesktop, "x", Value()));
  EXPECT_EQ(first.windowId, 4);
  manager->shownWindowIds = {7};
  auto shown = run(scheduler, manager->call(WindowType::RemoteDesktop, "x", Value()));
  EXPECT_EQ(shown.windowId, 7);
  auto main = run(scheduler, manager->call(WindowType::Main, "x", Value()));
  EXPECT_EQ(main.windowId, 0);
}

TEST_F(ManagerTest, MonitorSessionsAndMovedTabsGoToAHiddenOrNewWindow) {
  run(scheduler, manager->openMonitorSession(1, "p", -1, 3, ScreenRect{1600, 0, 2880, 800}, 1));
  ASSERT_EQ(service.created.size(), 1u);
  const auto monitor = nlohmann::json::parse(service.created[0]);
  EXPECT_EQ(monitor["displays"], nlohmann::json::array({0, 1, 2}));
  EXPECT_EQ(monitor["tab_window_id"], 1);
  EXPECT_EQ(monitor["screen_rect"]["l"], 1600.0);
  // A window placed on a screen keeps the place the screen gives it.
  EXPECT_FALSE(service.windows[1]->centred);

  run(scheduler, manager->moveTabToNewWindow(1, "p", "3f8f5e1c-0000-4000-8000-000000000001", WindowType::ViewCamera));
  ASSERT_EQ(service.created.size(), 2u);
  const auto moved = nlohmann::json::parse(service.created[1]);
  EXPECT_EQ(moved["type"], 3);
  EXPECT_EQ(moved["session_id"], "3f8f5e1c-0000-4000-8000-000000000001");
  EXPECT_EQ(manager->cameraWindowIds, (std::vector<WindowId>{2}));
  run(scheduler, manager->moveTabToNewWindow(1, "p", "s", WindowType::Terminal));
  EXPECT_EQ(service.created.size(), 2u);

  // Python's json module reads both launches with their keys in the order of the launch table and their types.
  const std::string expected[] = {
      "[('type', 1), ('id', 'p'), ('tab_window_id', 1), ('display', -1), ('displays', [0, 1, 2]), "
      "('screen_rect', [('l', 1600.0), ('t', 0.0), ('r', 2880.0), ('b', 800.0)])]",
      "[('type', 3), ('id', 'p'), ('tab_window_id', 1), ('session_id', '3f8f5e1c-0000-4000-8000-000000000001')]",
  };
  for (std::size_t i = 0; i < 2; ++i) {
    const auto python = velmora::testing::run_python(
        "import json,sys\n"
        "print(repr(json.loads(sys.stdin.read(), object_pairs_hook=lambda p: p)))\n",
        {}, service.created[i]);
    ASSERT_EQ(python.exit_code, 0) << python.err;
    EXPECT_EQ(python.out, expected[i] + "\n") << service.created[i];
  }
}

TEST_F(ManagerTest, ConnectionStatesOfAWindowThatStopsAnsweringStayAsTheyWere) {
  manager->remoteWindowIds = {1, 2};
  bool second_answers = true;
  service.answer = [&](const Invocation& call) -> std::optional<Reply> {
    if (call.id == 2 && !second_answers) return std::nullopt;
    return Reply::success(Value(call.id == 1 ? R"({"a":"open"})" : R"({"b":"connecting","a":"attention"})"));
  };
  auto states = run(scheduler, manager->velmoraConnectionStates());
  EXPECT_EQ(states, (std::map<std::string, std::string>{{"a", "attention"}, {"b", "connecting"}}));

  second_answers = false;
  auto task = manager->velmoraConnectionStates();
  scheduler.run_pending();
  EXPECT_FALSE(task.is_ready());
  scheduler.advance(std::chrono::milliseconds(1999));
  EXPECT_FALSE(task.is_ready());
  scheduler.advance(std::chrono::milliseconds(1));
  ASSERT_TRUE(task.is_ready());
  EXPECT_EQ(task.result(), (std::map<std::string, std::string>{{"a", "attention"}, {"b", "connecting"}}));

  // A window that is gone loses its entry.
  manager->remoteWindowIds = {1};
  auto only_first = run(scheduler, manager->velmoraConnectionStates());
  EXPECT_EQ(only_first, (std::map<std::string, std::string>{{"a", "open"}}));
}

TEST_F(ManagerTest, TheWakelockMethodIsAnsweredByTheManagerAndTheRestByTheWindow) {
  std::vector<std::string> handled;
  manager->setMethodHandler([&](std::string method, Value, WindowId) -> runtime::Task<Value> {
    handled.push_back(method);
    co_return Value("mine");
  });
  ASSERT_TRUE(service.handler);
  EXPECT_TRUE(run(scheduler, service.handler("allow-display-wakelock", Value(), 3)).is_null());
  EXPECT_EQ(run(scheduler, service.handler("rebuild", Value(), 3)), Value("mine"));
  EXPECT_EQ(wakelock_refreshes, 1);
  EXPECT_EQ(handled, std::vector<std::string>{"rebuild"});
}

TEST_F(ManagerTest, ConnectionStatesMergeInTheOrderTheWindowsFirstAnswered) {
  // Both windows hold peer "a"; window 2 answers first, so window 1's later answer is the one that stands.
  manager->remoteWindowIds = {1, 2};
  service.answer = [](const Invocation&) -> std::optional<Reply> { return std::nullopt; };
  auto task = manager->velmoraConnectionStates();
  scheduler.run_pending();
  ASSERT_EQ(service.pending.size(), 2u);
  service.pending[1].complete(Reply::success(Value(R"({"a":"open","b":"open"})")));
  scheduler.run_pending();
  service.pending[0].complete(Reply::success(Value(R"({"a":"connecting"})")));
  EXPECT_EQ(run(scheduler, std::move(task)), (std::map<std::string, std::string>{{"a", "connecting"}, {"b", "open"}}));
  ASSERT_EQ(manager->connectionStateCache.size(), 2u);
  EXPECT_EQ(manager->connectionStateCache[0].first, 2);

  // A later round keeps that order whoever answers first now.
  service.pending.clear();
  auto again = manager->velmoraConnectionStates();
  scheduler.run_pending();
  ASSERT_EQ(service.pending.size(), 2u);
  service.pending[0].complete(Reply::success(Value(R"({"a":"attention"})")));
  scheduler.run_pending();
  service.pending[1].complete(Reply::success(Value(R"({"a":"open"})")));
  EXPECT_EQ(run(scheduler, std::move(again)), (std::map<std::string, std::string>{{"a", "attention"}}));
}

// Python's json module reads each launch back with its keys in order and its values of the right JSON types.
TEST(SessionLaunchJson, KeysInTheirOrderAndTypesAsPythonReadsThem) {
  struct Case {
    SessionLaunch launch;
    const char* expected;  // Python's repr of the pairs: (key, value) in order
  };
  SessionLaunch plain;
  plain.type = WindowType::RemoteDesktop;
  plain.id = "123 456";
  SessionLaunch full;
  full.type = WindowType::PortForward;
  full.id = "vlr-a\"b";
  full.password = "p\u00e4ss";
  full.forceRelay = true;
  full.switchUuid = "u";
  full.isRDP = true;
  full.isSharedPassword = false;
  full.connToken = "tok";
  const Case cases[] = {
      {plain, "[('type', 1), ('id', '123 456'), ('password', None), ('forceRelay', None)]"},
      {full, "[('type', 4), ('id', 'vlr-a\"b'), ('password', 'p\u00e4ss'), ('forceRelay', True), ('switch_uuid', 'u'), "
             "('isRDP', True), ('isSharedPassword', False), ('connToken', 'tok')]"},
  };
  for (const Case& c : cases) {
    const std::string text = session_launch_json(c.launch);
    const auto result = velmora::testing::run_python(
        "import json,sys\n"
        "pairs = json.loads(sys.stdin.read(), object_pairs_hook=lambda p: p)\n"
        "print(repr(pairs))\n",
        {}, text);
    ASSERT_EQ(result.exit_code, 0) << result.err;
    EXPECT_EQ(result.out, std::string(c.expected) + "\n") << text;
  }
}

}  // namespace
}  // namespace velmora::ui::utils
