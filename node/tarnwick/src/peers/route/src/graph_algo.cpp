#include "tarnwick/route/graph_algo.hpp"

#include <algorithm>
#include <limits>
#include <utility>

namespace tarnwick::peers {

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

// A binary min-heap of nodes keyed by (score, node index) that holds each node at most once: a better score moves
// the node up in place. Nodes leave in the same order as from a heap of every (score, node) pair ever pushed with
// the stale pairs skipped, while the heap stays as small as the frontier.
class NodeHeap {
 public:
  explicit NodeHeap(std::size_t n) : position_(n, kAbsent) { heap_.reserve(n); }
  bool empty() const { return heap_.empty(); }
  // Inserts `node` or lowers its score to `score` (never raises it).
  void push(std::uint64_t score, std::uint32_t node) {
    auto at = position_[node];
    if (at == kAbsent) {
      at = static_cast<std::uint32_t>(heap_.size());
      heap_.push_back(Entry{score, node});
    } else {
      heap_[at].score = score;
    }
    sift_up(at);
  }
  std::pair<std::uint64_t, std::uint32_t> pop() {
    const Entry top = heap_.front();
    position_[top.node] = kAbsent;
    const Entry last = heap_.back();
    heap_.pop_back();
    if (!heap_.empty()) {
      heap_.front() = last;
      sift_down(0);
    }
    return {top.score, top.node};
  }

 private:
  static constexpr std::uint32_t kAbsent = UINT32_MAX;
  struct Entry {
    std::uint64_t score;
    std::uint32_t node;
    bool operator<(const Entry& o) const { return score < o.score || (score == o.score && node < o.node); }
  };
  void sift_up(std::uint32_t at) {
    const Entry moving = heap_[at];
    while (at > 0) {
      const auto parent = (at - 1) / 2;
      if (!(moving < heap_[parent])) break;
      place(at, heap_[parent]);
      at = parent;
    }
    place(at, moving);
  }
  void sift_down(std::uint32_t at) {
    const Entry moving = heap_[at];
    const auto size = static_cast<std::uint32_t>(heap_.size());
    for (;;) {
      auto child = 2 * at + 1;
      if (child >= size) break;
      if (child + 1 < size && heap_[child + 1] < heap_[child]) ++child;
      if (!(heap_[child] < moving)) break;
      place(at, heap_[child]);
      at = child;
    }
    place(at, moving);
  }
  void place(std::uint32_t at, const Entry& e) {
    heap_[at] = e;
    position_[e.node] = at;
  }
  std::vector<Entry> heap_;
  std::vector<std::uint32_t> position_;  // by node: its place in heap_, kAbsent when not queued
};

// The common loop; `cost` maps an edge to its cost, `on_improve(popped, target)` runs whenever a target's score is
// stored.
// Links for which keep(edge) is false are passed over, as if the graph did not hold them.
template <typename Cost, typename OnImprove, typename Keep>
std::vector<std::optional<std::uint64_t>> search(const PeerGraph& graph, std::uint32_t start, Cost cost,
                                                 OnImprove on_improve, Keep keep) {
  std::vector<std::optional<std::uint64_t>> score(graph.nodes.size());
  FinishedSet finished(graph.nodes.size());
  NodeHeap heap(graph.nodes.size());
  score[start] = 0;
  heap.push(0, start);
  while (!heap.empty()) {
    auto [popped_score, node] = heap.pop();
    for (auto e = graph.nodes[node].first_edge; e < graph.edges.size(); e = graph.edges[e].next_edge) {
      const auto& edge = graph.edges[e];
      if (!keep(edge) || finished.test(edge.target)) continue;
      // A negative link cost reaches here as a number near 2^64 and must stay a very large cost: a wrapping sum
      // would make the path through it cheaper than the node before it.
      const std::uint64_t step = cost(edge);
      const std::uint64_t candidate =
          popped_score > std::numeric_limits<std::uint64_t>::max() - step ? std::numeric_limits<std::uint64_t>::max()
                                                                          : popped_score + step;
      auto& known = score[edge.target];
      if (known && candidate >= *known) continue;
      known = candidate;
      heap.push(candidate, edge.target);
      on_improve(node, edge.target);
    }
    finished.set(node);
  }
  return score;
}

}  // namespace

// Every score is (penalised links) * kRelayPenaltyHops + (other links), so the search goes one count of penalised
// links at a time, breadth first inside it: from that level's entry points in score order, merged with the queue of
// nodes reached over plain links (whose scores only grow). It pops nodes in score order like a heap would.
std::vector<std::optional<std::uint64_t>> least_hop_scores(const PeerGraph& graph, std::uint32_t start) {
  using Scored = std::pair<std::uint64_t, std::uint32_t>;
  const auto n = graph.nodes.size();
  std::vector<std::optional<std::uint64_t>> score(n);
  FinishedSet finished(n);
  std::vector<Scored> entries{{0, start}}, next_entries, queue;
  queue.reserve(n);
  score[start] = 0;
  while (!entries.empty()) {
    std::sort(entries.begin(), entries.end());
    queue.clear();
    std::size_t head = 0, entry = 0;
    while (head < queue.size() || entry < entries.size()) {
      const bool from_entries =
          head == queue.size() || (entry < entries.size() && entries[entry].first <= queue[head].first);
      const auto [popped_score, node] = from_entries ? entries[entry++] : queue[head++];
      if (finished.test(node) || popped_score != *score[node]) continue;
      finished.set(node);
      for (auto e = graph.nodes[node].first_edge; e < graph.edges.size(); e = graph.edges[e].next_edge) {
        const auto& edge = graph.edges[e];
        if (finished.test(edge.target)) continue;
        const bool penalised = edge.weight >= kRelayPenaltyWeight;
        const std::uint64_t candidate = popped_score + (penalised ? kRelayPenaltyHops : 1);
        auto& known = score[edge.target];
        if (known && candidate >= *known) continue;
        known = candidate;
        (penalised ? next_entries : queue).emplace_back(candidate, edge.target);
      }
    }
    entries.swap(next_entries);
    next_entries.clear();
  }
  return score;
}

namespace {

template <typename Keep>
LeastCostPaths least_cost_paths_over(const PeerGraph& graph, std::uint32_t start, Keep keep) {
  LeastCostPaths out;
  out.path.resize(graph.nodes.size());
  out.path[start] = PathRecord{start, 0};
  out.score = search(
      graph, start, [](const PeerGraph::Edge& edge) { return edge.weight; },
      [&](std::uint32_t popped, std::uint32_t target) {
        out.path[target] = popped == start ? PathRecord{target, 1}
                                           : PathRecord{out.path[popped].first_hop, out.path[popped].hop_count + 1};
      },
      keep);
  return out;
}

}  // namespace

LeastCostPaths least_cost_paths(const PeerGraph& graph, std::uint32_t start) {
  return least_cost_paths_over(graph, start, [](const PeerGraph::Edge&) { return true; });
}

LeastCostPaths least_cost_paths_along_least_hops(const PeerGraph& graph, std::uint32_t start,
                                                 const std::vector<std::optional<std::uint64_t>>& hops) {
  return least_cost_paths_over(graph, start, [&](const PeerGraph::Edge& e) {
    if (!hops[e.source] || !hops[e.target]) return false;
    const std::uint64_t step = e.weight >= kRelayPenaltyWeight ? kRelayPenaltyHops : 1;
    return *hops[e.source] + step == *hops[e.target];
  });
}

}  // namespace tarnwick::peers
