#include "route_test_support.hpp"

#include "tarnwick/route/peer_ospf_route_table.hpp"
#include "velmora/log/capture.hpp"

#include <algorithm>
#include <mutex>
#include <random>

namespace tarnwick::peers {
namespace {

using testing::RouteFixture;
using testing::v4;

TEST(RouteTable, OwnNodeAloneGetsItsOwnEntry) {
  RouteFixture f(1);
  f.put(1, 1, {});
  f.rebuild();
  const auto v = f.svc->synced_route_info.version.get();
  for (bool cost : {false, true}) {
    auto hop = f.hop(1, cost);
    ASSERT_TRUE(hop);
    EXPECT_EQ(*hop, (NextHopInfo{1, 0, 0, v}));
  }
}

TEST(RouteTable, RelayAvoidingPeerIsPassedByLeastHopWithoutItsPenaltyInLatency) {
  // 1 -> 2 -> 3 where 2 avoids relaying; and the longer chain 1 -> 4 -> 5 -> 6 -> 3.
  RouteFixture f(1);
  f.put(1, 1, {2, 4});
  f.put(2, 1, {1, 3}, /*avoid_relay=*/true);
  f.put(3, 1, {2, 6});
  f.put(4, 1, {1, 5});
  f.put(5, 1, {4, 6});
  f.put(6, 1, {5, 3});
  f.rebuild();
  auto hop = f.hop(3);
  ASSERT_TRUE(hop);
  EXPECT_EQ(hop->next_hop_peer_id, 4u);
  EXPECT_EQ(hop->path_len, 4u);

  // Without the second chain the only path goes through 2; the penalty is taken out of path_latency.
  RouteFixture g(1);
  g.put(1, 1, {2});
  g.put(2, 1, {1, 3}, true);
  g.put(3, 1, {2});
  g.rebuild();
  for (bool cost : {false, true}) {
    auto h = g.hop(3, cost);
    ASSERT_TRUE(h);
    EXPECT_EQ(h->next_hop_peer_id, 2u);
    EXPECT_EQ(h->path_len, 2u);
    EXPECT_EQ(h->path_latency, 2);
  }
}

TEST(RouteTable, LeastCostTakesTheCheaperDetourAndLatencyIsTakenModuloThePenalty) {
  RouteFixture f(1);
  f.put(1, 1, {2, 3});
  f.put(2, 1, {3}, /*avoid_relay=*/true);
  f.put(3, 1, {2, 4});
  f.put(4, 1, {});
  auto calc = std::make_unique<testing::CostTable>();
  calc->costs = {{{1, 2}, 50}, {{1, 3}, 5}, {{3, 2}, 5}, {{2, 3}, 35}, {{3, 4}, 3}};
  f.svc->cost_calculator = std::move(calc);
  f.rebuild();
  // Direct neighbour 2 is reached more cheaply through 3.
  auto to2 = f.hop(2, true);
  ASSERT_TRUE(to2);
  EXPECT_EQ(to2->next_hop_peer_id, 3u);
  EXPECT_EQ(to2->path_len, 2u);
  EXPECT_EQ(to2->path_latency, 10);
  // The least-hop table keeps the direct link.
  EXPECT_EQ(f.hop(2)->next_hop_peer_id, 2u);
  EXPECT_EQ(f.hop(2)->path_latency, 50);

  // A path through one penalised link: 2147483647 + 40 gives 40; exactly 2147483647 gives 0.
  RouteFixture g(1);
  g.put(1, 1, {2});
  g.put(2, 1, {3}, true);
  g.put(3, 1, {});
  auto c2 = std::make_unique<testing::CostTable>();
  c2->costs = {{{1, 2}, 30}, {{2, 3}, 10}};
  g.svc->cost_calculator = std::move(c2);
  g.rebuild();
  EXPECT_EQ(g.hop(3, true)->path_latency, 40);
  auto c3 = std::make_unique<testing::CostTable>();
  c3->costs = {{{1, 2}, 0}, {{2, 3}, 0}};
  g.svc->cost_calculator = std::move(c3);
  g.svc->synced_route_info.version.inc();
  g.rebuild();
  EXPECT_EQ(g.hop(3, true)->path_latency, 0);
}

TEST(RouteTable, UnchangedVersionKeepsNextHopsAndStaleEntriesWaitForRemoval) {
  RouteFixture f(1);
  f.put(1, 1, {2, 3});
  f.put(2, 1, {4});
  f.put(3, 1, {4});
  f.put(4, 1, {});
  auto calc = std::make_unique<testing::CostTable>();
  calc->costs = {{{1, 2}, 1}, {{1, 3}, 9}};
  auto* raw = calc.get();
  f.svc->cost_calculator = std::move(calc);
  f.rebuild();
  EXPECT_EQ(f.hop(4, true)->next_hop_peer_id, 2u);
  raw->costs = {{{1, 2}, 9}, {{1, 3}, 1}};
  f.rebuild();  // same database version: nothing is rewritten
  EXPECT_EQ(f.hop(4, true)->next_hop_peer_id, 2u);
  f.svc->synced_route_info.version.inc();
  f.rebuild();
  EXPECT_EQ(f.hop(4, true)->next_hop_peer_id, 3u);

  // 4 becomes unreachable at a larger version: its old entry stays, stale, until the removal.
  {
    std::unique_lock lock(f.svc->synced_route_info.conn_map_mutex);
    f.svc->synced_route_info.conn_map.insert(2, RouteConnInfo{{}, 2, {}});
    f.svc->synced_route_info.conn_map.insert(3, RouteConnInfo{{}, 2, {}});
  }
  f.svc->synced_route_info.version.inc();
  f.rebuild();
  EXPECT_FALSE(f.hop(4));
  EXPECT_TRUE(f.svc->route_table.next_hop_map.contains(4));
  EXPECT_TRUE(f.svc->route_table.peer_infos.contains(4));
  remove_stale_entries(f.svc->route_table);
  EXPECT_FALSE(f.svc->route_table.next_hop_map.contains(4));
  EXPECT_FALSE(f.svc->route_table.peer_infos.contains(4));
}

TEST(RouteTable, MissingOwnRecordSkipsTheRebuildAndOldEntriesFallOut) {
  RouteFixture f(1);
  f.put(1, 1, {2});
  auto& two = f.put(2, 1, {1});
  two.mutable_ipv4_addr()->set_addr(0x0a000002);
  two.add_proxy_cidrs("10.9.0.0/16");
  f.rebuild();
  EXPECT_TRUE(f.hop(2));
  EXPECT_EQ(lookup_peer_id_by_ipv4(f.svc->route_table, v4(10, 0, 0, 2), std::nullopt), 2u);
  {
    std::unique_lock lock(f.svc->synced_route_info.peer_infos_mutex);
    f.svc->synced_route_info.peer_infos.find_mutable(1)->set_version(0);
  }
  f.svc->synced_route_info.version.inc();
  velmora::log::ScopedLogCapture logs;
  f.rebuild();
  EXPECT_EQ(logs.count("my peer id is missing in graph, skip next-hop rebuild this round"), 2u);
  EXPECT_FALSE(f.hop(2));
  EXPECT_FALSE(f.svc->route_table.next_hop_map.contains(2));
  EXPECT_FALSE(lookup_peer_id_by_ipv4(f.svc->route_table, v4(10, 0, 0, 2), std::nullopt));
  // The proxied networks of the previous tries stay.
  EXPECT_EQ(lookup_peer_id_by_ipv4(f.svc->route_table, v4(10, 9, 1, 1), std::nullopt), 2u);
}

TEST(RouteTable, FewestHopsOwnsASharedAddressAndProxyNetworksFollowTheRules) {
  RouteFixture f(1);
  auto& me = f.put(1, 1, {2});
  me.add_proxy_cidrs("10.1.0.0/16");
  auto& two = f.put(2, 1, {1, 3});
  two.mutable_ipv4_addr()->set_addr(0x0a000063);  // 10.0.0.99
  two.add_proxy_cidrs("10.1.2.0/24");            // covered by our own network: skipped
  two.add_proxy_cidrs("10.0.0.0/8");
  two.add_proxy_cidrs("10.1.2.3/24");            // host bits set: invalid
  two.add_proxy_cidrs("10.2.2.3");               // a single host
  auto& three = f.put(3, 1, {2});
  three.mutable_ipv4_addr()->set_addr(0x0a000063);
  velmora::log::ScopedLogCapture logs;
  f.rebuild();
  EXPECT_EQ(f.hop(3)->path_len, 2u);
  EXPECT_EQ(lookup_peer_id_by_ipv4(f.svc->route_table, v4(10, 0, 0, 99), std::nullopt), 2u);
  EXPECT_EQ(logs.count("invalid proxy cidr: 10.1.2.3/24, from peer: 2"), 2u);  // once per table
  auto trie = f.svc->route_table.cidr_peer_id_map.load();
  std::set<std::string> published;
  for (const auto& [n, o] : trie->entries()) published.insert(velmora::net::to_string(n) + "=" + std::to_string(o.peer_id));
  EXPECT_EQ(published, (std::set<std::string>{"10.0.0.0/8=2", "10.1.0.0/16=1", "10.2.2.3=2"}));
}

TEST(RouteLookup, AddressOwnersFollowExactMapOwnNetworkThenLongestPrefix) {
  RouteFixture f(1);
  f.put(1, 1, {2, 3});
  auto& two = f.put(2, 1, {1});
  two.mutable_ipv4_addr()->set_addr(0x0a000005);  // 10.0.0.5, inside our own /24
  two.add_proxy_cidrs("10.1.0.0/16");
  two.add_proxy_cidrs("10.0.0.0/24");
  auto& three = f.put(3, 1, {1});
  three.add_proxy_cidrs("10.1.2.0/24");
  f.rebuild();
  const auto& t = f.svc->route_table;
  const velmora::net::Ipv4Inet own24{v4(10, 0, 0, 1), 24};
  struct Case {
    velmora::net::Ipv4Addr addr;
    std::optional<velmora::net::Ipv4Inet> own;
    std::optional<std::uint32_t> want;
  } cases[] = {
      {v4(10, 0, 0, 5), own24, 2},                                     // assigned: found despite our network
      {v4(10, 0, 0, 7), own24, std::nullopt},                          // our network: no proxy consulted
      {v4(10, 0, 0, 7), velmora::net::Ipv4Inet{v4(10, 0, 0, 1), 32}, 2},      // /32: only our own address is ours
      {v4(10, 0, 0, 1), velmora::net::Ipv4Inet{v4(10, 0, 0, 1), 32}, std::nullopt},
      {v4(10, 1, 2, 9), velmora::net::Ipv4Inet{v4(10, 0, 0, 1), 0}, std::nullopt},  // /0: everything is ours
      {v4(10, 1, 2, 9), std::nullopt, 3},                              // longer prefix wins
      {v4(10, 1, 3, 9), std::nullopt, 2},
      {v4(192, 168, 0, 1), std::nullopt, std::nullopt},
  };
  for (const auto& c : cases)
    EXPECT_EQ(lookup_peer_id_by_ipv4(t, c.addr, c.own), c.want) << velmora::net::to_string(velmora::net::Ipv4Inet{c.addr, 32});
}

TEST(RouteLookup, Ipv6OwnersUseTheirOwnMapsOnly) {
  RouteFixture f(1);
  f.put(1, 1, {2});
  auto& two = f.put(2, 1, {1});
  auto a = velmora::net::parse_ipv6_inet("fd00::2/64");
  ASSERT_TRUE(a);
  *two.mutable_ipv6_addr() = proto::inet_message(*a);
  two.add_proxy_cidrs("fd10::/32");
  two.mutable_ipv4_addr()->set_addr(0x0a000002);
  f.rebuild();
  auto addr = [](const char* text) { return velmora::net::parse_ipv6_inet(text).value().address; };
  const auto own = velmora::net::parse_ipv6_inet("fd00::1/64").value();
  EXPECT_EQ(lookup_peer_id_by_ipv6(f.svc->route_table, addr("fd00::2"), own), 2u);
  EXPECT_EQ(lookup_peer_id_by_ipv6(f.svc->route_table, addr("fd00::3"), own), std::nullopt);
  EXPECT_EQ(lookup_peer_id_by_ipv6(f.svc->route_table, addr("fd10::3"), own), 2u);
  // The IPv4 address 10.0.0.2 written as an IPv4-mapped IPv6 address is not found in the IPv4 maps.
  EXPECT_EQ(lookup_peer_id_by_ipv6(f.svc->route_table, addr("::ffff:10.0.0.2"), own), std::nullopt);
}

// Keeps the warnings only: a rebuild sees Debug logging off, as in a running node.
class WarningSink final : public velmora::log::Sink {
 public:
  bool enabled(velmora::log::Level level, std::string_view) const override {
    return level == velmora::log::Level::Warn || level == velmora::log::Level::Error;
  }
  void write(const velmora::log::Record& record) override {
    std::lock_guard lock(mutex);
    messages.emplace_back(record.message);
  }
  velmora::log::Level max_level() const override { return velmora::log::Level::Warn; }
  std::size_t count(std::string_view message) {
    std::lock_guard lock(mutex);
    return static_cast<std::size_t>(std::count(messages.begin(), messages.end(), message));
  }
  std::mutex mutex;
  std::vector<std::string> messages;
};

// Everything a caller can read of the two tables: next hops (without their stamps), records (version and address),
// address owners and the published networks.
std::string observable(const PeerRouteServiceImpl& svc, std::uint32_t max_peer) {
  std::string out;
  for (const auto* table : {&svc.route_table, &svc.route_table_with_cost}) {
    for (std::uint32_t p = 1; p <= max_peer; ++p) {
      if (auto h = table->valid_next_hop(p))
        out += std::to_string(p) + "->" + std::to_string(h->next_hop_peer_id) + "/" + std::to_string(h->path_len) +
               "/" + std::to_string(h->path_latency) + " ";
      if (auto r = table->peer_infos.get(p))
        out += "r" + std::to_string(p) + "@" + std::to_string(r->version()) + ":" + std::to_string(r->ipv4_addr().addr()) +
               " ";
      if (auto o = lookup_peer_id_by_ipv4(*table, v4(10, 0, 0, static_cast<std::uint8_t>(p)), std::nullopt))
        out += "a" + std::to_string(p) + "=" + std::to_string(*o) + " ";
      if (auto o = lookup_peer_id_by_ipv4(*table, v4(10, 9, static_cast<std::uint8_t>(p), 1), std::nullopt))
        out += "n" + std::to_string(p) + "=" + std::to_string(*o) + " ";
    }
    for (const auto& [n, o] : table->cidr_peer_id_map.load()->entries())
      out += velmora::net::to_string(n) + "=" + std::to_string(o.peer_id) + " ";
    out += "| ";
  }
  return out;
}

// A graph reading written out whole: node order, every edge with its weight and list links, the start, the own
// networks and the record versions.
std::string dump(const RouteGraphSnapshot& s) {
  std::string out = "start " + (s.start ? std::to_string(*s.start) : "-") + " nodes";
  for (const auto& n : s.graph.nodes) out += " " + std::to_string(n.peer_id) + ":" + std::to_string(n.first_edge);
  out += " edges";
  for (const auto& e : s.graph.edges)
    out += " " + std::to_string(e.source) + ">" + std::to_string(e.target) + "@" + std::to_string(e.weight) + "^" +
           std::to_string(e.next_edge);
  out += " records";
  for (const auto v : s.record_versions) out += " " + std::to_string(v);
  out += " own";
  for (const auto& n : s.local_proxy_cidrs) out += " " + std::visit([](const auto& v) { return velmora::net::to_string(v); }, n);
  return out;
}

void forget_graph_shape(const SyncedRouteInfo& db) { db.graph_shape.store(std::make_shared<const RouteGraphShape>()); }

TEST(RouteTable, RebuildsThatLeaveUnchangedPeersAloneShowWhatFullPublicationsShow) {
  // Two databases take the same random changes, through every writer of records and connection lists; one table
  // rebuilds as a node does (Debug off, the graph reading kept while nothing was written), the other reads the
  // graph afresh and rebuilds under a capture of every level, which makes every rebuild publish in full. Callers
  // must see the same in both.
  constexpr std::uint32_t kPeers = 12;
  RouteFixture quick(1), full(1);
  auto calc_for = [](RouteFixture& f) {
    auto calc = std::make_unique<testing::CostTable>();
    auto* raw = calc.get();
    f.svc->cost_calculator = std::move(calc);
    return raw;
  };
  testing::CostTable* costs[] = {calc_for(quick), calc_for(full)};
  std::mt19937 rng(16);
  std::vector<std::set<std::uint32_t>> links(kPeers + 1);
  std::vector<std::uint32_t> versions(kPeers + 1, 1);
  std::vector<std::uint32_t> addr(kPeers + 1), net(kPeers + 1);
  std::vector<bool> avoids(kPeers + 1);
  for (std::uint32_t p = 1; p <= kPeers; ++p) {
    addr[p] = p;
    net[p] = p;
    links[p].insert(p % kPeers + 1);
    links[p % kPeers + 1].insert(p);
  }
  auto store = [&](std::uint32_t p) {
    for (auto* f : {&quick, &full}) {
      std::initializer_list<std::uint32_t> none{};
      auto& r = f->put(p, versions[p], none, avoids[p]);
      r.mutable_ipv4_addr()->set_addr(0x0a000000 + addr[p]);
      r.add_proxy_cidrs("10.9." + std::to_string(net[p]) + ".0/24");
      if (p == 3) r.add_proxy_cidrs("10.9.3.1/24");  // never parses: warned on every rebuild
      std::unique_lock lock(f->svc->synced_route_info.conn_map_mutex);
      f->svc->synced_route_info.conn_map.insert(p, RouteConnInfo{links[p], versions[p], f->clock.wall_now()});
    }
  };
  for (std::uint32_t p = 1; p <= kPeers; ++p) store(p);
  auto sink = std::make_shared<WarningSink>();
  int skipped = 0;
  for (int step = 0; step < 300; ++step) {
    const std::uint32_t p = 1 + rng() % kPeers;
    switch (rng() % 10) {
      case 0:  // a link comes or goes
      {
        const std::uint32_t q = 1 + rng() % kPeers;
        if (q == p) break;
        if (links[p].erase(q) == 0) links[p].insert(q);
        ++versions[p];
        store(p);
        break;
      }
      case 1:  // an address moves, often onto one another peer holds
        addr[p] = 1 + rng() % kPeers;
        ++versions[p];
        store(p);
        break;
      case 2:  // an announced network moves
        net[p] = 1 + rng() % kPeers;
        ++versions[p];
        store(p);
        break;
      case 3:
        avoids[p] = !avoids[p];
        ++versions[p];
        store(p);
        break;
      case 4:  // link costs change under the same records
      {
        const auto cost = static_cast<std::int32_t>(1 + rng() % 9);
        for (auto* c : costs) c->costs[{p, *links[p].begin()}] = cost;
        [[fallthrough]];
      }
      case 5:  // an address changed in place, the record keeping its version
        addr[p] = 1 + rng() % kPeers;
        for (auto* f : {&quick, &full}) {
          auto& db = f->svc->synced_route_info;
          {
            std::unique_lock lock(db.peer_infos_mutex);
            db.peer_infos.find_mutable(p)->mutable_ipv4_addr()->set_addr(0x0a000000 + addr[p]);
          }
          db.version.inc();
        }
        break;
      case 6:  // removed, then stored again under the same versions with another network and other links
        for (auto* f : {&quick, &full}) f->svc->synced_route_info.remove_peers({p});
        net[p] = 1 + rng() % kPeers;
        if (const std::uint32_t q = 1 + rng() % kPeers; q != p && links[p].erase(q) == 0) links[p].insert(q);
        store(p);
        break;
      case 7:  // a newer connection list alone, through the service's writer; a filler for a peer not yet known
      {
        const std::uint32_t q = 1 + rng() % kPeers;
        if (q == p) break;
        if (links[p].erase(q) == 0) links[p].insert(q);
        ++versions[p];
        for (auto* f : {&quick, &full}) {
          EXPECT_TRUE(f->svc->update_conn_info(p, versions[p], links[p]));
          f->svc->fill_missing_route_records({p, kPeers + 1});
          f->svc->synced_route_info.version.inc();
        }
        break;
      }
      default:  // nothing but the database version
        for (auto* f : {&quick, &full}) f->svc->synced_route_info.version.inc();
        break;
    }
    auto previous = velmora::log::set_sink(sink);
    const auto before = sink->messages.size();
    quick.rebuild();
    velmora::log::set_sink(previous);
    EXPECT_EQ(sink->count("invalid proxy cidr: 10.9.3.1/24, from peer: 3"), 2 * (step + 1U)) << "step " << step;
    EXPECT_GE(sink->messages.size(), before + 2);
    {
      velmora::log::ScopedLogCapture everything;
      forget_graph_shape(full.svc->synced_route_info);  // read afresh, as well as published in full
      full.rebuild();
    }
    if (step % 5 == 4) {
      remove_stale_entries(quick.svc->route_table);
      remove_stale_entries(full.svc->route_table);
    }
    const auto db_version = quick.svc->synced_route_info.version.get();
    if (auto own = quick.hop(1); own && own->version < db_version) ++skipped;
    ASSERT_EQ(observable(*quick.svc, kPeers), observable(*full.svc, kPeers)) << "step " << step;
    // Checked against the database itself, which both tables' code could get wrong alike: every reachable peer's
    // record copy is the stored record, and each network is owned by a reachable peer announcing it.
    for (const auto* table : {&quick.svc->route_table, &quick.svc->route_table_with_cost}) {
      for (std::uint32_t q = 1; q <= kPeers; ++q) {
        if (!table->valid_next_hop(q)) continue;
        const auto copy = table->peer_infos.get(q);
        ASSERT_TRUE(copy) << "step " << step << " peer " << q;
        EXPECT_EQ(copy->SerializeAsString(), quick.svc->synced_route_info.get_peer_info(q)->SerializeAsString())
            << "step " << step << " peer " << q;
      }
      for (std::uint32_t k = 1; k <= kPeers; ++k) {
        bool announced = false;
        for (std::uint32_t q = 1; q <= kPeers; ++q) announced |= net[q] == k && table->valid_next_hop(q).has_value();
        const auto owner = lookup_peer_id_by_ipv4(*table, v4(10, 9, static_cast<std::uint8_t>(k), 1), std::nullopt);
        EXPECT_EQ(owner.has_value(), announced) << "step " << step << " network " << k;
        if (owner) {
          EXPECT_EQ(net[*owner], k) << "step " << step << " network " << k;
        }
      }
    }
  }
  // The comparison means something only if the quick table did leave rebuilds alone.
  EXPECT_GT(skipped, 30);
}

// Every way the database's records and connection lists are written reaches the next graph reading, even where the
// versions the records carry say nothing changed; a reading with nothing written reuses the last one's shape.
TEST(RouteGraphReading, EveryWriterOfRecordsAndLinksIsSeenByTheNextReading) {
  using Db = SyncedRouteInfo;
  auto conns = [](Db& db, std::uint32_t p, std::set<std::uint32_t> to, std::uint32_t version) {
    std::unique_lock lock(db.conn_map_mutex);
    db.conn_map.insert(p, RouteConnInfo{std::move(to), version, {}});
  };
  struct Case {
    const char* writer;
    bool changes_graph;
    bool rereads;  // the maps were written, so the shape is read anew
    std::function<void(RouteFixture&, testing::CostTable&)> write;
  } cases[] = {
      {"nothing but the database version", false, false, [](RouteFixture& f, testing::CostTable&) {
         f.svc->synced_route_info.version.inc();
       }},
      {"the calculator's costs alone", true, false, [](RouteFixture&, testing::CostTable& c) { c.costs[{1, 2}] = 7; }},
      {"a newer record", true, true, [](RouteFixture& f, testing::CostTable&) { f.put(4, 2, {3, 5}, true); }},
      {"the same record stored again (only its place moves)", true, true,
       [](RouteFixture& f, testing::CostTable&) {
         auto& db = f.svc->synced_route_info;
         std::unique_lock lock(db.peer_infos_mutex);
         auto copy = *db.peer_infos.find(3);
         db.peer_infos.insert(3, copy);
       }},
      {"a record changed in place under its old version", true, true,
       [](RouteFixture& f, testing::CostTable&) {
         auto& db = f.svc->synced_route_info;
         std::unique_lock lock(db.peer_infos_mutex);
         db.peer_infos.find_mutable(2)->mutable_feature_flag()->set_avoid_relay_data(true);
       }},
      {"own record's networks", true, true,
       [](RouteFixture& f, testing::CostTable&) { f.put(1, 2, {2, 6}).add_proxy_cidrs("10.7.0.0/16"); }},
      {"own record gone to version 0", true, true,
       [](RouteFixture& f, testing::CostTable&) {
         auto& db = f.svc->synced_route_info;
         std::unique_lock lock(db.peer_infos_mutex);
         db.peer_infos.find_mutable(1)->set_version(0);
       }},
      {"update_my_peer_info republishing the own record", true, true,
       [](RouteFixture& f, testing::CostTable&) {
         f.ctx->set_hostname("elsewhere");
         EXPECT_TRUE(f.svc->update_my_peer_info());
       }},
      {"update_conn_info with a newer version", true, true,
       [](RouteFixture& f, testing::CostTable&) { EXPECT_TRUE(f.svc->update_conn_info(3, 2, {2})); }},
      {"update_conn_info refused (older version)", false, false,
       [](RouteFixture& f, testing::CostTable&) { EXPECT_FALSE(f.svc->update_conn_info(3, 1, {1, 2, 4, 5, 6})); }},
      {"remove_peers", true, true, [](RouteFixture& f, testing::CostTable&) { f.svc->synced_route_info.remove_peers({5}); }},
      {"removed and stored again under the same versions with other links", true, true,
       [conns](RouteFixture& f, testing::CostTable&) {
         auto& db = f.svc->synced_route_info;
         auto record = db.get_peer_info(5).value();
         db.remove_peers({5});
         {
           std::unique_lock lock(db.peer_infos_mutex);
           db.peer_infos.insert(5, record);
         }
         conns(db, 5, {1, 2, 3}, 1);
       }},
      {"a connection list replaced under its old version", true, true,
       [conns](RouteFixture& f, testing::CostTable&) { conns(f.svc->synced_route_info, 6, {1, 3}, 1); }},
      {"fill_missing_route_records (fillers of version 0 add no node)", false, true,
       [](RouteFixture& f, testing::CostTable&) { f.svc->fill_missing_route_records({1, 2, 9}); }},
      {"the connection map assigned whole", true, true,
       [](RouteFixture& f, testing::CostTable&) {
         auto& db = f.svc->synced_route_info;
         std::unique_lock lock(db.conn_map_mutex);
         RecencyMap<RouteConnInfo> other = db.conn_map;
         other.insert(2, RouteConnInfo{{1}, 1, {}});
         db.conn_map = std::move(other);
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.writer);
    RouteFixture f(1);
    auto calc = std::make_shared<testing::CostTable>();
    f.svc->cost_calculator = calc;
    for (std::uint32_t p = 1; p <= 6; ++p) f.put(p, 1, {p % 6 + 1, (p + 4) % 6 + 1});
    const auto& db = f.svc->synced_route_info;
    const auto before = dump(read_route_graph(1, db, *calc));
    const auto shape = db.graph_shape.load();
    c.write(f, *calc);
    const auto next = dump(read_route_graph(1, db, *calc));
    EXPECT_EQ(next != before, c.changes_graph) << next;
    EXPECT_EQ(db.graph_shape.load() != shape, c.rereads);
    forget_graph_shape(db);
    EXPECT_EQ(next, dump(read_route_graph(1, db, *calc)));
  }
}

TEST(RouteTable, CidrWithin) {
  auto n = [](const char* t) { return parse_ip_network(t).value(); };
  struct Case {
    const char* inner;
    const char* outer;
    bool want;
  } cases[] = {
      {"10.1.2.0/24", "10.1.0.0/16", true}, {"10.1.0.0/16", "10.1.2.0/24", false},
      {"10.1.0.0/16", "10.1.0.0/16", true}, {"10.2.0.0/24", "10.1.0.0/16", false},
      {"fd00::/64", "fd00::/16", true},     {"10.1.2.0/24", "::/0", false},
      {"10.1.2.3", "10.1.2.0/24", true},
  };
  for (const auto& c : cases) EXPECT_EQ(cidr_within(n(c.inner), n(c.outer)), c.want) << c.inner << " in " << c.outer;
  EXPECT_FALSE(parse_ip_network("10.1.2.3/24"));
}

}  // namespace
}  // namespace tarnwick::peers
