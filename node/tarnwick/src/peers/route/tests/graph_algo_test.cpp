#include "tarnwick/route/graph_algo.hpp"

#include <gtest/gtest.h>


namespace tarnwick::peers {
namespace {

PeerGraph graph_of(std::uint32_t nodes, const std::vector<std::tuple<std::uint32_t, std::uint32_t, std::uint64_t>>& edges) {
  PeerGraph g;
  for (std::uint32_t i = 0; i < nodes; ++i) g.add_node(100 + i);
  for (auto [s, t, w] : edges) g.add_edge(s, t, w);
  return g;
}

TEST(GraphAlgo, StartWithoutEdgesYieldsOnlyItself) {
  auto g = graph_of(3, {{1, 2, 1}});
  auto hops = least_hop_scores(g, 0);
  EXPECT_EQ(hops[0], 0u);
  EXPECT_FALSE(hops[1]);
  EXPECT_FALSE(hops[2]);
  auto cost = least_cost_paths(g, 0);
  EXPECT_EQ(cost.score[0], 0u);
  EXPECT_EQ(cost.path[0].first_hop, 0u);
  EXPECT_EQ(cost.path[0].hop_count, 0u);
  EXPECT_FALSE(cost.score[1]);
}

TEST(GraphAlgo, ShorterPathFoundLaterReplacesScoreFirstHopAndLength) {
  // 0->3 directly costs 10; 0->1->2->3 costs 3.
  auto g = graph_of(4, {{0, 3, 10}, {0, 1, 1}, {1, 2, 1}, {2, 3, 1}});
  auto cost = least_cost_paths(g, 0);
  EXPECT_EQ(cost.score[3], 3u);
  EXPECT_EQ(cost.path[3].first_hop, 1u);
  EXPECT_EQ(cost.path[3].hop_count, 3u);
  EXPECT_EQ(cost.path[1].first_hop, 1u);
  EXPECT_EQ(cost.path[1].hop_count, 1u);
}

TEST(GraphAlgo, PenaltyEdgeCountsTwoToTheThirtyOneHopsButStaysReachable) {
  // 0->1 penalty, 1->2; a longer ordinary chain 0->3->4->5->2.
  auto g = graph_of(6, {{0, 1, kRelayPenaltyWeight}, {1, 2, 1}, {0, 3, 1}, {3, 4, 1}, {4, 5, 1}, {5, 2, 1}});
  auto hops = least_hop_scores(g, 0);
  EXPECT_EQ(hops[1], kRelayPenaltyHops);
  EXPECT_EQ(hops[2], 4u);
  // Above the threshold counts the same; just below it is an ordinary edge.
  auto g2 = graph_of(2, {{0, 1, UINT64_MAX}});
  EXPECT_EQ(least_hop_scores(g2, 0)[1], kRelayPenaltyHops);
  auto g3 = graph_of(2, {{0, 1, kRelayPenaltyWeight - 1}});
  EXPECT_EQ(least_hop_scores(g3, 0)[1], 1u);
}

TEST(GraphAlgo, ANegativeLinkCostCountsAsAVeryLargeCostPastTheFirstHop) {
  // A link reported with latency -5 arrives as 2^64 - 5. Behind a first hop of cost 10 the wrapping sum came to 5,
  // cheaper than the path's own first hop, and won over the ordinary path 0->2->3 of cost 3.
  const std::uint64_t negative_five = static_cast<std::uint64_t>(std::int64_t{-5});
  auto g = graph_of(4, {{0, 1, 10}, {1, 3, negative_five}, {0, 2, 1}, {2, 3, 2}});
  auto cost = least_cost_paths(g, 0);
  EXPECT_EQ(cost.score[3], 3u);
  EXPECT_EQ(cost.path[3].first_hop, 2u);
  // Reached only through such a link, a node stays reachable, at the largest cost.
  auto only = graph_of(3, {{0, 1, 10}, {1, 2, negative_five}});
  auto far = least_cost_paths(only, 0);
  EXPECT_EQ(far.score[2], UINT64_MAX);
  EXPECT_EQ(far.path[2].first_hop, 1u);
}

TEST(GraphAlgo, EqualCostTieKeepsTheFirstRelaxedPath) {
  // Two paths of cost 2 to node 3, via 1 and via 2. Both neighbours sit in the heap at score 1 and node 1 pops
  // first, so its relaxation of 3 is the first; node 2's equal candidate must not replace it. Swapping the weights
  // so that the path via 2 is cheaper shows the replacement does happen when strictly smaller.
  auto g = graph_of(4, {{0, 2, 1}, {0, 1, 1}, {1, 3, 1}, {2, 3, 1}});
  auto cost = least_cost_paths(g, 0);
  EXPECT_EQ(cost.score[3], 2u);
  EXPECT_EQ(cost.path[3].first_hop, 1u);
  EXPECT_EQ(cost.path[3].hop_count, 2u);
  auto cheaper_via_2 = graph_of(4, {{0, 2, 1}, {0, 1, 1}, {1, 3, 2}, {2, 3, 1}});
  EXPECT_EQ(least_cost_paths(cheaper_via_2, 0).path[3].first_hop, 2u);
}

}  // namespace
}  // namespace tarnwick::peers
