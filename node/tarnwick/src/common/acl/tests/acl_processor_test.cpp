// The rule processor on a manual clock: evaluation order (chains, priorities, defaults), the rule cache and its
// clean-up, the global and per-rule counts, rate limits with their bucket keys across reloads, and connection
// tracking with its expiry and bound.

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>

#include <atomic>
#include <thread>
#include <vector>

#include "tarnwick/acl/acl_processor.hpp"
#include "velmora/async/clock.hpp"

namespace {

using namespace tarnwick::acl;
using boost::asio::ip::make_address;
using std::chrono::milliseconds;
using std::chrono::seconds;

struct RuleSpec {
  RuleSpec(std::uint32_t priority_, ::acl::Action action_, ::acl::Protocol protocol_ = ::acl::Any,
           std::vector<std::string> ports_ = {}, std::vector<std::string> sources_ = {}, std::uint32_t rate_ = 0,
           std::uint32_t burst_ = 0, bool stateful_ = false, std::string name_ = {})
      : priority(priority_), action(action_), protocol(protocol_), ports(std::move(ports_)),
        sources(std::move(sources_)), rate(rate_), burst(burst_), stateful(stateful_), name(std::move(name_)) {}
  std::uint32_t priority;
  ::acl::Action action;
  ::acl::Protocol protocol;
  std::vector<std::string> ports;
  std::vector<std::string> sources;
  std::uint32_t rate, burst;
  bool stateful;
  std::string name;
};

struct ChainSpec {
  ::acl::ChainType type = ::acl::Inbound;
  ::acl::Action default_action = ::acl::Allow;
  bool enabled = true;
  std::vector<RuleSpec> rules;
};

::acl::Acl make_acl(const std::vector<ChainSpec>& chains) {
  ::acl::Acl acl;
  auto* v1 = acl.mutable_acl_v1();
  for (const auto& c : chains) {
    auto* chain = v1->add_chains();
    chain->set_chain_type(c.type);
    chain->set_default_action(c.default_action);
    chain->set_enabled(c.enabled);
    for (const auto& r : c.rules) {
      auto* rule = chain->add_rules();
      rule->set_name(r.name);
      rule->set_priority(r.priority);
      rule->set_enabled(true);
      rule->set_action(r.action);
      rule->set_protocol(r.protocol);
      for (const auto& p : r.ports) rule->add_ports(p);
      for (const auto& s : r.sources) rule->add_source_ips(s);
      rule->set_rate_limit(r.rate);
      rule->set_burst_limit(r.burst);
      rule->set_stateful(r.stateful);
    }
  }
  return acl;
}

PacketInfo udp(const std::string& src, std::uint16_t sport, const std::string& dst, std::uint16_t dport,
               std::uint64_t size = 100) {
  PacketInfo p;
  p.protocol = 2;
  p.src_addr = make_address(src);
  p.dst_addr = make_address(dst);
  p.src_port = sport;
  p.dst_port = dport;
  p.packet_size = size;
  return p;
}

struct ProcessorFixture {
  boost::asio::io_context io;
  velmora::async::ManualClock clock;
  ProcessorFixture() { clock.attach(io); }
  ~ProcessorFixture() { clock.detach(io); }
  AclProcessorPtr make(const std::optional<::acl::Acl>& acl, std::optional<AclTables> tables = std::nullopt) {
    auto p = AclProcessor::create(acl, std::move(tables), io.get_executor(), clock);
    clock.run_until_idle();
    return p;
  }
};

std::uint64_t global(const AclProcessor& p, const std::string& name) {
  const auto stats = p.stats();
  auto it = stats.global().find(name);
  return it == stats.global().end() ? 0 : it->second;
}

TEST(AclProcessor, EvaluationOrderAndDefaults) {
  ProcessorFixture f;
  // Earlier chain first whatever the priorities; equal priorities in configuration order; the first chain of a
  // type gives the default even when disabled.
  auto acl = make_acl({
      {::acl::Inbound, ::acl::Drop, false, {{1000, ::acl::Allow}}},
      {::acl::Inbound, ::acl::Allow, true, {{10, ::acl::Drop, ::acl::Udp, {"53"}, {}, 0, 0, false, "first"}}},
      {::acl::Inbound, ::acl::Allow, true,
       {{100, ::acl::Allow, ::acl::Udp, {"53"}, {}, 0, 0, false, "late-high"},
        {5, ::acl::Allow, ::acl::Udp, {"54"}, {}, 0, 0, false, "eq-a"},
        {5, ::acl::Drop, ::acl::Udp, {"54"}, {}, 0, 0, false, "eq-b"}}},
      {::acl::Outbound, ::acl::Drop, true, {}},
  });
  auto p = f.make(acl);
  EXPECT_EQ(p->process_packet(udp("10.0.0.2", 1, "10.0.0.1", 53), ChainType::Inbound), Action::Drop);
  EXPECT_EQ(p->process_packet(udp("10.0.0.2", 1, "10.0.0.1", 54), ChainType::Inbound), Action::Allow);
  EXPECT_EQ(p->process_packet(udp("10.0.0.2", 1, "10.0.0.1", 99), ChainType::Inbound), Action::Drop);
  EXPECT_EQ(p->process_packet(udp("10.0.0.2", 1, "10.0.0.1", 99), ChainType::Outbound), Action::Drop);
  EXPECT_EQ(p->process_packet(udp("10.0.0.2", 1, "10.0.0.1", 99), ChainType::Forward), Action::Allow);
  ASSERT_EQ(p->rules(ChainType::Inbound).size(), 4u);  // the disabled chain's rule is gone
  EXPECT_EQ(p->rules(ChainType::Inbound)[0].stats->rule.name(), "first");
  EXPECT_EQ(p->rules(ChainType::Inbound)[1].stats->rule.name(), "late-high");
  const auto before = p->stats().global();
  EXPECT_EQ(p->process_packet(udp("10.0.0.2", 1, "10.0.0.1", 99), ChainType::Unspecified), Action::Drop);
  EXPECT_EQ(p->stats().global().size(), before.size());
  EXPECT_EQ(global(*p, "DefaultDrops"), 2u);
  EXPECT_EQ(global(*p, "DefaultAllows"), 1u);
}

TEST(AclProcessor, CacheHitsAndCounts) {
  ProcessorFixture f;
  auto p = f.make(make_acl({{::acl::Inbound, ::acl::Allow, true, {{1, ::acl::Allow, ::acl::Udp, {"80"}}}}}));
  for (int i = 0; i < 3; ++i) EXPECT_EQ(p->process_packet(udp("10.0.0.2", 5, "10.0.0.1", 80), ChainType::Inbound), Action::Allow);
  for (int i = 0; i < 2; ++i) EXPECT_EQ(p->process_packet(udp("10.0.0.2", 5, "10.0.0.1", 81), ChainType::Inbound), Action::Allow);
  const auto s = p->stats();
  ASSERT_EQ(s.rules_size(), 1);
  EXPECT_EQ(s.rules(0).stat().packet_count(), 3u);
  EXPECT_EQ(s.rules(0).stat().byte_count(), 300u);
  EXPECT_EQ(s.global().at("RuleMatches"), 1u);
  EXPECT_EQ(s.global().at("DefaultAllows"), 1u);
  EXPECT_EQ(s.global().at("CacheHits"), 3u);
  EXPECT_EQ(s.global().at("CacheSize"), 2u);
  EXPECT_EQ(s.global().at("CacheMaxSize"), 1024u);
  // A reload keeps the counters (shared) and starts the rules' counts and the cache afresh.
  auto q = f.make(make_acl({{::acl::Inbound, ::acl::Allow, true, {{1, ::acl::Allow, ::acl::Udp, {"80"}}}}}),
                  p->tables());
  EXPECT_EQ(q->process_packet(udp("10.0.0.2", 5, "10.0.0.1", 80), ChainType::Inbound), Action::Allow);
  EXPECT_EQ(global(*q, "RuleMatches"), 2u);
  EXPECT_EQ(q->stats().rules(0).stat().packet_count(), 1u);
}

TEST(AclProcessor, CacheCleanupAtOnceAndByAge) {
  ProcessorFixture f;
  auto p = f.make(std::nullopt);
  for (std::uint32_t i = 0; i < 2049; ++i) {
    (void)p->process_packet(udp("10.0.0.2", static_cast<std::uint16_t>(i + 1), "10.0.0.1", 80), ChainType::Inbound);
  }
  EXPECT_EQ(p->cache_size(), 820u);
  // The oldest went: with a moving clock, the first flows are gone and the last ones stay.
  ProcessorFixture g;
  auto q = g.make(std::nullopt);
  for (std::uint32_t i = 0; i < 2049; ++i) {
    (void)q->process_packet(udp("10.0.0.2", static_cast<std::uint16_t>(i + 1), "10.0.0.1", 80), ChainType::Inbound);
    g.clock.advance(milliseconds(1));
  }
  EXPECT_EQ(q->cache_size(), 820u);
  const auto hits = global(*q, "CacheHits");
  (void)q->process_packet(udp("10.0.0.2", 2049, "10.0.0.1", 80), ChainType::Inbound);
  EXPECT_EQ(global(*q, "CacheHits"), hits + 1);
  (void)q->process_packet(udp("10.0.0.2", 1, "10.0.0.1", 80), ChainType::Inbound);
  EXPECT_EQ(global(*q, "CacheHits"), hits + 1);
  // Age sweep of the periodic task: 15 s without a hit.
  g.clock.advance(seconds(20));
  EXPECT_EQ(q->cache_size(), 0u);
}

TEST(AclProcessor, RateLimitsAndTheirBuckets) {
  ProcessorFixture f;
  const auto limited = [](std::uint32_t rate, std::uint32_t burst) {
    return make_acl({{::acl::Inbound, ::acl::Allow, true,
                      {{1, ::acl::Allow, ::acl::Udp, {"80"}, {}, rate, burst},
                       {1, ::acl::Allow, ::acl::Udp, {"81"}, {}, rate, burst}}}});
  };
  auto p = f.make(limited(5, 5));
  int passed = 0;
  for (int i = 0; i < 10; ++i) passed += p->process_packet(udp("10.0.0.2", 5, "10.0.0.1", 80), ChainType::Inbound) == Action::Allow;
  EXPECT_EQ(passed, 5);
  // The rule of equal priority has its own bucket.
  EXPECT_EQ(p->process_packet(udp("10.0.0.2", 5, "10.0.0.1", 81), ChainType::Inbound), Action::Allow);
  // 5 per second refills one token every 200 ms (fractions carried over the 10 ms ticks).
  f.clock.advance(milliseconds(210));
  EXPECT_EQ(p->process_packet(udp("10.0.0.2", 5, "10.0.0.1", 80), ChainType::Inbound), Action::Allow);
  EXPECT_EQ(p->process_packet(udp("10.0.0.2", 5, "10.0.0.1", 80), ChainType::Inbound), Action::Drop);
  // An unchanged rule keeps its (empty) bucket over a reload; a changed limit starts full.
  auto same = f.make(limited(5, 5), p->tables());
  EXPECT_EQ(same->process_packet(udp("10.0.0.2", 5, "10.0.0.1", 80), ChainType::Inbound), Action::Drop);
  auto changed = f.make(limited(5, 6), same->tables());
  EXPECT_EQ(changed->process_packet(udp("10.0.0.2", 5, "10.0.0.1", 80), ChainType::Inbound), Action::Allow);
  // Burst 0 never passes; rate 0 ignores the burst.
  auto zero = f.make(make_acl({{::acl::Inbound, ::acl::Allow, true,
                                {{1, ::acl::Allow, ::acl::Udp, {"80"}, {}, 10, 0},
                                 {1, ::acl::Allow, ::acl::Udp, {"81"}, {}, 0, 0}}}}));
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(zero->process_packet(udp("10.0.0.2", 5, "10.0.0.1", 80), ChainType::Inbound), Action::Drop);
    EXPECT_EQ(zero->process_packet(udp("10.0.0.2", 5, "10.0.0.1", 81), ChainType::Inbound), Action::Allow);
  }
}

TEST(AclProcessor, CacheHitWhoseBucketWasSweptWalksTheRules) {
  ProcessorFixture f;
  auto p = f.make(make_acl({{::acl::Inbound, ::acl::Allow, true, {{1, ::acl::Allow, ::acl::Udp, {"80"}, {}, 1, 1}}}}));
  EXPECT_EQ(p->process_packet(udp("10.0.0.2", 5, "10.0.0.1", 80), ChainType::Inbound), Action::Allow);
  EXPECT_EQ(p->process_packet(udp("10.0.0.2", 5, "10.0.0.1", 80), ChainType::Inbound), Action::Drop);
  // The bucket goes after 20 s unused, the cache entry stays while fresh: sweep the buckets only.
  f.clock.advance(seconds(21));
  p->tables().buckets->clear();
  (void)p->process_packet(udp("10.0.0.2", 5, "10.0.0.1", 80), ChainType::Inbound);  // refresh a cache entry
  const auto matches = global(*p, "RuleMatches");
  EXPECT_EQ(p->tables().buckets->len(), 1u);
  EXPECT_EQ(matches, 2u);
}

TEST(AclProcessor, ConnectionTracking) {
  ProcessorFixture f;
  auto p = f.make(make_acl({{::acl::Inbound, ::acl::Allow, true,
                             {{2, ::acl::Drop, ::acl::Udp, {"81"}, {}, 0, 0, true},
                              {1, ::acl::Allow, ::acl::Any, {}, {}, 0, 0, true}}}}));
  (void)p->process_packet(udp("10.0.0.2", 5, "10.0.0.1", 80, 60), ChainType::Inbound);
  auto s = p->stats();
  ASSERT_EQ(s.conn_track_size(), 1);
  EXPECT_EQ(s.conn_track(0).state(), ::acl::New);
  EXPECT_EQ(s.conn_track(0).packet_count(), 1u);
  EXPECT_EQ(s.conn_track(0).src_addr().port(), 5u);
  f.clock.advance(seconds(1));
  (void)p->process_packet(udp("10.0.0.2", 5, "10.0.0.1", 80, 40), ChainType::Inbound);
  s = p->stats();
  EXPECT_EQ(s.conn_track(0).state(), ::acl::Established);
  EXPECT_EQ(s.conn_track(0).packet_count(), 2u);
  EXPECT_EQ(s.conn_track(0).byte_count(), 100u);
  // A stateful Drop tracks nothing.
  EXPECT_EQ(p->process_packet(udp("10.0.0.2", 5, "10.0.0.1", 81), ChainType::Inbound), Action::Drop);
  EXPECT_EQ(p->stats().conn_track_size(), 1);
  // ICMP between two addresses shares one entry (ports 0).
  PacketInfo icmp = udp("10.0.0.2", 0, "10.0.0.1", 0);
  icmp.protocol = 3;
  icmp.src_port.reset();
  icmp.dst_port.reset();
  (void)p->process_packet(icmp, ChainType::Inbound);
  const auto icmp_key = ConnKey::of(icmp);
  EXPECT_TRUE(p->tables().conn_track->contains(icmp_key));
  EXPECT_EQ(icmp_key.text(), "10.0.0.2:0->10.0.0.1:0");
  // More than 60 s of silence and a sweep remove the entries: the sweep at 60 s (59 s of silence) keeps them,
  // the one at 80 s removes them.
  f.clock.advance(seconds(59));
  EXPECT_EQ(p->stats().conn_track_size(), 2);
  f.clock.advance(seconds(20));
  EXPECT_EQ(p->stats().conn_track_size(), 0);
}

TEST(AclProcessor, ConnectionKeysKeepFamiliesApart) {
  const auto v4 = ConnKey::of(boost::asio::ip::make_address("1.2.3.4"), 5, boost::asio::ip::make_address("10.0.0.1"), 80);
  const auto mapped =
      ConnKey::of(boost::asio::ip::make_address("::ffff:1.2.3.4"), 5, boost::asio::ip::make_address("10.0.0.1"), 80);
  EXPECT_NE(v4, mapped);
  EXPECT_EQ(v4.text(), "1.2.3.4:5->10.0.0.1:80");
  EXPECT_EQ(mapped.text(), "::ffff:1.2.3.4:5->10.0.0.1:80");
  const auto v6 = ConnKey::of(boost::asio::ip::make_address("fd00::2"), 0, boost::asio::ip::make_address("fd00::1"), 443);
  EXPECT_EQ(v6.text(), "fd00::2:0->fd00::1:443");
  EXPECT_EQ(v6, ConnKey::of(boost::asio::ip::make_address("fd00::2"), 0, boost::asio::ip::make_address("fd00::1"), 443));
}

// A flow whose rule-cache entry outlives its tracked connection (removed by the sweep: here the wall clock went
// back, so its last packet lies ahead) is tracked anew by its next packet, not counted on the removed one.
TEST(AclProcessor, CachedFlowWhoseConnectionWasSweptIsTrackedAnew) {
  ProcessorFixture f;
  auto p = f.make(make_acl({{::acl::Inbound, ::acl::Allow, true, {{1, ::acl::Allow, ::acl::Udp, {}, {}, 0, 0, true}}}}));
  (void)p->process_packet(udp("10.0.0.2", 5, "10.0.0.1", 80, 10), ChainType::Inbound);
  (void)p->process_packet(udp("10.0.0.2", 5, "10.0.0.1", 80, 10), ChainType::Inbound);
  ASSERT_EQ(p->stats().conn_track(0).packet_count(), 2u);
  f.clock.set_wall(f.clock.wall_now() - seconds(3600));
  p->expire_connections_once();
  ASSERT_EQ(p->stats().conn_track_size(), 0);
  const auto hits = global(*p, "CacheHits");
  (void)p->process_packet(udp("10.0.0.2", 5, "10.0.0.1", 80, 30), ChainType::Inbound);
  EXPECT_EQ(global(*p, "CacheHits"), hits + 1);  // answered by the cache entry
  auto s = p->stats();
  ASSERT_EQ(s.conn_track_size(), 1);
  EXPECT_EQ(s.conn_track(0).packet_count(), 1u);
  EXPECT_EQ(s.conn_track(0).byte_count(), 30u);
  EXPECT_EQ(s.conn_track(0).state(), ::acl::New);
  // Its later packets count on the new connection.
  (void)p->process_packet(udp("10.0.0.2", 5, "10.0.0.1", 80, 30), ChainType::Inbound);
  s = p->stats();
  EXPECT_EQ(s.conn_track(0).packet_count(), 2u);
  EXPECT_EQ(s.conn_track(0).state(), ::acl::Established);
}

// Threads judging the packets of one tracked flow at once, its first packets among them: no packet goes uncounted
// (neither a first packet whose entry another thread made first, nor a later one).
TEST(AclProcessor, ConnectionTrackingCountsEveryPacketOfThreadsAtOnce) {
  ProcessorFixture f;
  auto p = f.make(make_acl({{::acl::Inbound, ::acl::Allow, true, {{1, ::acl::Allow, ::acl::Udp, {}, {}, 0, 0, true}}}}));
  constexpr int kThreads = 4, kEach = 20000;
  std::atomic<int> ready{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&] {
      ready.fetch_add(1);
      while (ready.load() < kThreads) {
      }
      for (int i = 0; i < kEach; ++i) (void)p->process_packet(udp("10.0.0.2", 5, "10.0.0.1", 80, 10), ChainType::Inbound);
    });
  }
  for (auto& t : threads) t.join();
  const auto s = p->stats();
  ASSERT_EQ(s.conn_track_size(), 1);
  EXPECT_EQ(s.conn_track(0).packet_count(), std::uint64_t{kThreads} * kEach);
  EXPECT_EQ(s.conn_track(0).byte_count(), std::uint64_t{kThreads} * kEach * 10);
  EXPECT_EQ(s.conn_track(0).state(), ::acl::Established);
}

// Counters and rule statistics count in stripes that the first threads own alone (plain stores) and later ones
// share (atomic adds); threads that end hand their stripe to the next. Waves of threads, more at once than there
// are owned stripes, some ending while others count: no count is lost on either kind of stripe.
TEST(AclProcessor, CountsOfManyThreadsComingAndGoingAreExact) {
  ProcessorFixture f;
  auto p = f.make(make_acl({{::acl::Inbound, ::acl::Drop, true, {{1, ::acl::Allow, ::acl::Udp, {}, {}, 0, 0, false}}}}));
  constexpr int kWaves = 3, kThreads = 20, kEach = 2000;
  for (int wave = 0; wave < kWaves; ++wave) {
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&, t] {
        // Odd threads judge half as many packets, so that threads end while others still count.
        const int n = t % 2 == 0 ? kEach : kEach / 2;
        for (int i = 0; i < n; ++i) (void)p->process_packet(udp("10.0.0.2", 5, "10.0.0.1", 80, 10), ChainType::Inbound);
      });
    }
    for (auto& t : threads) t.join();
  }
  const std::uint64_t packets = std::uint64_t{kWaves} * (kThreads / 2) * (kEach + kEach / 2);
  const auto s = p->stats();
  EXPECT_EQ(global(*p, "CacheHits") + global(*p, "RuleMatches"), packets);
  ASSERT_EQ(s.rules_size(), 1);
  EXPECT_EQ(s.rules(0).stat().packet_count(), packets);
  EXPECT_EQ(s.rules(0).stat().byte_count(), packets * 10);
}

TEST(AclProcessor, ConnectionTrackingIsBounded) {
  ProcessorFixture f;
  auto p = f.make(make_acl({{::acl::Inbound, ::acl::Allow, true, {{1, ::acl::Allow, ::acl::Any, {}, {}, 0, 0, true}}}}));
  for (std::uint32_t i = 0; i < kConnTrackLimit + 10; ++i) {
    const std::string src = "10." + std::to_string((i >> 16) & 255) + "." + std::to_string((i >> 8) & 255) + "." +
                            std::to_string(i & 255);
    ASSERT_EQ(p->process_packet(udp(src, 5, "10.200.0.1", 80), ChainType::Inbound), Action::Allow);
  }
  EXPECT_EQ(p->tables().conn_track->len(), kConnTrackLimit);
  // A cached flow left untracked is tracked by its next packet once there is room.
  const PacketInfo last = udp("10.1.0.9", 5, "10.200.0.1", 80);
  ASSERT_FALSE(p->tables().conn_track->contains(ConnKey::of(last)));
  (void)p->tables().conn_track->remove(ConnKey::of(udp("10.0.0.0", 5, "10.200.0.1", 80)));
  (void)p->process_packet(last, ChainType::Inbound);
  EXPECT_TRUE(p->tables().conn_track->contains(ConnKey::of(last)));
}

}  // namespace
