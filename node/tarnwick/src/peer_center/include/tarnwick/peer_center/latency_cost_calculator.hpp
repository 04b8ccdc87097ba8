#pragma once
// Link costs for the route's least-cost table from the global peer map a member holds: the latency the source
// reported for the destination, else the one the destination reported for the source, else 500.
//
// begin_rebuild copies the shared map once; edge_cost reads only that private copy, so the route may ask from
// several threads at once without a lock. needs_rebuild compares the copy's time with the held map's.

#include <cstdint>
#include <memory>
#include <string>

#include "tarnwick/peer_center/peer_center.hpp"
#include "tarnwick/peers/route_cost_calculator.hpp"

namespace tarnwick::peer_center {

// The cost of a link no member reported.
inline constexpr std::int32_t kUnreportedLinkCost = 500;

class LatencyCostCalculator final : public peers::RouteCostCalculator {
 public:
  // Stale at once: needs_rebuild is true until the first end_rebuild.
  LatencyCostCalculator(std::shared_ptr<HeldGlobalPeerMap> global_peer_map,
                        std::shared_ptr<AtomicMonoTime> map_update_time);

  void begin_rebuild() override;
  void end_rebuild() override;
  std::int32_t edge_cost(std::uint32_t src_peer_id, std::uint32_t dst_peer_id) const override;
  bool needs_rebuild() const override;
  std::string describe() const override { return "All routes have cost 1"; }

 private:
  std::shared_ptr<HeldGlobalPeerMap> global_peer_map_;
  std::shared_ptr<AtomicMonoTime> map_update_time_;
  GlobalPeerMap snapshot_;
  AtomicMonoTime snapshot_time_;
};

}  // namespace tarnwick::peer_center
