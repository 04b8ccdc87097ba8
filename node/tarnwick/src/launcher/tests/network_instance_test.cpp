// The launcher with real instance threads: publication of the services, the kept events and their texts, the
// running information, a stop within the poll period, and an instance whose start-up fails.
#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

#include "tarnwick/config/toml_config_loader.hpp"
#include "tarnwick/launcher/network_instance.hpp"
#include "tarnwick/launcher/running_info.hpp"
#include "velmora/testing/oracle.hpp"
#include "velmora/testing/run_coro.hpp"

namespace tarnwick::launcher {
namespace {

using namespace std::chrono_literals;

std::shared_ptr<config::TomlConfigLoader> load(std::string_view toml) {
  return config::TomlConfigLoader::new_from_str(toml).value();
}

// Polls `done` every 5 ms for at most `limit` (the instance runs on threads of its own).
template <class F>
bool eventually(F done, std::chrono::milliseconds limit = 5000ms) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (done()) return true;
    std::this_thread::sleep_for(5ms);
  }
  return done();
}

struct CapturedCtx {
  std::mutex mutex;
  std::weak_ptr<global_ctx::GlobalCtx> ctx;
};

LaunchOptions capturing(std::shared_ptr<CapturedCtx> captured) {
  LaunchOptions options;
  options.version = "9.9.9-test";
  options.instance.components = [captured](const global_ctx::GlobalCtxPtr& ctx, const instance::PeerManagerPtr&) {
    std::lock_guard lock(captured->mutex);
    captured->ctx = ctx;
    return instance::InstanceComponents{};
  };
  return options;
}

constexpr std::string_view kConfig =
    "instance_name = \"launch\"\nhostname = \"h1\"\nipv4 = \"10.144.144.7/24\"\nstun_servers = []\nlisteners = []\n";

class Launcher : public ::testing::TestWithParam<bool> {};

TEST_P(Launcher, PublishesKeepsTheNewestEventsReportsAndStops) {
  auto captured = std::make_shared<CapturedCtx>();
  std::string toml(kConfig);
  if (GetParam()) toml += "[flags]\nmulti_thread = true\nmulti_thread_count = 1\n";
  NetworkInstance inst(load(toml), ConfigOrigin{}, capturing(captured));
  EXPECT_FALSE(inst.is_running());
  EXPECT_FALSE(inst.get_stop_notifier());
  EXPECT_FALSE(inst.subscribe_event());
  inst.start();
  EXPECT_TRUE(inst.is_running());
  ASSERT_TRUE(eventually([&] { return inst.get_api_service() != nullptr; }));
  auto follower = inst.subscribe_event();
  ASSERT_TRUE(follower);

  std::shared_ptr<global_ctx::GlobalCtx> ctx;
  {
    std::lock_guard lock(captured->mutex);
    ctx = captured->ctx.lock();
  }
  ASSERT_TRUE(ctx);
  // In batches the bus holds whole (a burst beyond its 16 places would make the recorder skip ahead).
  for (std::uint32_t batch = 0; batch < 5; ++batch) {
    for (std::uint32_t i = 1; i <= 5; ++i) ctx->issue_event(global_ctx::event::PeerAdded{batch * 5 + i});
    ASSERT_TRUE(eventually([&] {
      auto events = inst.get_events();
      return !events.empty() && std::holds_alternative<global_ctx::event::PeerAdded>(events.front().event) &&
             std::get<global_ctx::event::PeerAdded>(events.front().event).peer_id == batch * 5 + 5;
    }));
  }
  auto events = inst.get_events();
  ASSERT_EQ(events.size(), kKeptEvents);
  for (std::size_t i = 0; i < events.size(); ++i) {
    EXPECT_EQ(std::get<global_ctx::event::PeerAdded>(events[i].event).peer_id, 25 - i);
  }
  // The follower was subscribed after the listener events: its first item is PeerAdded(1), or it lagged.
  auto first = follower->try_recv();
  ASSERT_TRUE(first || first.error().code == velmora::async::RecvErrc::lagged);

  boost::asio::io_context io;
  auto info = velmora::testing::run_coro(io, inst.get_running_info());
  ASSERT_TRUE(info) << info.error().message();
  EXPECT_TRUE(info->running());
  EXPECT_FALSE(info->has_error_msg());
  EXPECT_EQ(info->my_node_info().hostname(), "h1");
  EXPECT_EQ(info->my_node_info().version(), "9.9.9-test");
  EXPECT_EQ(info->my_node_info().virtual_ipv4().network_length(), 24u);
  EXPECT_FALSE(info->my_node_info().has_vpn_portal_cfg() && !info->my_node_info().vpn_portal_cfg().empty());
  ASSERT_EQ(info->events_size(), 20);
  std::string lines;
  for (const auto& e : info->events()) lines += e + "\n";
  auto py = velmora::testing::run_python(
      "import sys, json, datetime\n"
      "ids = []\n"
      "for line in sys.stdin.read().splitlines():\n"
      "    r = json.loads(line)\n"
      "    assert list(r) == ['time', 'event'], r\n"
      "    datetime.datetime.fromisoformat(r['time'])\n"
      "    ids.append(r['event']['PeerAdded'])\n"
      "assert ids == list(range(25, 5, -1)), ids\n",
      {}, lines);
  EXPECT_EQ(py.exit_code, 0) << py.err;

  auto stopped = inst.get_stop_notifier();
  ASSERT_TRUE(stopped);
  const auto asked = std::chrono::steady_clock::now();
  inst.request_stop();
  ASSERT_TRUE(eventually([&] { return !inst.is_running(); }, 2000ms));
  const auto took = std::chrono::steady_clock::now() - asked;
  EXPECT_LT(took, 400ms) << "stop took " << std::chrono::duration_cast<std::chrono::milliseconds>(took).count() << " ms";
  EXPECT_FALSE(inst.get_latest_error_msg());
  EXPECT_EQ(inst.get_events().size(), kKeptEvents);  // the ring outlives the thread
  // The services stay published but their instance is gone: the report fails with the first call's error instead
  // of describing an instance that no longer exists.
  ASSERT_TRUE(inst.get_api_service());
  auto after = velmora::testing::run_coro(io, inst.get_running_info());
  ASSERT_FALSE(after);
  EXPECT_EQ(after.error().message(), "Execution error: tarnwick::peers::peer_manager::PeerManager not available");
  // The stopped notifier holds its one permit.
  auto waited = velmora::testing::run_coro(io, [](std::shared_ptr<velmora::async::Notifier> n) -> boost::asio::awaitable<bool> {
    co_await n->wait();
    co_return true;
  }(stopped));
  EXPECT_TRUE(waited);
}

INSTANTIATE_TEST_SUITE_P(Schedulers, Launcher, ::testing::Values(false, true),
                         [](const auto& param_info) { return param_info.param ? "MultiThread" : "CurrentThread"; });

// The threads of this process named as connection workers ("tw-conn-1", ...), from /proc/self/task/<tid>/comm.
std::size_t conn_worker_threads() {
  std::size_t n = 0;
  for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
    std::ifstream comm(task.path() / "comm");
    std::string name;
    if (std::getline(comm, name) && name.starts_with("tw-conn-")) ++n;
  }
  return n;
}

// `multi_thread` on runs max(2, `multi_thread_count`) workers beside the instance thread; off runs none, whatever
// the count says. They are there while the instance runs and gone once it has stopped.
TEST(LauncherThreads, TheWorkerCountFollowsTheFlags) {
  struct Case {
    const char* flags;
    std::size_t workers;
  };
  for (const Case c : {Case{"multi_thread = false\nmulti_thread_count = 5\n", 0},
                       Case{"multi_thread = true\nmulti_thread_count = 0\n", 2},
                       Case{"multi_thread = true\nmulti_thread_count = 1\n", 2},
                       Case{"multi_thread = true\nmulti_thread_count = 2\n", 2},
                       Case{"multi_thread = true\nmulti_thread_count = 5\n", 5}}) {
    SCOPED_TRACE(c.flags);
    ASSERT_EQ(conn_worker_threads(), 0u);
    NetworkInstance inst(load(std::string(kConfig) + "[flags]\n" + c.flags), ConfigOrigin{});
    inst.start();
    ASSERT_TRUE(eventually([&] { return inst.get_api_service() != nullptr; }));
    EXPECT_EQ(conn_worker_threads(), c.workers);
    inst.request_stop();
    ASSERT_TRUE(eventually([&] { return !inst.is_running(); }));
    EXPECT_FALSE(inst.get_latest_error_msg());
    ASSERT_TRUE(eventually([&] { return conn_worker_threads() == 0; }));
  }
}

// The instance manager's event log follows an instance through the subscription made at start: taken only once the
// instance has issued its first events (as a starter that was descheduled meanwhile takes it), it still holds every
// event the ring recorded, oldest first; a later call gets a fresh subscription without them.
TEST(LauncherEvents, TheStartSubscriptionHoldsEveryEventFromTheFirst) {
  auto captured = std::make_shared<CapturedCtx>();
  NetworkInstance inst(load(kConfig), ConfigOrigin{}, capturing(captured));
  EXPECT_FALSE(inst.take_start_subscription()) << "nothing before a start";
  inst.start();
  ASSERT_TRUE(eventually([&] { return inst.get_api_service() != nullptr; }));
  std::shared_ptr<global_ctx::GlobalCtx> ctx;
  {
    std::lock_guard lock(captured->mutex);
    ctx = captured->ctx.lock();
  }
  ASSERT_TRUE(ctx);
  ctx->issue_event(global_ctx::event::PeerAdded{7});
  ASSERT_TRUE(eventually([&] {
    auto events = inst.get_events();
    return !events.empty() && global_ctx::debug_string(events.front().event) == "PeerAdded(7)";
  }));

  auto first = inst.take_start_subscription();
  auto later = inst.take_start_subscription();
  ASSERT_TRUE(first && later);
  std::vector<std::string> recorded;
  for (const auto& record : inst.get_events()) recorded.insert(recorded.begin(), global_ctx::debug_string(record.event));
  ASSERT_LT(recorded.size(), kEventRebroadcastCapacity) << "more than the subscription keeps";
  std::vector<std::string> followed;
  for (auto item = first->try_recv(); item; item = first->try_recv()) followed.push_back(global_ctx::debug_string(*item));
  EXPECT_EQ(followed, recorded);
  EXPECT_EQ(later->try_recv().error().code, velmora::async::RecvErrc::empty);
}

TEST(LauncherFailure, AFailedStartUpKeepsItsErrorAndPublishesNothing) {
  NetworkInstance inst(load(std::string(kConfig) + "tcp_whitelist = [\"1-2-3\"]\n"), ConfigOrigin{});
  inst.start();
  ASSERT_TRUE(eventually([&] { return !inst.is_running(); }));
  auto error = inst.get_latest_error_msg();
  ASSERT_TRUE(error);
  EXPECT_TRUE(error->starts_with("Invalid port range format: 1-2-3")) << *error;
  EXPECT_FALSE(inst.get_api_service());
  boost::asio::io_context io;
  auto info = velmora::testing::run_coro(io, inst.get_running_info());
  ASSERT_FALSE(info);
  EXPECT_EQ(info.error().message(), "failed to get api service, instance may not be running");

  NetworkInstance never(load(kConfig), ConfigOrigin{});
  auto none = velmora::testing::run_coro(io, never.get_running_info());
  EXPECT_EQ(none.error().message(), "instance is not running, please start the instance first");
}

// A stop asked while the instance is still coming up (before its routine waits for one), or asked twice, is kept
// and ends the instance once it is up; releasing an instance asked to stop before does not wait for more.
TEST(LauncherStop, AStopAskedBeforeTheRoutineWaitsIsKept) {
  for (const int asks : {1, 2}) {
    SCOPED_TRACE(asks);
    NetworkInstance inst(load("stun_servers = []\nlisteners = [\"tcp://127.0.0.1:0\"]\n"), ConfigOrigin{});
    inst.start();
    for (int i = 0; i < asks; ++i) inst.request_stop();
    ASSERT_TRUE(eventually([&] { return !inst.is_running(); }, 5000ms));
    EXPECT_FALSE(inst.get_latest_error_msg());
  }
}

// A management call holds the instance's peer manager on its own thread while it runs. When the instance stops
// meanwhile and the call lets go only after the instance's routine has ended, the instance thread keeps its
// scheduler until then and releases the peer manager itself: the node goes on, the instance ends and its stop is
// signalled once. (Released after the scheduler was gone, the peer manager closed its tasks on it and the node
// crashed.)
TEST(LauncherStop, APeerManagerHeldElsewhereIsReleasedBeforeTheSchedulerGoes) {
  for (int round = 0; round < 3; ++round) {
    auto held = std::make_shared<std::pair<std::mutex, std::shared_ptr<peers::PeerManager>>>();
    LaunchOptions options;
    options.instance.components = [held](const global_ctx::GlobalCtxPtr&, const instance::PeerManagerPtr& pm) {
      std::lock_guard lock(held->first);
      held->second = pm;
      return instance::InstanceComponents{};
    };
    NetworkInstance inst(load("stun_servers = []\nlisteners = [\"tcp://127.0.0.1:0\"]\n"), ConfigOrigin{}, options);
    inst.start();
    ASSERT_TRUE(eventually([&] { return inst.get_api_service() != nullptr; }));
    auto stopped = inst.get_stop_notifier();
    inst.request_stop();
    std::this_thread::sleep_for(300ms);  // the routine's teardown is over
    std::shared_ptr<peers::PeerManager> last;
    {
      std::lock_guard lock(held->first);
      last = std::move(held->second);
    }
    ASSERT_TRUE(last);
    last.reset();
    ASSERT_TRUE(eventually([&] { return !inst.is_running(); }, 3000ms)) << round;
    EXPECT_FALSE(inst.get_latest_error_msg()) << round;
    boost::asio::io_context io;
    EXPECT_TRUE(velmora::testing::run_coro(io, [](std::shared_ptr<velmora::async::Notifier> n) -> boost::asio::awaitable<bool> {
      co_await n->wait();
      co_return true;
    }(stopped)));
  }
}

TEST(PeerRoutePairs, PublicServersFirstThenByAddressStable) {
  auto route = [](std::uint32_t id, std::uint32_t addr, bool public_server) {
    ::api::instance::Route r;
    r.set_peer_id(id);
    r.mutable_ipv4_addr()->mutable_address()->set_addr(addr);
    if (public_server) r.mutable_feature_flag()->set_is_public_server(true);
    return r;
  };
  ::api::instance::PeerInfo p1, p9;
  p1.set_peer_id(1);
  p9.set_peer_id(9);
  p1.add_conns()->set_conn_id("c1");
  auto pairs = build_peer_route_pairs({route(3, 0x0A000003, false), route(1, 0x0A000001, false),
                                       route(2, 0x0A000002, true), route(4, 0x0A000001, false)},
                                      {p9, p1});
  std::vector<std::uint32_t> order;
  for (const auto& p : pairs) order.push_back(p.route().peer_id());
  EXPECT_EQ(order, (std::vector<std::uint32_t>{2, 1, 4, 3}));
  EXPECT_TRUE(pairs[1].has_peer());
  EXPECT_EQ(pairs[1].peer().conns(0).conn_id(), "c1");
  EXPECT_FALSE(pairs[0].has_peer());
}

}  // namespace
}  // namespace tarnwick::launcher
