// The per-network traffic counters: data against control by packet type, totals and per-peer series, the
// "unknown" instance id until the route knows the peer, the receive half, and the collector's removals.
#include "peer_test_support.hpp"

#include <cstdio>
#include <map>

#include "tarnwick/peers/peer_map.hpp"
#include "tarnwick/peers/traffic_metrics.hpp"
#include "velmora/testing/oracle.hpp"

namespace tarnwick::peers {
namespace {

using namespace peer_testing;
using stats::MetricName;

struct ScriptedResolver {
  std::map<std::uint32_t, std::string> ids;
  int asks = 0;
};

InstanceIdResolver resolver_of(std::shared_ptr<ScriptedResolver> script) {
  return [script](std::uint32_t peer_id) -> boost::asio::awaitable<std::optional<std::string>> {
    ++script->asks;
    auto it = script->ids.find(peer_id);
    std::optional<std::string> out;
    if (it != script->ids.end()) out = it->second;
    co_return out;
  };
}

struct MetricsFixture {
  boost::asio::io_context io;
  velmora::async::ManualClock clock;
  Node node = make_node({.peer_id = 1, .network = "netx"}, clock);
  std::shared_ptr<ScriptedResolver> resolver = std::make_shared<ScriptedResolver>();
  TrafficMetrics metrics{node.ctx, resolver_of(resolver), 1};

  void tx(std::uint32_t dst, std::uint8_t type, std::uint64_t n) {
    run_coro(io, metrics.record_tx(dst, type, n), {.after_done = velmora::testing::AfterDone::Stop});
  }
  void rx(std::uint32_t src, std::uint8_t type, std::uint64_t n) {
    run_coro(io, metrics.record_rx(src, type, n), {.after_done = velmora::testing::AfterDone::Stop});
  }
  std::uint64_t total(MetricName name) {
    return node.ctx->stats()
        .get_counter(name, stats::LabelSet().with_label_type(stats::LabelType::network_name("netx")))
        .get();
  }
  std::uint64_t per_peer(MetricName name, stats::LabelType peer_label) {
    return node.ctx->stats()
        .get_counter(name, stats::LabelSet()
                               .with_label_type(stats::LabelType::network_name("netx"))
                               .with_label_type(std::move(peer_label)))
        .get();
  }
};

TEST(TrafficMetrics, EachTypeCountsAsDataOrControl) {
  struct Case {
    std::uint8_t type;
    bool data;
  };
  const std::vector<Case> cases = {{1, true},   {11, true},  {12, true},  {16, true},  {17, true},
                                   {18, true},  {19, true},  {2, false},  {4, false},  {6, false},
                                   {7, false},  {9, false},  {10, false}, {13, false}, {20, false},
                                   {21, false}, {0, false},  {200, false}};
  MetricsFixture f;
  f.resolver->ids[5] = "00000005-0000-0000-0000-000000000000";
  std::uint64_t data = 0, control = 0;
  for (const Case& k : cases) {
    SCOPED_TRACE(static_cast<int>(k.type));
    f.tx(5, k.type, 100);
    (k.data ? data : control) += 100;
    EXPECT_EQ(f.total(MetricName::TrafficBytesTx), data);
    EXPECT_EQ(f.total(MetricName::TrafficControlBytesTx), control);
  }
  EXPECT_EQ(f.total(MetricName::TrafficPacketsTx), data / 100);
  EXPECT_EQ(f.total(MetricName::TrafficControlPacketsTx), control / 100);
  const auto id = stats::LabelType::to_instance_id(f.resolver->ids[5]);
  EXPECT_EQ(f.per_peer(MetricName::TrafficBytesTxByInstance, id), data);
  EXPECT_EQ(f.per_peer(MetricName::TrafficControlPacketsTxByInstance, id), control / 100);
  // Nothing is received yet, and nothing sent to the node itself counts.
  f.tx(1, 1, 1000);
  f.rx(1, 1, 1000);
  EXPECT_EQ(f.total(MetricName::TrafficBytesTx), data);
  EXPECT_EQ(f.total(MetricName::TrafficBytesRx), 0u);
  EXPECT_EQ(f.metrics.tx_data().cached_peers(), 1u);
}

TEST(TrafficMetrics, APeerCountsAsUnknownUntilTheRouteKnowsItsInstance) {
  MetricsFixture f;
  const auto unknown = stats::LabelType::to_instance_id("unknown");
  f.tx(5, 1, 10);
  f.tx(5, 1, 10);
  EXPECT_EQ(f.resolver->asks, 1);  // the "none" answer stands for the re-ask interval
  f.clock.advance(kInstanceIdReaskInterval - std::chrono::milliseconds(1));
  f.tx(5, 1, 10);
  EXPECT_EQ(f.resolver->asks, 1);
  f.clock.advance(std::chrono::milliseconds(1));
  f.tx(5, 1, 10);
  f.tx(5, 1, 10);
  EXPECT_EQ(f.resolver->asks, 2);  // asked again once the interval is over, then not until the next one
  EXPECT_EQ(f.per_peer(MetricName::TrafficBytesTxByInstance, unknown), 50u);
  ASSERT_TRUE(f.metrics.tx_data().peer_counters(5));
  EXPECT_FALSE(f.metrics.tx_data().peer_counters(5)->resolved);
  // Another peer and another group have answers of their own.
  f.tx(6, 1, 1);
  f.tx(5, 6, 1);
  EXPECT_EQ(f.resolver->asks, 4);
  f.tx(6, 1, 1);
  f.tx(5, 6, 1);
  EXPECT_EQ(f.resolver->asks, 4);

  const std::string id = "8e5bd3c4-1c0b-4a3e-9d36-0d6f1f7b2a11";
  f.resolver->ids[5] = id;
  f.tx(5, 1, 7);  // still within the interval: counted as unknown
  EXPECT_EQ(f.resolver->asks, 4);
  f.clock.advance(kInstanceIdReaskInterval);
  f.tx(5, 1, 7);
  f.tx(5, 1, 7);
  f.clock.advance(kInstanceIdReaskInterval);
  f.tx(5, 1, 7);
  EXPECT_EQ(f.resolver->asks, 5);  // final once resolved
  EXPECT_TRUE(f.metrics.tx_data().peer_counters(5)->resolved);
  EXPECT_EQ(f.per_peer(MetricName::TrafficBytesTxByInstance, stats::LabelType::to_instance_id(id)), 21u);
  EXPECT_EQ(f.per_peer(MetricName::TrafficPacketsTxByInstance, stats::LabelType::to_instance_id(id)), 3u);
  // Peer 5 before its id was known, and peer 6, share the "unknown" series.
  EXPECT_EQ(f.per_peer(MetricName::TrafficBytesTxByInstance, unknown), 59u);
  EXPECT_EQ(f.total(MetricName::TrafficBytesTx), 80u);

  // The receive half labels the sender.
  f.rx(5, 6, 9);
  f.rx(5, 1, 4);
  EXPECT_EQ(f.per_peer(MetricName::TrafficControlBytesRxByInstance, stats::LabelType::from_instance_id(id)), 9u);
  EXPECT_EQ(f.per_peer(MetricName::TrafficBytesRxByInstance, stats::LabelType::from_instance_id(id)), 4u);
  EXPECT_EQ(f.total(MetricName::TrafficControlPacketsRx), 1u);

  // The collector: a removed peer leaves every group; a lag clears them all.
  f.tx(6, 6, 1);
  f.metrics.remove_peer(5);
  EXPECT_FALSE(f.metrics.tx_data().peer_counters(5));
  EXPECT_FALSE(f.metrics.rx_control().peer_counters(5));
  EXPECT_TRUE(f.metrics.tx_control().peer_counters(6));
  f.metrics.clear();
  EXPECT_EQ(f.metrics.tx_control().cached_peers(), 0u);
}

TEST(TrafficMetrics, TheImmediateCountTakesOnlyWhatNeedsNoQuestionAndCountsLikeTheFullOne) {
  // A packet's path tries the immediate count first and runs the full one only when it refuses; the counters must
  // come out as if every packet had taken the full one, and a refusal must count nothing.
  MetricsFixture f;
  const std::string id = "8e5bd3c4-1c0b-4a3e-9d36-0d6f1f7b2a11";
  struct Step {
    const char* what;
    std::uint32_t src;
    velmora::async::Duration advance;
    bool know_id;
    bool immediate;  // what the immediate count answers
    int asks;        // the resolver's questions so far
  };
  const std::vector<Step> steps = {
      {"the node itself is never counted", 1, {}, false, true, 0},
      {"a peer never seen needs its first question", 5, {}, false, false, 1},
      {"its \"none\" stands for the interval", 5, {}, false, true, 1},
      {"still within the interval", 5, kInstanceIdReaskInterval - std::chrono::milliseconds(1), true, true, 1},
      {"the interval is over: asked again", 5, std::chrono::milliseconds(1), true, false, 2},
      {"resolved: final", 5, kInstanceIdReaskInterval * 3, true, true, 2},
  };
  std::uint64_t bytes = 0, packets = 0;
  for (std::size_t i = 0; i < steps.size(); ++i) {
    const Step& k = steps[i];
    SCOPED_TRACE(k.what);
    f.clock.advance(k.advance);
    if (k.know_id) f.resolver->ids[5] = id;
    const std::uint64_t size = 10 + i;
    const std::uint64_t before = f.total(MetricName::TrafficBytesRx);
    const bool counted = f.metrics.record_rx_now(k.src, 1, size);
    EXPECT_EQ(counted, k.immediate);
    if (!counted) {
      EXPECT_EQ(f.total(MetricName::TrafficBytesRx), before);  // a refusal counts nothing
      f.rx(k.src, 1, size);
    }
    if (k.src != 1) {
      bytes += size;
      ++packets;
    }
    EXPECT_EQ(f.resolver->asks, k.asks);
    EXPECT_EQ(f.total(MetricName::TrafficBytesRx), bytes);
    EXPECT_EQ(f.total(MetricName::TrafficPacketsRx), packets);
  }
  // Before the id was known: steps 2-4 under "unknown"; after it: steps 5 and 6 under the id.
  EXPECT_EQ(f.per_peer(MetricName::TrafficBytesRxByInstance, stats::LabelType::from_instance_id("unknown")),
            11u + 12u + 13u);
  EXPECT_EQ(f.per_peer(MetricName::TrafficBytesRxByInstance, stats::LabelType::from_instance_id(id)), 14u + 15u);
  // The send half answers alike, in its own groups.
  EXPECT_FALSE(f.metrics.record_tx_now(5, 6, 3));
  f.tx(5, 6, 3);
  EXPECT_TRUE(f.metrics.record_tx_now(5, 6, 4));
  EXPECT_EQ(f.total(MetricName::TrafficControlBytesTx), 7u);
  EXPECT_EQ(f.total(MetricName::TrafficBytesRx), bytes);
}

// The plain call counts exactly what the awaited one would, and only where no asking is due; where it declines,
// it has counted nothing, so the awaited call that follows counts the packet once.
TEST(TrafficMetrics, ThePlainCallCountsOnlyWhereNoAskingIsDueAndOtherwiseNothing) {
  MetricsFixture f;
  const auto unknown = stats::LabelType::to_instance_id("unknown");
  const std::string id = "0b0c1d2e-3f40-4152-8364-758697a8b9ca";
  struct Step {
    const char* what;
    bool awaited;  // record_tx, else record_tx_now
    std::uint32_t dst;
    std::uint8_t type;
    std::uint64_t bytes;
    bool taken;  // the plain call's answer
    velmora::async::Duration advance_before{0};
  };
  const Step steps[] = {
      {"to the node itself: never counted, nothing to await", false, 1, 1, 5, true},
      {"a peer never seen: the route must be asked", false, 5, 1, 10, false},
      {"the awaited call asks and counts it as unknown", true, 5, 1, 10, true},
      {"within the re-ask interval: counted in place", false, 5, 1, 10, true},
      {"control traffic has an entry of its own", false, 5, 6, 3, false},
      {"the interval is over", false, 5, 1, 10, false, kInstanceIdReaskInterval},
      {"asked again, now with an answer", true, 5, 1, 7, true},
      {"resolved: in place from now on", false, 5, 1, 7, true},
      {"resolved entries never ask again", false, 5, 1, 7, true, kInstanceIdReaskInterval},
  };
  for (const auto& step : steps) {
    SCOPED_TRACE(step.what);
    f.clock.advance(step.advance_before);
    if (std::string_view(step.what).starts_with("asked again")) f.resolver->ids[5] = id;
    if (step.awaited) {
      f.tx(step.dst, step.type, step.bytes);
    } else {
      EXPECT_EQ(f.metrics.record_tx_now(step.dst, step.type, step.bytes), step.taken);
    }
  }
  EXPECT_EQ(f.resolver->asks, 2);
  EXPECT_EQ(f.per_peer(MetricName::TrafficBytesTxByInstance, unknown), 20u);
  EXPECT_EQ(f.per_peer(MetricName::TrafficBytesTxByInstance, stats::LabelType::to_instance_id(id)), 21u);
  EXPECT_EQ(f.per_peer(MetricName::TrafficPacketsTxByInstance, stats::LabelType::to_instance_id(id)), 3u);
  EXPECT_EQ(f.total(MetricName::TrafficBytesTx), 41u);
  EXPECT_EQ(f.total(MetricName::TrafficPacketsTx), 5u);
  EXPECT_EQ(f.total(MetricName::TrafficControlBytesTx), 0u);
}

// The plain count stamps all four series it updates: once a peer is forgotten, its per-peer series leave 180 s
// after its last packet, whichever call counted that packet (not 180 s after the first one), and the totals,
// which the recorder holds, stay.
TEST(TrafficMetrics, AForgottenPeersSeriesExpireFromItsLastPacket) {
  for (const bool plain_last : {true, false}) {
    SCOPED_TRACE(plain_last ? "last packet counted in place" : "last packet counted by the awaited call");
    MetricsFixture f;
    f.resolver->ids[5] = "5f0e4c7a-2b1d-4e3f-8a9b-0c1d2e3f4a5b";
    auto per_peer_series = [&f] {
      std::size_t n = 0;
      for (const auto& sample : f.node.ctx->stats().get_all_metrics()) {
        if (to_string(sample.name).ends_with("_by_instance")) ++n;
      }
      return n;
    };
    f.rx(5, 1, 100);  // the first packet builds the entry
    f.tx(5, 1, 100);
    f.clock.advance(std::chrono::seconds(100));
    if (plain_last) {
      ASSERT_TRUE(f.metrics.record_rx_now(5, 1, 60));
      ASSERT_TRUE(f.metrics.record_tx_now(5, 1, 60));
    } else {
      f.rx(5, 1, 60);
      f.tx(5, 1, 60);
    }
    f.metrics.remove_peer(5);
    EXPECT_EQ(per_peer_series(), 4u);
    f.clock.advance(std::chrono::seconds(179));
    f.node.ctx->stats().run_cleanup_pass();
    EXPECT_EQ(per_peer_series(), 4u);
    f.clock.advance(std::chrono::seconds(1));
    f.node.ctx->stats().run_cleanup_pass();
    EXPECT_EQ(per_peer_series(), 0u);
    EXPECT_EQ(f.total(MetricName::TrafficBytesRx), 160u);
    EXPECT_EQ(f.total(MetricName::TrafficPacketsTx), 2u);
  }
}

// Many peers at once, some forgotten and seen again: every peer's entry keeps counting its own series while the
// cache grows, loses entries and takes new ones in their place, and a forgotten peer starts over with a question.
TEST(TrafficMetrics, ManyPeersKeepTheirOwnCountsWhileTheCacheGrowsAndForgets) {
  MetricsFixture f;
  constexpr std::uint32_t kPeers = 300;
  auto id_of = [](std::uint32_t peer) {
    char text[37];
    std::snprintf(text, sizeof text, "00000000-0000-4000-8000-%012u", peer);
    return std::string(text);
  };
  auto bytes_of = [&](std::uint32_t peer) {
    return f.per_peer(MetricName::TrafficBytesRxByInstance, stats::LabelType::from_instance_id(id_of(peer)));
  };
  for (std::uint32_t peer = 2; peer < 2 + kPeers; ++peer) f.resolver->ids[peer] = id_of(peer);
  for (std::uint32_t peer = 2; peer < 2 + kPeers; ++peer) f.rx(peer, 1, peer);  // first packets: asked, counted
  EXPECT_EQ(f.resolver->asks, int(kPeers));
  EXPECT_EQ(f.metrics.rx_data().cached_peers(), kPeers);
  for (std::uint32_t peer = 2; peer < 2 + kPeers; peer += 3) f.metrics.rx_data().remove_peer(peer);
  struct Case {
    const char* what;
    std::uint32_t first;  // every third peer from here
    bool counted_in_place;
    std::uint64_t bytes_after;  // in units of the peer's id
  };
  const Case cases[] = {
      {"forgotten: needs its question again, then counts on its old series", 2, false, 2},
      {"kept: counted in place", 3, true, 2},
      {"kept: counted in place", 4, true, 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    for (std::uint32_t peer = c.first; peer < 2 + kPeers; peer += 3) {
      const bool in_place = f.metrics.record_rx_now(peer, 1, peer);
      ASSERT_EQ(in_place, c.counted_in_place) << peer;
      if (!in_place) f.rx(peer, 1, peer);
      ASSERT_EQ(bytes_of(peer), c.bytes_after * peer) << peer;
    }
  }
  EXPECT_EQ(f.resolver->asks, int(kPeers + (kPeers + 2) / 3));
  EXPECT_EQ(f.metrics.rx_data().cached_peers(), kPeers);
  std::uint64_t all = 0;
  for (std::uint32_t peer = 2; peer < 2 + kPeers; ++peer) all += 2 * peer;
  EXPECT_EQ(f.total(MetricName::TrafficBytesRx), all);
}

// Without secure mode a neighbour may name any sender id; ids the route never knows must not grow the cache for ever.
TEST(TrafficMetrics, SenderIdsTheRouteNeverKnowsStopTakingEntriesWhenTheCacheIsFull) {
  MetricsFixture f;
  const std::uint32_t real = 7;
  f.resolver->ids[real] = "00000000-0000-4000-8000-000000000007";
  constexpr std::uint32_t kForged = kMaxCachedPeers + 1000;
  for (std::uint32_t i = 0; i < kForged; ++i) f.rx(100 + i, 1, 10);
  EXPECT_EQ(f.metrics.rx_data().cached_peers(), kMaxCachedPeers);
  // Every forged packet still counts, in the totals and on the "unknown" series.
  EXPECT_EQ(f.total(MetricName::TrafficPacketsRx), kForged);
  EXPECT_EQ(f.per_peer(MetricName::TrafficBytesRxByInstance, stats::LabelType::from_instance_id("unknown")),
            std::uint64_t(kForged) * 10);
  // A peer the route knows is still taken, with its own series.
  f.rx(real, 1, 5);
  EXPECT_EQ(f.metrics.rx_data().cached_peers(), kMaxCachedPeers + 1);
  EXPECT_EQ(f.per_peer(MetricName::TrafficBytesRxByInstance,
                       stats::LabelType::from_instance_id("00000000-0000-4000-8000-000000000007")),
            5u);
}

TEST(TrafficMetrics, TheRouteResolverAnswersTheRecordsInstanceIdInTheUsualText) {
  boost::asio::io_context io;
  Node n = make_node({.peer_id = 1});
  auto [tx, rx] = velmora::async::channel<tunnel::ZCPacket>(4);
  auto map = std::make_shared<PeerMap>(std::move(tx), n.ctx, io.get_executor(), 1);
  auto route = std::make_shared<StaticRoute>();
  InstanceIdResolver resolver = route_instance_id_resolver(
      [weak = std::weak_ptr<PeerMap>(map)](std::uint32_t id)
          -> boost::asio::awaitable<std::optional<peer_rpc::RoutePeerInfo>> {
        auto m = weak.lock();
        if (!m) co_return std::nullopt;
        co_return co_await m->get_route_peer_info(id);
      });
  auto ask = [&](std::uint32_t id) {
    return run_coro(io, resolver(id), {.after_done = velmora::testing::AfterDone::Stop});
  };
  EXPECT_FALSE(ask(5));  // no route installed
  map->add_route(route);
  peer_rpc::RoutePeerInfo with_id;
  with_id.set_peer_id(5);
  with_id.mutable_inst_id()->set_part1(0x0123abcd);
  with_id.mutable_inst_id()->set_part2(0x4567ef01);
  with_id.mutable_inst_id()->set_part3(0x89abcdef);
  with_id.mutable_inst_id()->set_part4(0xfedcba98);
  route->set_peer_info(with_id);
  peer_rpc::RoutePeerInfo zero_id;
  zero_id.set_peer_id(6);
  zero_id.mutable_inst_id();
  route->set_peer_info(zero_id);
  peer_rpc::RoutePeerInfo no_id;
  no_id.set_peer_id(7);
  route->set_peer_info(no_id);

  auto python = velmora::testing::run_python(
      "import uuid; print(uuid.UUID(bytes=bytes.fromhex('0123abcd4567ef0189abcdeffedcba98')))");
  ASSERT_EQ(python.exit_code, 0) << python.err;
  EXPECT_EQ(ask(5), std::optional<std::string>(python.out.substr(0, 36)));
  EXPECT_FALSE(ask(6));
  EXPECT_FALSE(ask(7));
  EXPECT_FALSE(ask(8));
}

}  // namespace
}  // namespace tarnwick::peers
