#pragma once
// The cost of every link for the least-cost route table. The route holds one calculator behind a reader-writer
// lock: begin_rebuild/end_rebuild run alone around a rebuild of both tables, edge_cost runs under the shared lock
// (two rebuilds may ask at the same time, so it must be safe to call concurrently), and the route's once-a-second
// own-record routine asks needs_rebuild under the shared lock, then raises the database version and rebuilds.
// Every rebuild asks needs_rebuild once more before begin_rebuild and raises the version when it is true, so the
// costs begin_rebuild takes in are written whichever caller's rebuild takes them in.
//
// The default kind answers 1 for every link; the peer center installs one whose costs are measured latencies.

#include <cstdint>
#include <memory>
#include <string>

namespace tarnwick::peers {

class RouteCostCalculator {
 public:
  virtual ~RouteCostCalculator() = default;
  // Before both tables are rebuilt (exclusive).
  virtual void begin_rebuild() = 0;
  // After both tables were rebuilt (exclusive).
  virtual void end_rebuild() = 0;
  // The cost of the link src -> dst. A negative answer is taken as a very large unsigned cost by the search.
  virtual std::int32_t edge_cost(std::uint32_t src_peer_id, std::uint32_t dst_peer_id) const = 0;
  // True when the costs changed enough that the tables should be rebuilt.
  virtual bool needs_rebuild() const = 0;
  // What the costs are, for dumps and logs.
  virtual std::string describe() const = 0;
};
// What the route holds and set_route_cost_fn takes.
using RouteCostCalculatorPtr = std::shared_ptr<RouteCostCalculator>;

// Every link costs 1; never asks for a rebuild.
class DefaultRouteCostCalculator final : public RouteCostCalculator {
 public:
  void begin_rebuild() override {}
  void end_rebuild() override {}
  std::int32_t edge_cost(std::uint32_t, std::uint32_t) const override { return 1; }
  bool needs_rebuild() const override { return false; }
  // "All routes have cost 1"
  std::string describe() const override { return "All routes have cost 1"; }
};

}  // namespace tarnwick::peers
