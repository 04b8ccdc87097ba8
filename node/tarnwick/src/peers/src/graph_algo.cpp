#include "tarnwick/peers/graph_algo.hpp"

#include <functional>
#include <queue>
#include <utility>

namespace tarnwick::peers {

std::uint32_t PeerGraph::add_node(std::uint32_t peer_id) {
  nodes.push_back(Node{peer_id, kNoEdge});
  return static_cast<std::uint32_t>(nodes.size() - 1);
}

void PeerGraph::add_edge(std::uint32_t source, std::uint32_t target, std::uint64_t weight) {
  edges.push_back(Edge{weight, nodes[source].first_edge, source, target});
  nodes[source].first_edge = static_cast<std::uint32_t>(edges.size() - 1);
}

namespace {

// One bit per node, rounded up to whole 128-bit blocks.
class FinishedSet {
 public:
  explicit FinishedSet(std::size_t n) : words_(((n + 127) / 128) * 2, 0) {}
  bool test(std::uint32_t i) const { return (words_[i >> 6] >> (i & 63)) & 1U; }
  void set(std::uint32_t i) { words_[i >> 6] |= std::uint64_t{1} << (i & 63); }

 private:
  std::vector<std::uint64_t> words_;
};

using HeapEntry = std::pair<std::uint64_t, std::uint32_t>;
using MinHeap = std::priority_queue<HeapEntry, std::vector<HeapEntry>, std::greater<>>;

// The common loop; `cost` maps an edge to its cost, `on_improve(popped, target)` runs whenever a target's score is
// stored.
template <typename Cost, typename OnImprove>
std::vector<std::optional<std::uint64_t>> search(const PeerGraph& graph, std::uint32_t start, Cost cost,
                                                 OnImprove on_improve) {
  std::vector<std::optional<std::uint64_t>> score(graph.nodes.size());
  FinishedSet finished(graph.nodes.size());
  std::vector<HeapEntry> storage;
  storage.reserve(graph.nodes.size() + 1);
  MinHeap heap(std::greater<>{}, std::move(storage));
  score[start] = 0;
  heap.emplace(0, start);
  while (!heap.empty()) {
    auto [popped_score, node] = heap.top();
    heap.pop();
    if (finished.test(node)) continue;
    for (auto e = graph.nodes[node].first_edge; e < graph.edges.size(); e = graph.edges[e].next_edge) {
      const auto& edge = graph.edges[e];
      if (finished.test(edge.target)) continue;
      const std::uint64_t candidate = popped_score + cost(edge);
      auto& known = score[edge.target];
      if (known && candidate >= *known) continue;
      known = candidate;
      heap.emplace(candidate, edge.target);
      on_improve(node, edge.target);
    }
    finished.set(node);
  }
  return score;
}

}  // namespace

std::vector<std::optional<std::uint64_t>> least_hop_scores(const PeerGraph& graph, std::uint32_t start) {
  return search(
      graph, start,
      [](const PeerGraph::Edge& edge) -> std::uint64_t {
        return edge.weight >= kRelayPenaltyWeight ? kRelayPenaltyHops : 1;
      },
      [](std::uint32_t, std::uint32_t) {});
}

LeastCostPaths least_cost_paths(const PeerGraph& graph, std::uint32_t start) {
  LeastCostPaths out;
  out.path.resize(graph.nodes.size());
  out.path[start] = PathRecord{start, 0};
  out.score = search(
      graph, start, [](const PeerGraph::Edge& edge) { return edge.weight; },
      [&](std::uint32_t popped, std::uint32_t target) {
        out.path[target] = popped == start ? PathRecord{target, 1}
                                           : PathRecord{out.path[popped].first_hop, out.path[popped].hop_count + 1};
      });
  return out;
}

}  // namespace tarnwick::peers
