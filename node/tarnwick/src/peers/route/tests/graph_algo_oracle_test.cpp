#include <random>
#include <set>
#include <sstream>

#include <gtest/gtest.h>

#include "tarnwick/route/graph_algo.hpp"
#include "velmora/testing/oracle.hpp"

namespace tarnwick::peers {
namespace {

// Random graphs (some edges carrying the relay penalty) checked against networkx: equal hop distances, equal least
// costs, and every (first hop, length) lies on some least-cost path.
TEST(GraphAlgo, MatchesNetworkxOnRandomGraphsWithPenaltyEdges) {
  std::mt19937 rng(20261219);
  std::ostringstream in;
  for (int round = 0; round < 60; ++round) {
    const std::uint32_t n = 1 + rng() % 24;
    PeerGraph g;
    for (std::uint32_t i = 0; i < n; ++i) g.add_node(i * 7 + 1);
    std::set<std::pair<std::uint32_t, std::uint32_t>> seen;
    const std::uint32_t edge_tries = n * (1 + rng() % 4);
    std::vector<bool> avoids(n);
    for (std::uint32_t i = 0; i < n; ++i) avoids[i] = rng() % 6 == 0;
    std::ostringstream edges;
    for (std::uint32_t k = 0; k < edge_tries; ++k) {
      const std::uint32_t s = rng() % n, t = rng() % n;
      if (s == t || !seen.insert({s, t}).second) continue;
      std::uint64_t w = 1 + rng() % (round % 3 == 0 ? 1 : 9);  // every third graph: all costs 1 (many ties)
      if (avoids[s]) w += kRelayPenaltyWeight;
      g.add_edge(s, t, w);
      edges << "edge " << s << ' ' << t << ' ' << w << '\n';
    }
    const std::uint32_t start = rng() % n;
    in << "graph " << n << ' ' << start << '\n' << edges.str();
    auto hops = least_hop_scores(g, start);
    for (std::uint32_t i = 0; i < n; ++i)
      if (hops[i]) in << "hop " << i << ' ' << *hops[i] << '\n';
    auto cost = least_cost_paths(g, start);
    for (std::uint32_t i = 0; i < n; ++i)
      if (cost.score[i])
        in << "cost " << i << ' ' << *cost.score[i] << ' ' << cost.path[i].first_hop << ' ' << cost.path[i].hop_count
           << '\n';
    in << "end\n";
  }
  auto result = velmora::testing::run_oracle("graph_oracle.py", {}, in.str());
  ASSERT_EQ(result.exit_code, 0) << result.out << result.err;
  EXPECT_EQ(result.out, "ok 60\n");
}

}  // namespace
}  // namespace tarnwick::peers
