// The instance manager over real instance threads: runs, duplicates, errors kept, wait with and without a guard,
// running information and deletion.
#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>

#include "tarnwick/config/toml_config_loader.hpp"
#include "tarnwick/instance_manager/instance_manager.hpp"
#include "velmora/async/clock.hpp"
#include "velmora/async/select.hpp"
#include "velmora/log/capture.hpp"
#include "velmora/testing/run_coro.hpp"

namespace tarnwick::instance_manager {
namespace {

using namespace std::chrono_literals;
using velmora::testing::run_coro;

std::shared_ptr<config::TomlConfigLoader> load(std::string_view extra = "") {
  return config::TomlConfigLoader::new_from_str("stun_servers = []\nlisteners = []\n" + std::string(extra)).value();
}

// Waits on the manager, at most `limit` of real time: true when wait() completed.
bool waits_out(boost::asio::io_context& io, NetworkInstanceManager& manager, std::chrono::milliseconds limit) {
  auto r = run_coro(io, velmora::async::timeout(velmora::async::real_clock(), limit, manager.wait()),
                    {.after_done = velmora::testing::AfterDone::Stop});
  return r.has_value();
}

TEST(InstanceManager, RunsInstancesRefusesDuplicatesAndReportsThem) {
  boost::asio::io_context io;
  auto manager = NetworkInstanceManager::create();
  EXPECT_TRUE(waits_out(io, *manager, 50ms));  // nothing runs, no guard

  auto cfg = load();
  auto id = manager->run_network_instance(cfg, ConfigOrigin{}, io.get_executor());
  ASSERT_TRUE(id) << id.error().message();
  auto again = manager->run_network_instance(cfg, ConfigOrigin{}, io.get_executor());
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().message(), "instance " + common::to_string(*id) + " already exists");
  EXPECT_EQ(manager->list_instance_ids(), std::vector<common::Uuid>{*id});
  EXPECT_FALSE(waits_out(io, *manager, 100ms));  // it runs

  // Running information once the instance has published its services.
  std::map<common::Uuid, RunningInfo> infos;
  for (int i = 0; i < 200 && infos.empty(); ++i) {
    infos = run_coro(io, manager->collect_running_infos(), {.after_done = velmora::testing::AfterDone::Stop});
    if (infos.empty()) std::this_thread::sleep_for(10ms);
  }
  ASSERT_EQ(infos.size(), 1u);
  EXPECT_TRUE(infos.begin()->second.running());

  EXPECT_EQ(manager->delete_instances_by_id({common::Uuid{}, *id}), std::vector<common::Uuid>{});
  EXPECT_TRUE(waits_out(io, *manager, 1000ms));
}

TEST(InstanceManager, AFailingInstanceIsLoggedKeptAndEndsTheWait) {
  boost::asio::io_context io;
  velmora::log::ScopedLogCapture capture;
  auto manager = NetworkInstanceManager::create();
  auto guard = manager->keep_alive();
  auto id = manager->run_network_instance(load("tcp_whitelist = [\"x\"]\n"), ConfigOrigin{}, io.get_executor());
  ASSERT_TRUE(id);
  EXPECT_FALSE(waits_out(io, *manager, 300ms));  // the guard holds the wait even after the instance failed
  const std::string stopped = "instance " + common::to_string(*id) + " stopped";
  ASSERT_EQ(capture.count(velmora::log::Level::Error, stopped), 1u);
  for (const auto& r : capture.records()) {
    if (r.message == stopped) {
      EXPECT_EQ(r.target, "CORE");
      EXPECT_TRUE(r.field("error").starts_with("Invalid port number: x")) << r.field("error");
    }
  }
  ASSERT_TRUE(manager->instance_error_message(*id));
  guard.reset();
  EXPECT_TRUE(waits_out(io, *manager, 1000ms));

  auto infos = run_coro(io, manager->collect_running_infos(), {.after_done = velmora::testing::AfterDone::Stop});
  ASSERT_EQ(infos.size(), 1u);
  EXPECT_FALSE(infos[*id].running());
  EXPECT_TRUE(infos[*id].error_msg().starts_with("Invalid port number: x"));
  EXPECT_FALSE(infos[*id].has_my_node_info());

  manager->delete_instances_by_id({*id});
  EXPECT_FALSE(manager->instance_error_message(*id));
}

// Two instances that fail at start-up beside a healthy one: the wait goes on while the healthy one runs and ends once
// it is deleted; each failed one has one "stopped" record and one kept text, the deleted one neither, and the
// collected information holds the two failed ones only.
TEST(InstanceManager, AWaitEndsWhenEveryInstanceStoppedAndOnlyFailuresAreKept) {
  boost::asio::io_context io;
  velmora::log::ScopedLogCapture capture;
  auto manager = NetworkInstanceManager::create();
  auto healthy = manager->run_network_instance(load(), ConfigOrigin{}, io.get_executor()).value();
  auto a = manager->run_network_instance(load("tcp_whitelist = [\"x\"]\n"), ConfigOrigin{}, io.get_executor()).value();
  auto b = manager->run_network_instance(load("udp_whitelist = [\"1-2-3\"]\n"), ConfigOrigin{}, io.get_executor()).value();
  EXPECT_FALSE(waits_out(io, *manager, 300ms));  // the healthy one runs
  manager->delete_instances_by_id({healthy});
  EXPECT_TRUE(waits_out(io, *manager, 5000ms));
  struct Case {
    common::Uuid id;
    std::optional<std::string> kept;  // the start of the kept text, none when nothing is kept
  };
  for (const Case& c : std::vector<Case>{{a, "Invalid port number: x"}, {b, "Invalid port range format: 1-2-3"},
                                          {healthy, std::nullopt}}) {
    const std::string stopped = "instance " + common::to_string(c.id) + " stopped";
    EXPECT_EQ(capture.count(velmora::log::Level::Error, stopped), c.kept ? 1u : 0u) << stopped;
    auto text = manager->instance_error_message(c.id);
    ASSERT_EQ(text.has_value(), c.kept.has_value()) << stopped;
    if (c.kept) {
      EXPECT_TRUE(text->starts_with(*c.kept)) << *text;
    }
  }
  std::size_t core_errors = 0;
  for (const auto& r : capture.records()) core_errors += r.level == velmora::log::Level::Error && r.target == "CORE";
  EXPECT_EQ(core_errors, 2u);
  auto infos = run_coro(io, manager->collect_running_infos(), {.after_done = velmora::testing::AfterDone::Stop});
  EXPECT_EQ(infos.size(), 2u);
  EXPECT_FALSE(infos.contains(healthy));
  manager->delete_instances_by_id({a, b});
  EXPECT_FALSE(manager->instance_error_message(a));
  EXPECT_FALSE(manager->instance_error_message(b));
}

TEST(InstanceManager, DeletingFromATaskReleasesOnTheBlockingPool) {
  boost::asio::io_context io;
  auto manager = NetworkInstanceManager::create();
  auto a = manager->run_network_instance(load(), ConfigOrigin{}, io.get_executor()).value();
  auto b = manager->run_network_instance(load(), ConfigOrigin{}, io.get_executor()).value();
  auto left = run_coro(io, manager->delete_instances_by_id_async({a}), {.after_done = velmora::testing::AfterDone::Stop});
  EXPECT_EQ(left, std::vector<common::Uuid>{b});
  manager->delete_instances_by_id({b});
  EXPECT_TRUE(waits_out(io, *manager, 1000ms));
}

}  // namespace
}  // namespace tarnwick::instance_manager
