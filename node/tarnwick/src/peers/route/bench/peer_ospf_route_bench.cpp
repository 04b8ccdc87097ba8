// Rebuilding both route tables of a 250-peer network (random graph, every peer linked to 6 others, a few peers
// avoiding relaying, link costs 1..9) against the Boost Graph Library doing the same two searches (hop count with
// the relay penalty, then summed cost) with dijkstra_shortest_paths over the same links. Both sides build their
// graph from the links each time; ours also reads the database and writes the next hops, and publishes the records
// and addresses of every reachable peer when they differ from the table's last publication (the main figure
// rebuilds an unchanged database; a second one changes one record before every rebuild).
#include "tarnwick/proto/conversions.hpp"

#include <benchmark/benchmark.h>

#include <random>

#include <boost/graph/adjacency_list.hpp>
#include <boost/graph/dijkstra_shortest_paths.hpp>

#include "tarnwick/config/toml_config_loader.hpp"
#include "tarnwick/route/graph_algo.hpp"
#include "tarnwick/route/peer_ospf_route_service.hpp"
#include "velmora/bench_support/ratio_reporter.hpp"
#include "velmora/log/log.hpp"

namespace {

using namespace tarnwick;

constexpr std::uint32_t kPeers = 250;
constexpr std::uint32_t kDegree = 6;

class CostTable final : public peers::RouteCostCalculator {
 public:
  std::vector<std::int32_t> costs = std::vector<std::int32_t>((kPeers + 1) * (kPeers + 1), 1);  // [s * (n+1) + d]
  void begin_rebuild() override {}
  void end_rebuild() override {}
  std::int32_t edge_cost(std::uint32_t s, std::uint32_t d) const override { return costs[s * (kPeers + 1) + d]; }
  bool needs_rebuild() const override { return false; }
  std::string describe() const override { return "bench"; }
};

struct Network {
  std::vector<std::set<std::uint32_t>> links;  // by peer index (peer id = index + 1)
  std::vector<bool> avoids;
  std::shared_ptr<CostTable> costs = std::make_shared<CostTable>();
};

const Network& network() {
  static const Network net = [] {
    Network n;
    std::mt19937 rng(250);
    n.links.resize(kPeers);
    n.avoids.resize(kPeers);
    for (std::uint32_t i = 0; i < kPeers; ++i) {
      n.avoids[i] = rng() % 25 == 0;
      while (n.links[i].size() < kDegree) {
        const std::uint32_t j = rng() % kPeers;
        if (j == i) continue;
        n.links[i].insert(j);
        n.links[j].insert(i);
      }
    }
    for (std::uint32_t i = 0; i < kPeers; ++i)
      for (auto j : n.links[i]) n.costs->costs[(i + 1) * (kPeers + 1) + j + 1] = static_cast<std::int32_t>(1 + rng() % 9);
    return n;
  }();
  return net;
}

void fill_database(peers::PeerRouteServiceImpl& svc) {
  const auto& net = network();
  svc.cost_calculator = net.costs;
  auto& db = svc.synced_route_info;
  for (std::uint32_t i = 0; i < kPeers; ++i) {
    peer_rpc::RoutePeerInfo r;
    r.set_peer_id(i + 1);
    r.set_version(1);
    r.mutable_feature_flag()->set_avoid_relay_data(net.avoids[i]);
    r.mutable_ipv4_addr()->set_addr(0x0a000000 + i + 1);
    r.add_proxy_cidrs("10." + std::to_string(1 + i / 200) + "." + std::to_string(i % 200) + ".0/24");
    std::set<std::uint32_t> conns;
    for (auto j : net.links[i]) conns.insert(j + 1);
    db.peer_infos.insert(i + 1, r);
    db.conn_map.insert(i + 1, peers::RouteConnInfo{conns, 1, {}});
  }
}

void BM_RouteRebuildBothTables(benchmark::State& state) {
  velmora::log::set_fallback(velmora::log::Fallback::Discard);
  auto config = config::TomlConfigLoader::new_from_str("").value();
  auto ctx = global_ctx::GlobalCtx::create(config);
  peers::PeerRouteServiceImpl svc(1, ctx);
  fill_database(svc);
  auto& db = svc.synced_route_info;
  for (auto _ : state) {
    db.version.inc();  // as every caller does before a rebuild that must rewrite the next hops
    svc.rebuild_route_tables();
  }
  if (svc.route_table.next_hop_map.len() != kPeers) state.SkipWithError("not every peer is reachable");
}

// A rebuild after one peer's record changed (a new version, same contents): each table publishes in full.
void BM_RouteRebuildAfterOneRecordChanged(benchmark::State& state) {
  velmora::log::set_fallback(velmora::log::Fallback::Discard);
  auto config = config::TomlConfigLoader::new_from_str("").value();
  auto ctx = global_ctx::GlobalCtx::create(config);
  peers::PeerRouteServiceImpl svc(1, ctx);
  fill_database(svc);
  auto& db = svc.synced_route_info;
  std::uint32_t next = 0;
  for (auto _ : state) {
    {
      std::unique_lock lock(db.peer_infos_mutex);
      auto* record = db.peer_infos.find_mutable(next % kPeers + 1);
      record->set_version(record->version() + 1);
    }
    ++next;
    db.version.inc();
    svc.rebuild_route_tables();
  }
  if (svc.route_table.next_hop_map.len() != kPeers) state.SkipWithError("not every peer is reachable");
}

// The rebuild's first step alone on an unchanged database: the peer graph as a rebuild reads it (the last reading's
// nodes and links, every link's cost asked again).
void BM_RouteGraphReadOnly(benchmark::State& state) {
  velmora::log::set_fallback(velmora::log::Fallback::Discard);
  auto config = config::TomlConfigLoader::new_from_str("").value();
  auto ctx = global_ctx::GlobalCtx::create(config);
  peers::PeerRouteServiceImpl svc(1, ctx);
  fill_database(svc);
  for (auto _ : state) {
    auto snapshot = peers::read_route_graph(1, svc.synced_route_info, *svc.cost_calculator);
    benchmark::DoNotOptimize(snapshot.graph.edges.data());
  }
}

void BM_BoostDijkstraBothSearches(benchmark::State& state) {
  using Graph = boost::adjacency_list<boost::vecS, boost::vecS, boost::directedS, boost::no_property,
                                      boost::property<boost::edge_weight_t, std::uint64_t>>;
  const auto& net = network();
  std::vector<std::uint64_t> dist(kPeers);
  std::vector<Graph::vertex_descriptor> pred(kPeers);
  for (auto _ : state) {
    Graph hops(kPeers), cost(kPeers);
    for (std::uint32_t i = 0; i < kPeers; ++i)
      for (auto j : net.links[i]) {
        const std::uint64_t c = static_cast<std::uint64_t>(net.costs->edge_cost(i + 1, j + 1)) +
                                (net.avoids[i] ? 2147483647ULL : 0);
        boost::add_edge(i, j, c >= 2147483647ULL ? 2147483648ULL : 1ULL, hops);
        boost::add_edge(i, j, c, cost);
      }
    boost::dijkstra_shortest_paths(hops, 0, boost::predecessor_map(pred.data()).distance_map(dist.data()));
    benchmark::DoNotOptimize(dist.data());
    boost::dijkstra_shortest_paths(cost, 0, boost::predecessor_map(pred.data()).distance_map(dist.data()));
    benchmark::DoNotOptimize(dist.data());
  }
}

// The two searches alone over graphs built beforehand: what the searches themselves cost in each library.
void BM_BoostDijkstraSearchesOnly(benchmark::State& state) {
  using Graph = boost::adjacency_list<boost::vecS, boost::vecS, boost::directedS, boost::no_property,
                                      boost::property<boost::edge_weight_t, std::uint64_t>>;
  const auto& net = network();
  Graph hops(kPeers), cost(kPeers);
  for (std::uint32_t i = 0; i < kPeers; ++i)
    for (auto j : net.links[i]) {
      const std::uint64_t c =
          static_cast<std::uint64_t>(net.costs->edge_cost(i + 1, j + 1)) + (net.avoids[i] ? 2147483647ULL : 0);
      boost::add_edge(i, j, c >= 2147483647ULL ? 2147483648ULL : 1ULL, hops);
      boost::add_edge(i, j, c, cost);
    }
  std::vector<std::uint64_t> dist(kPeers);
  std::vector<Graph::vertex_descriptor> pred(kPeers);
  for (auto _ : state) {
    boost::dijkstra_shortest_paths(hops, 0, boost::predecessor_map(pred.data()).distance_map(dist.data()));
    benchmark::DoNotOptimize(dist.data());
    boost::dijkstra_shortest_paths(cost, 0, boost::predecessor_map(pred.data()).distance_map(dist.data()));
    benchmark::DoNotOptimize(dist.data());
  }
}

void BM_OurSearchesOnly(benchmark::State& state) {
  const auto& net = network();
  peers::PeerGraph hops, cost;
  for (std::uint32_t i = 0; i < kPeers; ++i) {
    hops.add_node(i + 1);
    cost.add_node(i + 1);
  }
  for (std::uint32_t i = 0; i < kPeers; ++i)
    for (auto j : net.links[i]) {
      const std::uint64_t c =
          static_cast<std::uint64_t>(net.costs->edge_cost(i + 1, j + 1)) + (net.avoids[i] ? 2147483647ULL : 0);
      hops.add_edge(i, j, c);
      cost.add_edge(i, j, c);
    }
  for (auto _ : state) {
    auto h = peers::least_hop_scores(hops, 0);
    benchmark::DoNotOptimize(h.data());
    auto p = peers::least_cost_paths(cost, 0);
    benchmark::DoNotOptimize(p.score.data());
  }
}

BENCHMARK(BM_RouteRebuildBothTables);
BENCHMARK(BM_RouteRebuildAfterOneRecordChanged);
BENCHMARK(BM_RouteGraphReadOnly);
BENCHMARK(BM_BoostDijkstraSearchesOnly);
BENCHMARK(BM_OurSearchesOnly);
BENCHMARK(BM_BoostDijkstraBothSearches);

}  // namespace

int main(int argc, char** argv) {
  using velmora::bench_support::Goal;
  using velmora::bench_support::Measure;
  velmora::bench_support::RatioReporter reporter;
  reporter.add_ratio("route rebuild of both tables, 250 peers / BGL dijkstra_shortest_paths, same two searches",
                     Measure::time("BM_RouteRebuildBothTables"), Measure::time("BM_BoostDijkstraBothSearches"),
                     Goal::at_most(3.0));
  // Read strictly: our whole rebuild (database reads, graph, both searches, next hops, publication) against BGL's
  // two searches alone.
  reporter.add_ratio("route rebuild of both tables, 250 peers / BGL's two searches alone, prebuilt graph",
                     Measure::time("BM_RouteRebuildBothTables"), Measure::time("BM_BoostDijkstraSearchesOnly"),
                     Goal::at_most(3.0));
  // A rebuild that must publish (one record changed) against the same searches: what the skipped publication costs.
  reporter.add_ratio("route rebuild after one record changed / BGL's two searches alone, prebuilt graph",
                     Measure::time("BM_RouteRebuildAfterOneRecordChanged"),
                     Measure::time("BM_BoostDijkstraSearchesOnly"));
  reporter.add_ratio("our two searches alone / BGL's two searches alone, prebuilt graphs",
                     Measure::time("BM_OurSearchesOnly"), Measure::time("BM_BoostDijkstraSearchesOnly"));
  // Where the rebuild's time goes: its graph reading and its two searches, each against the whole rebuild (the rest
  // is the publication of next hops, records, addresses and prefix maps).
  reporter.add_ratio("graph reading alone / whole rebuild", Measure::time("BM_RouteGraphReadOnly"),
                     Measure::time("BM_RouteRebuildBothTables"));
  reporter.add_ratio("our two searches alone / whole rebuild", Measure::time("BM_OurSearchesOnly"),
                     Measure::time("BM_RouteRebuildBothTables"));
  return velmora::bench_support::run_benchmarks(argc, argv, reporter);
}
