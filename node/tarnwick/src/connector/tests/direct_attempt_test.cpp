// One direct attempt over ring tunnels on the manual clock: success at once, the wrong peer closed and refused,
// four failed rounds then the blacklist, a handshake over its 3 s limit, the waits between rounds, and the expiry
// of both blacklists.
#include "tarnwick/connector/direct_attempt.hpp"
#include "tarnwick/connector/direct_connector.hpp"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include "connector_test_support.hpp"
#include "tarnwick/tunnel/ring.hpp"

namespace tarnwick::connector {
namespace {

namespace asio = boost::asio;

class FakeLink final : public DirectPeerLink {
 public:
  asio::awaitable<velmora::Result<std::pair<std::uint32_t, common::Uuid>, CommonError>> add_client_tunnel(
      tunnel::TunnelPtr tunnel, bool) override {
    auto r = co_await add_client_tunnel_with_hint(std::move(tunnel), std::nullopt);
    co_return r;
  }
  bool has_live_connection_from(const std::string&) override { return false; }
  bool has_directly_connected_conn(std::uint32_t peer_id) override { return direct.count(peer_id) != 0; }
  asio::awaitable<velmora::Result<std::pair<std::uint32_t, common::Uuid>, CommonError>> add_client_tunnel_with_hint(
      tunnel::TunnelPtr tunnel, std::optional<std::uint32_t>) override {
    tunnels.push_back(std::move(tunnel));
    if (hang) co_await clock->sleep_for(std::chrono::hours(1));
    co_return std::pair<std::uint32_t, common::Uuid>{answering_peer, common::Uuid::new_v4()};
  }
  asio::awaitable<CommonResult<void>> close_peer_conn(std::uint32_t peer_id, common::Uuid) override {
    closed.push_back(peer_id);
    co_return CommonResult<void>{};
  }

  velmora::async::Clock* clock = nullptr;
  std::set<std::uint32_t> direct;
  std::vector<tunnel::TunnelPtr> tunnels;
  std::vector<std::uint32_t> closed;
  std::uint32_t answering_peer = 9;
  bool hang = false;
};

struct Rig {
  asio::io_context io;
  velmora::async::ManualClock clock;
  std::shared_ptr<FakeLink> link = std::make_shared<FakeLink>();
  DirectAttemptContext ctx;
  std::string ring = "ring://" + common::to_string(common::Uuid::new_v4());
  std::unique_ptr<tunnel::RingTunnelListener> listener;

  Rig() {
    clock.attach(io);
    link->clock = &clock;
    ctx = DirectAttemptContext{testing::make_ctx("default", clock), link, std::make_shared<ListenerBlacklist>(clock), nullptr};
  }
  ~Rig() { clock.detach(io); }

  void listen() {
    listener = std::make_unique<tunnel::RingTunnelListener>(tunnel::Url::parse(ring).value());
    asio::co_spawn(io, [](tunnel::RingTunnelListener& l) -> asio::awaitable<void> { EXPECT_TRUE(co_await l.listen()); }(*listener),
                   asio::detached);
    clock.run_until_idle();
  }

  std::optional<CommonResult<void>> start(std::uint32_t peer, std::string addr) {
    result.reset();
    asio::co_spawn(io, [](Rig& rig, std::uint32_t p, std::string a) -> asio::awaitable<void> {
      rig.result = co_await try_connect_to_ip(rig.ctx, p, std::move(a));
    }(*this, peer, std::move(addr)), asio::detached);
    clock.run_until_idle();
    return result;
  }
  std::optional<CommonResult<void>> result;
};

TEST(DirectAttempt, TheExpectedPeerAnswers) {
  Rig rig;
  rig.listen();
  auto r = rig.start(9, rig.ring);
  ASSERT_TRUE(r.has_value());
  EXPECT_TRUE(*r);
  EXPECT_EQ(rig.link->tunnels.size(), 1u);
  // Already direct: nothing is tried.
  rig.link->direct.insert(9);
  ASSERT_TRUE(rig.start(9, rig.ring).value());
  EXPECT_EQ(rig.link->tunnels.size(), 1u);
}

TEST(DirectAttempt, AnotherPeerIsClosedFourRoundsThenBlacklisted) {
  Rig rig;
  rig.listen();
  rig.link->answering_peer = 5;
  rig.start(9, rig.ring);
  // Rounds at 0, then after waits below 1.5 s, 3 s and 6 s.
  for (int i = 0; i < 4 && !rig.result; ++i) rig.clock.advance(std::chrono::seconds(6));
  ASSERT_TRUE(rig.result.has_value());
  ASSERT_FALSE(*rig.result);
  EXPECT_EQ(rig.result->error().message(), "Invalid Url: " + rig.ring);
  EXPECT_EQ(rig.link->closed, (std::vector<std::uint32_t>{5, 5, 5, 5}));
  auto again = rig.start(9, rig.ring);
  ASSERT_TRUE(again.has_value());
  EXPECT_EQ(again->error().message(), "url in blacklist");
  EXPECT_EQ(rig.link->tunnels.size(), 4u);
  // Another peer behind the same text is another key; five minutes later the address is tried again.
  rig.link->answering_peer = 10;
  EXPECT_TRUE(rig.start(10, rig.ring).value());
  rig.clock.advance(std::chrono::seconds(301));
  rig.link->answering_peer = 9;
  EXPECT_TRUE(rig.start(9, rig.ring).value());
}

TEST(DirectAttempt, AHandshakeOverThreeSecondsTimesOut) {
  Rig rig;
  rig.listen();
  rig.link->hang = true;
  rig.start(9, rig.ring);
  rig.clock.advance(std::chrono::milliseconds(2999));
  EXPECT_EQ(rig.link->tunnels.size(), 1u);
  rig.clock.advance(std::chrono::milliseconds(1));
  // The first round failed by its limit; the second starts within 1.5 s.
  rig.clock.advance(std::chrono::milliseconds(1500));
  EXPECT_EQ(rig.link->tunnels.size(), 2u);
  for (int i = 0; i < 8 && !rig.result; ++i) rig.clock.advance(std::chrono::seconds(4));
  ASSERT_TRUE(rig.result.has_value());
  EXPECT_EQ(rig.result->error().message(), "Timeout error: deadline has elapsed");
}

// Three randomised waits lie between the four rounds: at least 500 + 1000 + 2000 ms, below 1500 + 3000 + 6000 ms.
TEST(DirectAttempt, FourFailedRoundsWaitBetweenThreeAndAHalfAndTenAndAHalfSeconds) {
  for (int run = 0; run < 8; ++run) {
    Rig rig;
    rig.listen();
    rig.link->answering_peer = 5;
    rig.start(9, rig.ring);
    rig.clock.advance(std::chrono::milliseconds(3499));
    EXPECT_FALSE(rig.result.has_value());
    rig.clock.advance(std::chrono::milliseconds(10500 - 3499));
    ASSERT_TRUE(rig.result.has_value());
    EXPECT_EQ(rig.link->closed.size(), 4u);
  }
}

// Both blacklists hold an entry up to and including its expiry instant and drop it once the clock has passed it.
TEST(DirectAttempt, BlacklistEntriesCountUntilTheClockPassesTheirExpiry) {
  velmora::async::ManualClock clock;
  ListenerBlacklist listeners(clock);
  PeerBlacklist peers(clock);
  listeners.insert("tcp://10.0.0.1:1", 9, std::chrono::seconds(300));
  peers.insert(9);
  struct Step {
    velmora::async::Duration after;  // since the insertions
    bool listener_held, peer_held;
  };
  const std::vector<Step> steps = {
      {std::chrono::seconds(300), true, true},
      {std::chrono::seconds(300) + std::chrono::nanoseconds(1), false, true},
      {std::chrono::seconds(3600), false, true},
      {std::chrono::seconds(3600) + std::chrono::nanoseconds(1), false, false},
  };
  velmora::async::Duration now{0};
  for (const auto& step : steps) {
    clock.advance(step.after - now);
    now = step.after;
    EXPECT_EQ(listeners.contains("tcp://10.0.0.1:1", 9), step.listener_held) << now.count();
    EXPECT_EQ(peers.contains(9), step.peer_held) << now.count();
    // Other keys were never held.
    EXPECT_FALSE(listeners.contains("tcp://10.0.0.1:1", 10));
    EXPECT_FALSE(listeners.contains("tcp://10.0.0.1:2", 9));
    EXPECT_FALSE(peers.contains(10));
  }
}

}  // namespace
}  // namespace tarnwick::connector
