#include "tarnwick/stats/stats_manager.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <optional>
#include <set>
#include <thread>
#include <vector>

#include <boost/asio/io_context.hpp>

#include "velmora/async/clock.hpp"

namespace tarnwick::stats {
namespace {

using std::chrono::seconds;
using velmora::async::ManualClock;

TEST(StatsManager, NamesAndKeysHaveTheirTexts) {
  EXPECT_EQ(to_string(MetricName::PeerRpcClientTx), "peer_rpc_client_tx");
  EXPECT_EQ(to_string(MetricName::TrafficPacketsTx), "traffic_packets_tx");
  EXPECT_EQ(to_string(MetricName::TrafficControlPacketsForwarded), "traffic_control_packets_forwarded");
  EXPECT_EQ(to_string(MetricName::UdpBroadcastRelayPacketsCaptured), "udp_broadcast_relay_packets_captured");
  EXPECT_EQ(to_string(MetricName::TcpProxyConnect), "tcp_proxy_connect");
  EXPECT_EQ(static_cast<int>(MetricName::TcpProxyConnect), 44);
  EXPECT_EQ(static_cast<int>(MetricName::TrafficPacketsTx), 21);
  EXPECT_EQ(static_cast<int>(MetricName::CompressionBytesRxBefore), 40);
  EXPECT_EQ(to_string(LabelKey::MappedDstIp), "mapped_dst_ip");
  EXPECT_EQ(to_string(LabelKey::CompressionAlgo), "compression_algo");
  EXPECT_EQ(static_cast<int>(LabelKey::Status), 11);
}

TEST(StatsManager, LabelOrderDuplicatesAndPeerIds) {
  auto a = LabelSet().with_label_type(LabelType::network_name("n")).with_label_type(LabelType::src_peer_id(7));
  auto b = LabelSet().with_label_type(LabelType::src_peer_id(7)).with_label_type(LabelType::network_name("n"));
  EXPECT_EQ(a, b);
  EXPECT_EQ(a.canonical_text(), "network_name=n,src_peer_id=7");
  auto twice = a.clone().with_label_type(LabelType::network_name("m"));
  EXPECT_EQ(twice.canonical_text(), "network_name=n,network_name=m,src_peer_id=7");
  EXPECT_NE(twice, a);
  EXPECT_EQ(LabelSet().with_label_type(LabelType::dst_peer_id(0)).canonical_text(), "dst_peer_id=0");
  EXPECT_EQ(LabelSet().with_label_type(LabelType::dst_peer_id(4294967295u)).canonical_text(),
            "dst_peer_id=4294967295");
}

TEST(StatsManager, CountersShareSeriesAndSaturate) {
  StatsManager stats;
  auto labels = LabelSet().with_label_type(LabelType::network_name("net"));
  auto c1 = stats.get_counter(MetricName::PeerRpcErrors, labels.clone());
  EXPECT_EQ(c1.get(), 0u);
  c1.add(3);
  auto c2 = stats.get_counter(MetricName::PeerRpcErrors, labels.clone());
  EXPECT_EQ(c2.get(), 3u);
  c2.add(UINT64_MAX - 3 - 3);  // now 2^64 - 3
  c1.add(5);
  EXPECT_EQ(c1.get(), UINT64_MAX);
  c2.inc();
  EXPECT_EQ(c2.get(), UINT64_MAX);
}

TEST(StatsManager, ConcurrentIncrementsAreNotLost) {
  StatsManager stats;
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&stats] {
      auto c = stats.get_counter(MetricName::TrafficPacketsRx, LabelSet());
      for (int i = 0; i < 50000; ++i) c.inc();
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(stats.get_counter(MetricName::TrafficPacketsRx, LabelSet()).get(), 200000u);
}

// A handle names its series, however its labels were put together, and holds it: the series keeps its name and
// labels after the map let go of them.
TEST(StatsManager, AHandleNamesItsSeriesAndHoldsIt) {
  std::optional<MetricCounter> kept;
  {
    StatsManager stats;
    auto first = stats.get_counter(
        MetricName::TrafficBytesTxByInstance,
        LabelSet().with_label_type(LabelType::to_instance_id("i")).with_label_type(LabelType::network_name("n")));
    auto second = stats.get_counter(
        MetricName::TrafficBytesTxByInstance,
        LabelSet().with_label_type(LabelType::network_name("n")).with_label_type(LabelType::to_instance_id("i")));
    for (const MetricCounter* c : {&first, &second}) {
      EXPECT_EQ(c->name(), MetricName::TrafficBytesTxByInstance);
      EXPECT_EQ(c->labels().canonical_text(), "network_name=n,to_instance_id=i");
    }
    first.add(3);
    EXPECT_EQ(second.get(), 3u);
    kept.emplace(second);
  }
  kept->inc();
  EXPECT_EQ(kept->get(), 4u);
  EXPECT_EQ(kept->labels().canonical_text(), "network_name=n,to_instance_id=i");
}

// Series that came and went give their memory back at the next cleanup pass: pages whose every series is gone are
// freed, a page with one series left stays, and new series fill the cells the old ones left, starting at 0.
TEST(StatsManager, ACleanupPassGivesBackThePagesOfSeriesThatWent) {
  ManualClock clock;
  StatsManager stats(clock);
  auto rpc = [](int i) { return LabelSet().with_label_type(LabelType::method_name("m" + std::to_string(i))); };
  auto held = stats.get_counter(MetricName::TrafficBytesRx, LabelSet());
  for (int i = 0; i < 1000; ++i) stats.get_counter(MetricName::PeerRpcClientTx, rpc(i)).add(7);
  EXPECT_EQ(stats.cell_pages(), 4u);  // 1001 cells of 256 a page
  clock.advance(seconds(180));
  stats.run_cleanup_pass();
  EXPECT_EQ(stats.series_count(), 1u);
  EXPECT_EQ(stats.cell_pages(), 1u);  // the held series' page
  for (int i = 0; i < 300; ++i) {
    auto again = stats.get_counter(MetricName::PeerRpcClientTx, rpc(i));
    EXPECT_EQ(again.get(), 0u);
    again.add(std::uint64_t(i) + 1);
  }
  EXPECT_EQ(stats.cell_pages(), 2u);  // 255 cells left on the first page, the rest on a new one
  for (int i = 0; i < 300; ++i) {  // every series has a cell of its own
    EXPECT_EQ(stats.get_counter(MetricName::PeerRpcClientTx, rpc(i)).get(), std::uint64_t(i) + 1);
  }
  held.add(5);
  EXPECT_EQ(held.get(), 5u);
  clock.advance(seconds(180));
  stats.run_cleanup_pass();
  EXPECT_EQ(stats.cell_pages(), 1u);
}

// Series made, counted and dropped on several threads while cleanup passes free what is idle: every series still
// held keeps its own total, whatever cells and pages came and went around it.
TEST(StatsManager, SeriesMadeAndDroppedDuringCleanupKeepTheirOwnTotals) {
  ManualClock clock;
  StatsManager stats(clock);
  constexpr int kThreads = 4;
  constexpr int kSeries = 3000;
  std::atomic<bool> done{false};
  std::thread cleaner([&] {
    while (!done.load()) {
      clock.advance(seconds(181));
      stats.run_cleanup_pass();
    }
  });
  std::vector<std::vector<MetricCounter>> held(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&stats, &held, t] {
      for (int i = 0; i < kSeries; ++i) {
        auto labels = LabelSet().with_label_type(LabelType::src_peer_id(std::uint32_t(t))).with_label_type(
            LabelType::dst_peer_id(std::uint32_t(i)));
        auto counter = stats.get_counter(MetricName::PeerRpcServerRx, std::move(labels));
        counter.add(std::uint64_t(t) * kSeries + i + 1);
        if (i % 2 == 0) held[t].push_back(std::move(counter));  // the odd ones may go at any pass
      }
    });
  }
  for (auto& th : threads) th.join();
  done.store(true);
  cleaner.join();
  for (int t = 0; t < kThreads; ++t) {
    for (std::size_t k = 0; k < held[t].size(); ++k) {
      const int i = int(k) * 2;
      ASSERT_EQ(held[t][k].get(), std::uint64_t(t) * kSeries + i + 1) << "thread " << t << " series " << i;
    }
  }
}

// Every way of adding, from every kind of starting value, ends at min(start + sum, 2^64 - 1): far below the top
// (plain addition), at the limit where the plain addition hands over to the saturating loop, and at the top.
TEST(StatsManager, EveryAddSaturatesAtTheTopAndNowhereElse) {
  constexpr std::uint64_t kTop = UINT64_MAX;
  constexpr std::uint64_t kLimit = std::uint64_t(1) << 62;  // the counter's plain-addition bound
  struct Case {
    const char* what;
    std::uint64_t start;
    std::vector<std::uint64_t> amounts;
    std::uint64_t expected;
  };
  const Case cases[] = {
      {"small amounts from zero", 0, {1, 2, 1500}, 1503},
      {"nothing added", 7, {0}, 7},
      {"just below the plain bound, across it", kLimit - 2, {1, 1, 1, 5}, kLimit + 6},
      {"an amount at the plain bound", 3, {kLimit}, kLimit + 3},
      {"an amount above the plain bound", kLimit, {kLimit * 2}, kLimit * 3},
      {"two large amounts reaching the top exactly", 0, {kTop - 9, 9}, kTop},
      {"5 on 2^64 - 3", kTop - 3 + 0, {5}, kTop},
      {"the largest amount on zero", 0, {kTop}, kTop},
      {"the largest amount twice", 1, {kTop, kTop}, kTop},
      {"one more at the top", kTop, {1}, kTop},
      {"nothing at the top", kTop, {0}, kTop},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    for (int way = 0; way < 2; ++way) {  // add(n) reads its own stamp; add(n, at) is handed one
      StatsManager stats;
      auto counter = stats.get_counter(MetricName::TrafficBytesRx, LabelSet());
      if (c.start > 0) counter.add(c.start);
      ASSERT_EQ(counter.get(), c.start);
      for (std::uint64_t n : c.amounts) {
        if (way == 0) {
          counter.add(n);
        } else {
          counter.add(n, counter.stamp());
        }
      }
      EXPECT_EQ(counter.get(), c.expected) << "way " << way;
    }
  }
}

// Many threads on one series through separate handles, each way of counting at once: no update is lost, and the
// total is exact (below the top) or saturated (across it).
TEST(StatsManager, ConcurrentUpdatesOfEveryKindLoseNothing) {
  constexpr int kThreads = 6;
  constexpr int kRounds = 40000;
  struct Case {
    const char* what;
    std::uint64_t start;
    std::uint64_t amount;  // per update; every third thread adds 1 instead
    std::uint64_t expected;
  };
  constexpr std::uint64_t kLimit = std::uint64_t(1) << 62;
  const std::uint64_t plain_total = std::uint64_t(kThreads / 3) * kRounds * 1 +
                                    std::uint64_t(kThreads - kThreads / 3) * kRounds * 1500;
  const Case cases[] = {
      {"packet sizes from zero", 0, 1500, plain_total},
      {"crossing the plain bound while counting", kLimit - 1000, 1500, kLimit - 1000 + plain_total},
      {"huge amounts across the top", 0, UINT64_MAX / 1000, UINT64_MAX},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    StatsManager stats;
    if (c.start > 0) stats.get_counter(MetricName::TrafficBytesTx, LabelSet()).add(c.start);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&stats, &c, t] {
        auto counter = stats.get_counter(MetricName::TrafficBytesTx, LabelSet());
        for (int i = 0; i < kRounds; ++i) {
          if (t % 3 == 0) {
            counter.inc();
          } else if (t % 3 == 1) {
            counter.add(c.amount);
          } else {
            counter.add(c.amount, counter.stamp());
          }
        }
      });
    }
    for (auto& t : threads) t.join();
    EXPECT_EQ(stats.get_counter(MetricName::TrafficBytesTx, LabelSet()).get(), c.expected);
  }
}

// Idle time runs from the last update, whichever way it was made and even when it left the value as it was (an
// amount of 0, a counter at the top): a series left by its handle goes 180 s after that update, not before, and
// not 180 s after it was made.
TEST(StatsManager, IdleTimeRunsFromTheLastUpdateOfEveryKind) {
  struct Case {
    const char* what;
    std::function<void(MetricCounter&)> update;
  };
  const Case cases[] = {
      {"inc", [](MetricCounter& c) { c.inc(); }},
      {"add", [](MetricCounter& c) { c.add(40); }},
      {"add with a stamp", [](MetricCounter& c) { c.add(40, c.stamp()); }},
      {"inc with a stamp", [](MetricCounter& c) { c.inc(c.stamp()); }},
      {"add of nothing", [](MetricCounter& c) { c.add(0); }},
      {"add at the top", [](MetricCounter& c) {
         c.add(UINT64_MAX);
         c.add(5);
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ManualClock clock;
    StatsManager stats(clock);
    stats.get_counter(MetricName::PeerRpcClientTx, LabelSet());  // made at 0 s, never held again
    clock.advance(seconds(100));
    {
      auto counter = stats.get_counter(MetricName::PeerRpcClientTx, LabelSet());
      c.update(counter);
    }
    clock.advance(seconds(179));  // 279 s after it was made, 179 s after the update
    stats.run_cleanup_pass();
    EXPECT_EQ(stats.series_count(), 1u);
    clock.advance(seconds(1));  // 180 s after the update: the cut-off includes it
    stats.run_cleanup_pass();
    EXPECT_EQ(stats.series_count(), 0u);
  }
}

// Each thread adds to a stripe of its own; a read sums them, saturating only when the stripes together pass the
// top, and a series is idle from the latest update on any stripe (here another thread's, made after this one's).
TEST(StatsManager, StripesOfThreadsAddUpAndTheLatestUpdateCounts) {
  struct Case {
    const char* what;
    std::uint64_t per_thread;
    std::uint64_t expected;
  };
  constexpr int kThreads = static_cast<int>(kMetricStripes) + 3;  // some stripes shared by two threads
  const Case cases[] = {
      {"packet sizes", 1500, 1500 * kThreads},
      {"together past the top, each below it", UINT64_MAX / 4, UINT64_MAX},
      {"one at the top", UINT64_MAX, UINT64_MAX},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ManualClock clock;
    StatsManager stats(clock);
    auto here = stats.get_counter(MetricName::TrafficBytesRx, LabelSet());
    here.add(0);  // this thread's stripe stamped at 0 s
    clock.advance(seconds(100));
    std::vector<std::thread> threads;
    std::vector<std::size_t> stripes(kThreads);
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&, t] {
        auto counter = stats.get_counter(MetricName::TrafficBytesRx, LabelSet());
        counter.add(c.per_thread);
        stripes[t] = this_thread_metric_stripe();
      });
    }
    for (auto& t : threads) t.join();
    EXPECT_EQ(here.get(), c.expected);
    EXPECT_EQ(std::set<std::size_t>(stripes.begin(), stripes.end()).size(), kMetricStripes)
        << "threads were not spread over every stripe";
    const std::vector<MetricSample> all = stats.get_all_metrics();
    ASSERT_EQ(all.size(), 1u);
    EXPECT_EQ(all[0].value, c.expected);
    here = stats.get_counter(MetricName::TcpProxyConnect, LabelSet());  // the handle lets go of the series
    clock.advance(seconds(179));  // 179 s after the other threads' updates, 279 s after this one's
    stats.run_cleanup_pass();
    EXPECT_EQ(stats.get_all_metrics().size(), 2u);
    clock.advance(seconds(1));
    stats.run_cleanup_pass();
    EXPECT_EQ(stats.get_all_metrics().size(), 1u);  // only the series still held
  }
}

TEST(StatsManager, SnapshotSortsByNameThenCanonicalLabels) {
  StatsManager stats;
  EXPECT_TRUE(stats.get_all_metrics().empty());
  auto net = [](std::string n) { return LabelSet().with_label_type(LabelType::network_name(std::move(n))); };
  stats.get_counter(MetricName::PeerRpcClientTx, net("a")).inc();
  stats.get_counter(MetricName::PeerRpcClientRx, net("b")).add(2);
  stats.get_counter(MetricName::PeerRpcClientRx, net("a").with_label_type(LabelType::src_peer_id(7))).add(3);
  stats.get_counter(MetricName::PeerRpcClientRx, net("a")).add(4);
  auto all = stats.get_all_metrics();
  ASSERT_EQ(all.size(), 4u);
  EXPECT_EQ(to_string(all[0].name), "peer_rpc_client_rx");
  EXPECT_EQ(all[0].labels.canonical_text(), "network_name=a");
  EXPECT_EQ(all[0].value, 4u);
  EXPECT_EQ(all[1].labels.canonical_text(), "network_name=a,src_peer_id=7");
  EXPECT_EQ(all[2].labels.canonical_text(), "network_name=b");
  EXPECT_EQ(to_string(all[3].name), "peer_rpc_client_tx");
}

// A snapshot after another one (whose order it may reuse) sees new values, new series in their place, and no series
// the cleanup dropped; the snapshots keep no series from the cleanup.
TEST(StatsManager, RepeatedSnapshotsFollowTheSetOfSeries) {
  ManualClock clock;
  StatsManager stats(clock);
  auto net = [](std::string n) { return LabelSet().with_label_type(LabelType::network_name(std::move(n))); };
  auto texts = [&] {
    std::vector<std::string> out;
    for (const auto& sample : stats.get_all_metrics()) {
      out.push_back(std::string(to_string(sample.name)) + "{" + sample.labels.canonical_text() + "}=" +
                    std::to_string(sample.value));
    }
    return out;
  };
  std::optional<MetricCounter> b = stats.get_counter(MetricName::PeerRpcClientRx, net("b"));
  b->add(1);
  stats.get_counter(MetricName::PeerRpcClientRx, net("c")).add(2);  // its handle dropped at once
  using Texts = std::vector<std::string>;
  EXPECT_EQ(texts(), (Texts{"peer_rpc_client_rx{network_name=b}=1", "peer_rpc_client_rx{network_name=c}=2"}));
  b->add(5);
  EXPECT_EQ(texts(), (Texts{"peer_rpc_client_rx{network_name=b}=6", "peer_rpc_client_rx{network_name=c}=2"}));
  std::optional<MetricCounter> a = stats.get_counter(MetricName::PeerRpcClientRx, net("a"));
  EXPECT_EQ(texts(), (Texts{"peer_rpc_client_rx{network_name=a}=0", "peer_rpc_client_rx{network_name=b}=6",
                            "peer_rpc_client_rx{network_name=c}=2"}));
  clock.advance(seconds(180));
  stats.run_cleanup_pass();  // c: idle and held by nobody
  EXPECT_EQ(stats.series_count(), 2u);
  EXPECT_EQ(texts(), (Texts{"peer_rpc_client_rx{network_name=a}=0", "peer_rpc_client_rx{network_name=b}=6"}));
  a.reset();
  b.reset();
  stats.run_cleanup_pass();
  EXPECT_EQ(stats.series_count(), 0u);
  EXPECT_TRUE(texts().empty());
}

TEST(StatsManager, CleanupDropsOnlyIdleUnheldSeries) {
  ManualClock clock;
  StatsManager stats(clock);
  stats.run_cleanup_pass();  // an empty map: nothing happens
  stats.get_counter(MetricName::PeerRpcServerRx, LabelSet()).add(9);  // handle dropped at once
  auto held = stats.get_counter(MetricName::PeerRpcServerTx, LabelSet());
  held.inc();
  clock.advance(seconds(179));
  stats.run_cleanup_pass();
  EXPECT_EQ(stats.series_count(), 2u);
  clock.advance(seconds(1));
  stats.run_cleanup_pass();
  EXPECT_EQ(stats.series_count(), 1u);  // the idle one is gone, the held one stays however old
  clock.advance(seconds(10000));
  stats.run_cleanup_pass();
  EXPECT_EQ(stats.series_count(), 1u);
  EXPECT_EQ(stats.get_counter(MetricName::PeerRpcServerRx, LabelSet()).get(), 0u);  // counted afresh
}

TEST(StatsManager, CleanupTaskRunsAtStartThenEveryMinuteAndEndsWithTheManager) {
  boost::asio::io_context io;
  ManualClock clock;
  clock.attach(io);
  {
    StatsManager stats(io.get_executor(), clock);
    stats.get_counter(MetricName::TcpProxyConnect, LabelSet()).inc();
    clock.run_until_idle();  // the first pass runs at once and finds the series fresh
    EXPECT_EQ(stats.series_count(), 1u);
    stats.get_counter(MetricName::TcpProxyConnect, LabelSet()).inc();  // touched again at 0 s
    clock.advance(seconds(179));  // passes at 60 and 120 s: idle for less than 180 s
    EXPECT_EQ(stats.series_count(), 1u);
    clock.advance(seconds(1));  // the pass at 180 s drops it
    EXPECT_EQ(stats.series_count(), 0u);
  }
  // Dropping the manager ends its task: nothing waits on the clock, and the io_context runs out of work at once
  // instead of waiting for the next pass.
  clock.run_until_idle();
  EXPECT_EQ(clock.sleepers(), 0u);
  clock.detach(io);
  io.restart();
  io.run_for(std::chrono::milliseconds(200));
  EXPECT_TRUE(io.stopped());
}

TEST(StatsManager, DroppingTheManagerLeavesNoWorkOnTheRealClock) {
  boost::asio::io_context io;
  {
    StatsManager stats(io.get_executor());
    io.run_for(std::chrono::milliseconds(20));  // the first pass, then the wait for the next one
    EXPECT_FALSE(io.stopped());
  }
  // A task that outlived its manager would keep the io_context busy until its next pass, a minute away.
  io.run_for(std::chrono::milliseconds(200));
  EXPECT_TRUE(io.stopped());
}

}  // namespace
}  // namespace tarnwick::stats
