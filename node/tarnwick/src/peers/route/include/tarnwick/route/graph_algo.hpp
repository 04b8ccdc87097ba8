#pragma once
// The peer graph the route tables are computed from, and the two single-source searches over it: least hops
// (links out of relay-avoiding peers count as 2^31 hops) and least summed cost with the first hop and the hop count
// of every best path. Both are Dijkstra searches with a bit set of finished nodes (the least-cost one over a binary
// min-heap, the least-hop one breadth first per count of penalised links); among paths of equal score the first one
// found stays.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

namespace tarnwick::peers {

// Adjacency lists: every node keeps the index of its first outgoing edge, every edge the index of the next one of
// the same source (kNoEdge ends a list). A new edge goes to the front of its source's list.
struct PeerGraph {
  static constexpr std::uint32_t kNoEdge = UINT32_MAX;
  struct Node {
    std::uint32_t peer_id = 0;
    std::uint32_t first_edge = kNoEdge;
  };
  struct Edge {
    std::uint64_t weight = 0;
    std::uint32_t next_edge = kNoEdge;
    std::uint32_t source = 0;
    std::uint32_t target = 0;
  };
  std::vector<Node> nodes;
  std::vector<Edge> edges;

  // Inline: a graph reading adds a node per peer and an edge per link.
  std::uint32_t add_node(std::uint32_t peer_id) {
    nodes.push_back(Node{peer_id, kNoEdge});
    return static_cast<std::uint32_t>(nodes.size() - 1);
  }
  void add_edge(std::uint32_t source, std::uint32_t target, std::uint64_t weight) {
    edges.push_back(Edge{weight, nodes[source].first_edge, source, target});
    nodes[source].first_edge = static_cast<std::uint32_t>(edges.size() - 1);
  }
  std::size_t node_count() const { return nodes.size(); }
};

// Weights at or above this count 2^31 hops in the least-hop search.
inline constexpr std::uint64_t kRelayPenaltyWeight = 2147483647;
inline constexpr std::uint64_t kRelayPenaltyHops = 2147483648;

// Hop distance of every node reachable from `start` (the start has 0), indexed by node; empty for the others.
// `start` must be below the node count.
std::vector<std::optional<std::uint64_t>> least_hop_scores(const PeerGraph& graph, std::uint32_t start);

struct PathRecord {
  std::uint32_t first_hop = 0;
  std::size_t hop_count = 0;
};
struct LeastCostPaths {
  std::vector<std::optional<std::uint64_t>> score;  // by node; empty when unreachable
  std::vector<PathRecord> path;                     // by node; meaningful where score is set
};
// Least summed weight (unsigned 64-bit sums) from `start` to every reachable node, with the first hop and the hop
// count of the best path found; the start has (0, (start, 0)). `start` must be below the node count.
LeastCostPaths least_cost_paths(const PeerGraph& graph, std::uint32_t start);
// least_cost_paths over the links of least-hop paths alone (hops[source] + the link's hop count == hops[target],
// with `hops` from least_hop_scores), the same as over a graph holding those links only, in the same order.
LeastCostPaths least_cost_paths_along_least_hops(const PeerGraph& graph, std::uint32_t start,
                                                 const std::vector<std::optional<std::uint64_t>>& hops);

}  // namespace tarnwick::peers
