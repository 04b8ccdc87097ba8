// The candidate watch beside the punch task managers, on the manual clock: a new key wakes the manager once, the
// selection runs again only after its inputs changed, and a UDP puncher whose peer shows up after start gets its
// task within the watch's interval instead of at the next 5 s pass (with the pass's log line and no other) once
// both NAT classes are known; a class still unknown waits for the pass, as before.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <boost/asio/io_context.hpp>

#include "quiet_punch_link.hpp"
#include "tarnwick/config/toml_config_loader.hpp"
#include "tarnwick/rpc/service_registry.hpp"
#include "tarnwick/stun_client/stun_info_collector_trait.hpp"
#include "tarnwick/udp_hole_punch/candidate_watch.hpp"
#include "tarnwick/udp_hole_punch/hole_punch_connector.hpp"
#include "velmora/async/clock.hpp"
#include "velmora/log/capture.hpp"

namespace tarnwick::udp_hole_punch {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

TEST(CandidateWatch, ListedKeysAnnounceEachUnlistedKeyOnce) {
  ListedKeys<int> keys;
  struct Step {
    std::optional<std::vector<int>> listed;  // a pass listed these first
    std::vector<int> candidates;
    bool fresh;
  };
  const std::vector<Step> steps = {
      {std::vector<int>{}, {}, false},
      {std::nullopt, {7}, true},         // a new peer
      {std::nullopt, {7}, false},        // announced already: one wake per appearance
      {std::nullopt, {7, 9}, true},      // another one
      {std::vector<int>{7, 9}, {7, 9}, false},
      {std::nullopt, {9}, false},        // a key leaving wakes nobody: the pass reaps on its period
      {std::vector<int>{9}, {7, 9}, true},  // gone and back
  };
  for (std::size_t i = 0; i < steps.size(); ++i) {
    SCOPED_TRACE(i);
    if (steps[i].listed) keys.set_listed(*steps[i].listed);
    EXPECT_EQ(keys.announce_new(steps[i].candidates), steps[i].fresh);
  }
}

TEST(CandidateWatch, LooksAfterEachChangeOfItsInputsAndWakesWhenTheLookFoundAKey) {
  asio::io_context io;
  velmora::async::ManualClock clock;
  clock.attach(io);
  std::optional<std::uint64_t> stamp = 1;
  int looks = 0;
  int wakes = 0;
  bool finds = false;
  CandidateWatchHooks hooks;
  hooks.inputs_stamp = [&]() -> asio::awaitable<std::optional<std::uint64_t>> { co_return stamp; };
  hooks.look = [&]() -> asio::awaitable<bool> {
    ++looks;
    co_return finds;
  };
  hooks.wake = [&] { ++wakes; };
  {
    auto watch = velmora::async::spawn(io.get_executor(), run_candidate_watch(clock, hooks), "watch");
    clock.run_until_idle();
    EXPECT_EQ(looks, 0) << "the first look comes one interval after the start";
    clock.advance(kCandidateLookInterval);
    EXPECT_EQ(looks, 1);
    clock.advance(kCandidateLookInterval * 4);
    EXPECT_EQ(looks, 1) << "nothing changed";
    stamp = 2;
    finds = true;
    clock.advance(kCandidateLookInterval);
    EXPECT_EQ(looks, 2);
    EXPECT_EQ(wakes, 1);
    stamp = std::nullopt;  // inputs that cannot be told apart are looked at every time
    finds = false;
    clock.advance(kCandidateLookInterval * 3);
    EXPECT_EQ(looks, 5);
    EXPECT_EQ(wakes, 1);
  }
  clock.run_until_idle();
  clock.detach(io);
}

TEST(CandidateWatch, WithAChangeNotifierItAsksOnlyAfterAChangeOrOnceAQuietPeriod) {
  asio::io_context io;
  velmora::async::ManualClock clock;
  clock.attach(io);
  std::uint64_t stamp = 1;
  int stamps_read = 0;
  int looks = 0;
  // The route that notifies; the watch must not need it to outlive the wait.
  auto route_changes = std::make_shared<velmora::async::Notifier>();
  CandidateWatchHooks hooks;
  bool change_while_read = false;
  hooks.inputs_stamp = [&]() -> asio::awaitable<std::optional<std::uint64_t>> {
    ++stamps_read;
    const std::uint64_t read = stamp;
    if (std::exchange(change_while_read, false)) {
      ++stamp;
      route_changes->notify_all();
    }
    co_return read;
  };
  hooks.look = [&]() -> asio::awaitable<bool> {
    ++looks;
    co_return false;
  };
  hooks.wake = [] {};
  hooks.inputs_changes = [&] { return route_changes; };
  {
    auto watch = velmora::async::spawn(io.get_executor(), run_candidate_watch(clock, hooks), "watch");
    clock.advance(kCandidateLookInterval);
    EXPECT_EQ(looks, 1);
    EXPECT_EQ(stamps_read, 1);
    clock.advance(kCandidateQuietLook - kCandidateLookInterval / 2);
    EXPECT_EQ(stamps_read, 1) << "unchanged records are not asked about within the quiet period";
    clock.advance(kCandidateLookInterval);
    EXPECT_EQ(stamps_read, 2) << "the inputs that notify nobody are asked about once a quiet period";
    EXPECT_EQ(looks, 1);

    stamp = 2;
    route_changes->notify_all();
    clock.advance(kCandidateLookInterval / 2);
    EXPECT_EQ(looks, 1) << "a change is looked at one interval later, with the rest of its burst";
    route_changes->notify_all();
    clock.advance(kCandidateLookInterval / 2);
    EXPECT_EQ(looks, 2);
    EXPECT_EQ(stamps_read, 3);

    // A change that lands while the watch reads the stamp (it still reads the old one) is looked at after one
    // interval, not a quiet period later.
    change_while_read = true;
    route_changes->notify_all();
    clock.advance(kCandidateLookInterval);
    EXPECT_EQ(stamps_read, 4);
    EXPECT_EQ(looks, 2);
    clock.advance(kCandidateLookInterval);
    EXPECT_EQ(stamps_read, 5);
    EXPECT_EQ(looks, 3);

    // The notifier's owner lets it go while the watch waits on it; the watch, cancelled later, still gives its
    // wait up to a live notifier.
    route_changes.reset();
    clock.advance(kCandidateLookInterval);
  }
  clock.run_until_idle();
  clock.detach(io);
}

// Routes set by the test, a stamp that moves with them (and notifies), no connections and no peer RPC (every attempt fails at
// once and the task retries on its back-off).
class RouteLink final : public testing::QuietPunchLink {
 public:
  using QuietPunchLink::QuietPunchLink;
  void set_routes(std::vector<::api::instance::Route> routes) {
    routes_ = std::move(routes);
    ++stamp_;
    changes_->notify_all();
  }
  asio::awaitable<std::vector<::api::instance::Route>> list_routes() override {
    ++listings;
    co_return routes_;
  }
  asio::awaitable<std::optional<std::uint64_t>> routes_stamp() override { co_return stamp_; }
  std::shared_ptr<velmora::async::Notifier> routes_changes() override { return changes_; }

  int listings = 0;

 private:
  std::vector<::api::instance::Route> routes_;
  std::uint64_t stamp_ = 0;
  std::shared_ptr<velmora::async::Notifier> changes_ = std::make_shared<velmora::async::Notifier>();
};

// This node's UDP NAT type as the test sets it.
class ClassCollector final : public stun_client::StunInfoCollectorTrait {
 public:
  ::common::StunInfo get_stun_info() const override {
    ::common::StunInfo info;
    info.set_udp_nat_type(udp_nat_type);
    return info;
  }
  void set_stun_servers(std::vector<std::string>) override {}
  void set_stun_servers_v6(std::vector<std::string>) override {}
  std::vector<std::string> stun_servers() const override { return {}; }
  std::vector<std::string> stun_servers_v6() const override { return {}; }

  ::common::NatType udp_nat_type = ::common::Unknown;
};

::api::instance::Route route_of(std::uint32_t peer_id, ::common::NatType udp_nat_type) {
  ::api::instance::Route route;
  route.set_peer_id(peer_id);
  route.mutable_stun_info()->set_udp_nat_type(udp_nat_type);
  return route;
}

TEST(CandidateWatch, APeerThatAppearsAfterTheStartGetsItsTaskWithinTheWatchInterval) {
  struct Case {
    const char* name;
    ::common::NatType own;
    ::common::NatType peer;
    bool at_once;  // the task starts within the watch's interval (else at the next pass)
  };
  const std::vector<Case> cases = {
      {"both classes known", ::common::PortRestricted, ::common::PortRestricted, true},
      {"the peer's class unknown", ::common::PortRestricted, ::common::Unknown, false},
      {"the own class unknown", ::common::Unknown, ::common::PortRestricted, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    asio::io_context io;
    velmora::async::ManualClock clock;
    clock.attach(io);
    velmora::log::ScopedLogCapture logs;
    {
      auto loaded = config::TomlConfigLoader::new_from_str("ipv4 = \"10.144.0.5/24\"\ndhcp = false\n");
      auto ctx =
          global_ctx::GlobalCtx::create(std::shared_ptr<config::TomlConfigLoader>(std::move(loaded).value()), clock);
      auto collector = std::make_shared<ClassCollector>();
      collector->udp_nat_type = c.own;
      ctx->replace_stun_info_collector(collector);
      auto link = std::make_shared<RouteLink>(ctx);
      rpc::ServiceRegistry registry;
      {
        UdpHolePunchConnector connector(link, io.get_executor());
        connector.run(registry, "net", io.get_executor());
        clock.run_until_idle();
        EXPECT_EQ(logs.count("found peer to do hole punching"), 0u);

        clock.advance(1200ms);
        const int listed_before = link->listings;
        clock.advance(2s);
        EXPECT_EQ(link->listings, listed_before) << "an unchanged route table is not read again";

        link->set_routes({route_of(42, c.peer)});  // at 3.2 s; the next pass is at 5 s
        clock.advance(kCandidateLookInterval);
        // The watch's look is quiet; the pass it woke logs the peer once.
        EXPECT_EQ(logs.count("found peer to do hole punching"), c.at_once ? 1u : 0u);
        EXPECT_EQ(logs.count("cone_to_cone"), c.at_once ? 1u : 0u);
        // Its first attempt runs at once (and fails here: no peer RPC); the next waits the first delay.
        EXPECT_EQ(logs.count("start hole punching"), c.at_once ? 1u : 0u);

        // Later looks of the same table wake nobody; the period lists the peer as before, one task per key.
        clock.advance(kCandidateLookInterval * 2);
        EXPECT_EQ(logs.count("found peer to do hole punching"), c.at_once ? 1u : 0u);
        clock.advance(peers::kPeerTaskPeriod);
        EXPECT_EQ(logs.count("found peer to do hole punching"), c.at_once ? 2u : 1u);
        EXPECT_EQ(logs.count("cone_to_cone"), 1u);
      }
      clock.run_until_idle();
      ctx->stop_collector_tasks();
    }
    clock.run_until_idle();
    clock.detach(io);
  }
}

}  // namespace
}  // namespace tarnwick::udp_hole_punch
