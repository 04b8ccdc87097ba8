// The manual connector manager over ring tunnels and a sink of the test's own: the dead-URL set and removals,
// the listing order, one reconnect (events, families, budgets on the manual clock), and the routine's first tick.
#include "tarnwick/connector/manual_connector.hpp"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/udp.hpp>

#include "connector_test_support.hpp"
#include "tarnwick/tunnel/ring.hpp"
#include "tarnwick/tunnel/udp_header.hpp"
#include "velmora/async/clock.hpp"
#include "velmora/async/select.hpp"
#include "velmora/async/task.hpp"
#include "velmora/log/capture.hpp"
#include "velmora/testing/run_coro.hpp"

namespace tarnwick::connector {
namespace {

namespace asio = boost::asio;
using velmora::testing::run_coro;

class FakeSink final : public TunnelSink {
 public:
  asio::awaitable<velmora::Result<std::pair<std::uint32_t, common::Uuid>, CommonError>> add_client_tunnel(
      tunnel::TunnelPtr tunnel, bool is_directly_connected) override {
    directly.push_back(is_directly_connected);
    // As the peer map does: a connection is found again by the URL its tunnel reports.
    if (record_remote && tunnel->info()) {
      if (auto remote = tunnel::remote_addr(*tunnel->info())) live.insert(*remote);
    }
    tunnels.push_back(std::move(tunnel));
    if (hang) co_await velmora::async::real_clock().sleep_for(std::chrono::hours(1));
    co_return std::pair<std::uint32_t, common::Uuid>{7, conn_id};
  }
  bool has_live_connection_from(const std::string& url) override { return live.count(url) != 0; }

  std::set<std::string> live;
  std::vector<tunnel::TunnelPtr> tunnels;
  std::vector<bool> directly;
  bool hang = false;
  bool record_remote = false;
  common::Uuid conn_id = common::Uuid::new_v4();
};

tunnel::Url url(const std::string& text) { return tunnel::Url::parse(text).value(); }

std::vector<std::pair<std::string, int>> listing(ManualConnectorManager& m) {
  std::vector<std::pair<std::string, int>> out;
  for (const auto& c : m.list_connectors()) out.emplace_back(c.url().url(), static_cast<int>(c.status()));
  return out;
}

TEST(ManualConnector, DeadUrlsRemovalsAndListing) {
  velmora::log::ScopedLogCapture capture;
  auto sink = std::make_shared<FakeSink>();
  ManualConnectorManager manager(testing::make_ctx(), sink);
  EXPECT_TRUE(listing(manager).empty());
  manager.add_connector(url("tcp://10.0.0.3:1"));
  manager.add_connector(url("tcp://10.0.0.1:1"));
  manager.add_connector(url("tcp://10.0.0.2:1"));
  sink->live.insert("tcp://10.0.0.2:1");
  EXPECT_EQ(manager.collect_dead_urls(), (std::set<std::string>{"tcp://10.0.0.1:1", "tcp://10.0.0.3:1"}));
  auto unknown = manager.remove_connector(url("tcp://10.9.9.9:1"));
  ASSERT_FALSE(unknown);
  EXPECT_NE(unknown.error().get<CommonError::NotFound>(), nullptr);
  ASSERT_TRUE(manager.remove_connector(url("tcp://10.0.0.3:1")));
  EXPECT_EQ(manager.collect_dead_urls(), (std::set<std::string>{"tcp://10.0.0.1:1"}));
  EXPECT_EQ(capture.count("connector: tcp://10.0.0.3:1, removed"), 1u);
  // Reverse map order: 10.0.0.2 (live), then 10.0.0.1 (dead).
  EXPECT_EQ(listing(manager), (std::vector<std::pair<std::string, int>>{
                                  {"tcp://10.0.0.2:1", ::api::instance::ConnectorConnected},
                                  {"tcp://10.0.0.1:1", ::api::instance::Disconnected}}));
  sink.reset();
  EXPECT_TRUE(manager.collect_dead_urls().empty());
  EXPECT_EQ(capture.count("peer manager is gone, exit"), 1u);
}

TEST(ManualConnector, BudgetsByScheme) {
  const std::vector<std::pair<std::string, int>> cases = {
      {"http://h/", 20}, {"https://h/", 20}, {"txt://h", 20}, {"srv://h", 20}, {"ws://h:1", 20}, {"wss://h/", 20},
      {"tcp://h:1", 2},  {"udp://h", 2},     {"unix:///s", 2}, {"ring://h", 2}, {"quic://h:1", 2}};
  for (const auto& [text, seconds] : cases) EXPECT_EQ(attempt_time_limit(url(text)), seconds) << text;
}

TEST(ManualConnector, ReconnectOverARingAndItsEvents) {
  auto sink = std::make_shared<FakeSink>();
  auto ctx = testing::make_ctx();
  auto events = ctx->subscribe();
  ManualConnectorManager manager(ctx, sink);
  std::string ring = "ring://" + common::to_string(common::Uuid::new_v4());
  auto result = run_coro([](ManualConnectorManager& m, std::string ring_url) -> asio::awaitable<CommonResult<ReconnResult>> {
    tunnel::RingTunnelListener listener(tunnel::Url::parse(ring_url).value());
    EXPECT_TRUE(co_await listener.listen());
    auto r = co_await m.reconnect_url(tunnel::Url::parse(ring_url).value());
    co_return r;
  }(manager, ring));
  ASSERT_TRUE(result) << result.error().message();
  EXPECT_EQ(debug_string(*result),
            "ReconnResult { dead_url: \"" + ring + "\", peer_id: 7, conn_id: " + common::to_string(sink->conn_id) + " }");
  EXPECT_EQ(sink->directly, std::vector<bool>{true});
  auto first = events.try_recv();
  ASSERT_TRUE(first);
  ASSERT_NE(std::get_if<global_ctx::event::Connecting>(&*first), nullptr);

  // Refused on its only family: one ConnectError naming V4, and its error returned.
  auto refused = run_coro(manager.reconnect_url(url("tcp://127.0.0.1:1")));
  ASSERT_FALSE(refused);
  bool saw_error = false;
  while (auto e = events.try_recv()) {
    if (auto* ce = std::get_if<global_ctx::event::ConnectError>(&*e)) {
      EXPECT_EQ(ce->url, "tcp://127.0.0.1:1");
      EXPECT_EQ(ce->ip_version, "V4");
      saw_error = true;
    }
  }
  EXPECT_TRUE(saw_error);
  // A literal of no family at all cannot happen; a name that resolves to nothing gives the fixed error.

  // A unix URL has no host to give a lookup port to: its reconnect ends in a ConnectError, the node goes on.
  auto unix_url = run_coro(manager.reconnect_url(url("unix:///tmp/velmora-no-such-peer.sock")));
  ASSERT_FALSE(unix_url);
  saw_error = false;
  while (auto e = events.try_recv()) {
    if (auto* ce = std::get_if<global_ctx::event::ConnectError>(&*e)) {
      EXPECT_EQ(ce->url, "unix:///tmp/velmora-no-such-peer.sock");
      saw_error = true;
    }
  }
  EXPECT_TRUE(saw_error);
}

TEST(ManualConnector, HandshakeRunsOutOfTheBudgetOnTheManualClock) {
  asio::io_context io;
  velmora::async::ManualClock clock;
  clock.attach(io);
  auto sink = std::make_shared<FakeSink>();
  sink->hang = true;
  auto ctx = testing::make_ctx("default", clock);
  ManualConnectorManager manager(ctx, sink);
  std::string ring = "ring://" + common::to_string(common::Uuid::new_v4());
  std::optional<CommonResult<ReconnResult>> result;
  tunnel::RingTunnelListener listener(url(ring));
  asio::co_spawn(io, [](tunnel::RingTunnelListener& l, ManualConnectorManager& m, std::string u,
                        std::optional<CommonResult<ReconnResult>>& out) -> asio::awaitable<void> {
    EXPECT_TRUE(co_await l.listen());
    out = co_await m.reconnect_url(tunnel::Url::parse(u).value());
  }(listener, manager, ring, result), asio::detached);
  clock.run_until_idle();
  ASSERT_FALSE(result.has_value());
  ASSERT_EQ(sink->tunnels.size(), 1u);
  clock.advance(std::chrono::milliseconds(1999));
  ASSERT_FALSE(result.has_value());
  clock.advance(std::chrono::milliseconds(1));
  ASSERT_TRUE(result.has_value());
  ASSERT_FALSE(*result);
  EXPECT_EQ(result->error().message(), "anyhow error: handshake timeout after 2s");
  clock.detach(io);
}

// One budget for all steps of an attempt: a udp connect answered after 1.5 s (a socket of the test's own sends the
// SACK then) leaves the handshake a timer of 500 ms, and its time-out names that rest.
TEST(ManualConnector, TheHandshakeGetsWhatTheConnectLeftOfTheBudget) {
  asio::io_context io;
  velmora::async::ManualClock clock;
  clock.attach(io);
  asio::ip::udp::socket peer(io, asio::ip::udp::endpoint(asio::ip::address_v4::loopback(), 0));
  const std::string target = "udp://127.0.0.1:" + std::to_string(peer.local_endpoint().port());
  auto sink = std::make_shared<FakeSink>();
  sink->hang = true;
  ManualConnectorManager manager(testing::make_ctx("default", clock), sink);
  std::optional<CommonResult<ReconnResult>> result;
  asio::co_spawn(io, [](ManualConnectorManager& m, std::string u, std::optional<CommonResult<ReconnResult>>& out)
                         -> asio::awaitable<void> { out = co_await m.reconnect_url(tunnel::Url::parse(u).value()); }(
                         manager, target, result),
                 asio::detached);
  clock.run_until_idle();
  ASSERT_GE(peer.available(), tunnel::kUdpSynSize);
  std::array<std::uint8_t, 64> syn{};
  asio::ip::udp::endpoint from;
  ASSERT_EQ(peer.receive_from(asio::buffer(syn), from), tunnel::kUdpSynSize);
  clock.advance(std::chrono::milliseconds(1500));
  ASSERT_TRUE(sink->tunnels.empty());
  const auto header = tunnel::UDPTunnelHeader::read(syn.data());
  const auto sack = tunnel::make_sack(header.conn_id, tunnel::read_nonce(std::span<const std::uint8_t, tunnel::kUdpSynSize>(syn.data(), tunnel::kUdpSynSize)));
  peer.send_to(asio::buffer(sack), from);
  clock.run_until_idle();
  ASSERT_EQ(sink->tunnels.size(), 1u);  // connected at 1.5 s, now held in its handshake
  clock.advance(std::chrono::milliseconds(499));
  ASSERT_FALSE(result.has_value());
  clock.advance(std::chrono::milliseconds(1));
  ASSERT_TRUE(result.has_value());
  ASSERT_FALSE(*result);
  EXPECT_EQ(result->error().message(), "anyhow error: handshake timeout after 500ms");
  clock.detach(io);
}

TEST(ManualConnector, RoutineTriesADeadUrlAtOnceAndListsItAsConnecting) {
  velmora::log::ScopedLogCapture capture;
  auto sink = std::make_shared<FakeSink>();
  sink->hang = true;
  ManualConnectorManager manager(testing::make_ctx(), sink);
  std::string ring = "ring://" + common::to_string(common::Uuid::new_v4());
  manager.add_connector(url(ring));
  manager.add_connector(url("ring://" + common::to_string(common::Uuid::new_v4())));
  auto seen = run_coro([](ManualConnectorManager& m, FakeSink& s, std::string ring_url)
                           -> asio::awaitable<std::vector<std::pair<std::string, int>>> {
    tunnel::RingTunnelListener listener(tunnel::Url::parse(ring_url).value());
    EXPECT_TRUE(co_await listener.listen());
    auto wait = [](FakeSink& target) -> asio::awaitable<void> {
      while (target.tunnels.empty()) co_await velmora::async::real_clock().sleep_for(std::chrono::milliseconds(5));
    };
    auto which = co_await velmora::async::select(m.run(), wait(s));
    EXPECT_EQ(which.index(), 1u);
    co_return listing(m);
  }(manager, *sink, ring), {.limit = std::chrono::seconds(10), .after_done = velmora::testing::AfterDone::Stop});
  // The ring with a listener is held in its handshake; the other one fails and waits for the next tick.
  ASSERT_FALSE(seen.empty());
  EXPECT_EQ(seen.front(), (std::pair<std::string, int>{ring, ::api::instance::Connecting}));
  EXPECT_EQ(capture.count("conn_mgr_routine started"), 1u);
  EXPECT_GE(capture.count("reconn_interval tick, done"), 1u);
}


// A configured host is kept as written ("LocalHost"), while the connector dials, and its tunnel reports, the
// host's ASCII form ("localhost"). The connection it made must count as the configured URL's own.
TEST(ManualConnector, AUrlWithAnUpperCaseHostIsAliveUnderTheFormItsTunnelReports) {
  asio::io_context io;
  asio::ip::tcp::acceptor acceptor(io, asio::ip::tcp::endpoint(asio::ip::address_v4::loopback(), 0));
  const std::string configured = "tcp://LocalHost:" + std::to_string(acceptor.local_endpoint().port());
  asio::ip::tcp::socket accepted(io);
  acceptor.async_accept(accepted, [](boost::system::error_code) {});
  auto sink = std::make_shared<FakeSink>();
  sink->record_remote = true;
  ManualConnectorManager manager(testing::make_ctx(), sink);
  manager.add_connector(url(configured));
  ASSERT_EQ(manager.collect_dead_urls(), std::set<std::string>{configured});
  auto reconnected = run_coro(io, manager.reconnect_url(url(configured)));
  ASSERT_TRUE(reconnected) << reconnected.error().message();
  EXPECT_EQ(reconnected->dead_url, configured);
  ASSERT_EQ(sink->live.size(), 1u);
  EXPECT_NE(*sink->live.begin(), configured);  // the tunnel names the host in lower case
  EXPECT_TRUE(manager.collect_dead_urls().empty());
  EXPECT_EQ(listing(manager), (std::vector<std::pair<std::string, int>>{{configured, ::api::instance::ConnectorConnected}}));
  // Once that connection is gone the URL is dead again.
  sink->live.clear();
  EXPECT_EQ(manager.collect_dead_urls(), std::set<std::string>{configured});
}

// What reaches the event bus when an attempt cannot start as usual: a host that has no ASCII form fails before
// any lookup with one ConnectError for "Both"; a ring URL is never looked up and is tried once with "Both".
TEST(ManualConnector, EventsOfUrlsThatAreNotLookedUp) {
  velmora::log::ScopedLogCapture capture;
  const std::string ring = "ring://00000000-0000-4000-8000-0000000000ff";  // nobody listens
  const std::vector<std::pair<std::string, std::vector<std::string>>> cases = {
      {"tcp://%FF.test:1", {"ConnectError tcp://%FF.test:1 Both"}},
      {ring, {"Connecting " + ring, "ConnectError " + ring + " Both"}},
  };
  for (const auto& [text, expected] : cases) {
    SCOPED_TRACE(text);
    capture.clear();
    auto sink = std::make_shared<FakeSink>();
    auto ctx = testing::make_ctx();
    auto events = ctx->subscribe();
    ManualConnectorManager manager(ctx, sink);
    ASSERT_FALSE(run_coro(manager.reconnect_url(url(text))));
    std::vector<std::string> seen;
    while (auto e = events.try_recv()) {
      if (auto* connecting = std::get_if<global_ctx::event::Connecting>(&*e)) seen.push_back("Connecting " + connecting->url.as_str());
      if (auto* error = std::get_if<global_ctx::event::ConnectError>(&*e)) {
        seen.push_back("ConnectError " + error->url + " " + error->ip_version);
      }
    }
    EXPECT_EQ(seen, expected);
    EXPECT_EQ(capture.count("get ip from url done"), 0u);
    EXPECT_TRUE(sink->tunnels.empty());
  }
}

// The routine on the manual clock (ticks every second, the first at once; a ring attempt's budget is 2 s):
// held attempts are not started again while they run, attempts of one tick run side by side, a failed URL is tried
// at every tick, a removal asked for during an attempt waits for its end, and the listing shows each state.
TEST(ManualConnector, RoutineTicksAttemptsRemovalsAndListingOnTheManualClock) {
  velmora::log::ScopedLogCapture capture;
  asio::io_context io;
  velmora::async::ManualClock clock;
  clock.attach(io);
  auto sink = std::make_shared<FakeSink>();
  sink->hang = true;  // every handshake is held until the attempt's budget ends it
  auto manager = std::make_shared<ManualConnectorManager>(testing::make_ctx("default", clock), sink);
  const std::string a = "ring://00000000-0000-4000-8000-00000000000a";  // listening: held in its handshake
  const std::string b = "ring://00000000-0000-4000-8000-00000000000b";  // listening: held in its handshake
  const std::string c = "ring://00000000-0000-4000-8000-00000000000c";  // nobody listens: fails at once
  tunnel::RingTunnelListener listener_a(url(a));
  tunnel::RingTunnelListener listener_b(url(b));
  asio::co_spawn(io, [](tunnel::RingTunnelListener& la, tunnel::RingTunnelListener& lb) -> asio::awaitable<void> {
    EXPECT_TRUE(co_await la.listen());
    EXPECT_TRUE(co_await lb.listen());
  }(listener_a, listener_b), asio::detached);
  clock.run_until_idle();
  for (const auto& u : {a, b, c}) manager->add_connector(url(u));
  auto routine = velmora::async::spawn(io, manager->run(), "conn_mgr_routine");
  clock.run_until_idle();

  struct Expect {
    int at_ms;               // manual time of the check
    std::size_t ticks;       // "reconn_interval tick, done" lines so far
    std::size_t held;        // handshakes the sink has been given (attempts of a and b that connected)
    std::size_t c_attempts;  // "reconnect: <c>" lines so far
    std::size_t results;     // results the routine has logged
  };
  const std::vector<Expect> steps = {
      // At once: a and b side by side, c failed and logged.
      {0, 1, 2, 1, 1},
      // A second tick: a and b still run (no second attempt), c is tried again.
      {1500, 2, 2, 2, 2},
      // At 2 s both budgets ran out (two more results); b is tried again by 3 s, a was removed meanwhile.
      {3500, 4, 3, 4, 6},
  };
  auto now_ms = 0;
  bool removal_asked = false;
  for (const auto& step : steps) {
    SCOPED_TRACE(step.at_ms);
    clock.advance(std::chrono::milliseconds(step.at_ms - now_ms));
    now_ms = step.at_ms;
    EXPECT_EQ(capture.count("reconn_interval tick, done"), step.ticks);
    EXPECT_EQ(sink->tunnels.size(), step.held);
    EXPECT_EQ(capture.count("reconnect: " + c), step.c_attempts);
    EXPECT_EQ(capture.count_prefix("reconn_tasks done, reconn result: Some(Err("), step.results);
    if (!removal_asked) {
      // Both held URLs connecting (descending text), then the failed one.
      EXPECT_EQ(listing(*manager), (std::vector<std::pair<std::string, int>>{{b, ::api::instance::Connecting},
                                                                            {a, ::api::instance::Connecting},
                                                                            {c, ::api::instance::Disconnected}}));
      ASSERT_TRUE(manager->remove_connector(url(a)));
      (void)manager->collect_dead_urls();
      EXPECT_EQ(capture.count("connector: " + a + ", reconnecting, remove later."), 1u);
      EXPECT_EQ(capture.count("connector: " + a + ", removed"), 0u);
      removal_asked = true;
    }
  }
  EXPECT_EQ(capture.count("connector: " + a + ", removed"), 1u);
  auto last = listing(*manager);
  ASSERT_EQ(last.size(), 2u);
  EXPECT_EQ(last.front(), (std::pair<std::string, int>{b, ::api::instance::Connecting}));

  // With the peer manager gone nothing is dead: whatever is not reconnecting lists as connected.
  routine.cancel();
  clock.advance(std::chrono::seconds(3));
  sink.reset();
  for (const auto& [u, status] : listing(*manager)) EXPECT_NE(status, ::api::instance::Disconnected) << u;
  EXPECT_GE(capture.count("peer manager is gone, exit"), 1u);
  clock.detach(io);
}

// With nothing configured every tick still asks for the dead URLs and logs its line: at once, then each second.
TEST(ManualConnector, RoutineWithoutUrlsTicksEverySecond) {
  velmora::log::ScopedLogCapture capture;
  asio::io_context io;
  velmora::async::ManualClock clock;
  clock.attach(io);
  auto sink = std::make_shared<FakeSink>();
  auto manager = std::make_shared<ManualConnectorManager>(testing::make_ctx("default", clock), sink);
  auto routine = velmora::async::spawn(io, manager->run(), "conn_mgr_routine");
  clock.run_until_idle();
  const std::vector<std::pair<int, std::size_t>> ticks_at = {{0, 1}, {999, 1}, {1000, 2}, {2500, 3}};
  int now_ms = 0;
  for (const auto& [at_ms, ticks] : ticks_at) {
    clock.advance(std::chrono::milliseconds(at_ms - now_ms));
    now_ms = at_ms;
    EXPECT_EQ(capture.count("reconn_interval tick, done"), ticks) << at_ms;
  }
  EXPECT_EQ(capture.count("conn_mgr_routine started"), 1u);
  routine.cancel();
  clock.run_until_idle();
  clock.detach(io);
}

}  // namespace
}  // namespace tarnwick::connector

#include "tarnwick/connector/connector_manage_rpc.hpp"

namespace tarnwick::connector {
namespace {

TEST(ConnectorManageRpc, ListsTheManagersConnectorsUntilItIsGone) {
  auto sink = std::make_shared<FakeSink>();
  auto manager = std::make_shared<ManualConnectorManager>(testing::make_ctx(), sink);
  manager->add_connector(url("tcp://10.0.0.1:1"));
  ConnectorManageRpcHandler handler(manager);
  auto reply = run_coro(handler.list_connector({}, {}));
  ASSERT_TRUE(reply);
  ASSERT_EQ(reply->connectors_size(), 1);
  EXPECT_EQ(reply->connectors(0).url().url(), "tcp://10.0.0.1:1");
  EXPECT_EQ(reply->connectors(0).status(), ::api::instance::Disconnected);
  manager.reset();
  auto gone = run_coro(handler.list_connector({}, {}));
  ASSERT_FALSE(gone);
  EXPECT_EQ(gone.error().message(),
            "Execution error: tarnwick::connector::manual::ManualConnectorManager not available");
}

}  // namespace
}  // namespace tarnwick::connector
