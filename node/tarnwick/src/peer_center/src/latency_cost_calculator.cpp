#include "tarnwick/peer_center/latency_cost_calculator.hpp"

namespace tarnwick::peer_center {

LatencyCostCalculator::LatencyCostCalculator(std::shared_ptr<HeldGlobalPeerMap> global_peer_map,
                                             std::shared_ptr<AtomicMonoTime> map_update_time)
    : global_peer_map_(std::move(global_peer_map)),
      map_update_time_(std::move(map_update_time)),
      snapshot_time_(map_update_time_->load() - std::chrono::seconds(1)) {}

void LatencyCostCalculator::begin_rebuild() {
  GlobalPeerMap copy;
  {
    std::shared_lock lock(global_peer_map_->lock);
    copy = global_peer_map_->map;
  }
  snapshot_.swap(copy);
}

void LatencyCostCalculator::end_rebuild() { snapshot_time_.store(map_update_time_->load()); }

std::int32_t LatencyCostCalculator::edge_cost(std::uint32_t src, std::uint32_t dst) const {
  if (auto s = snapshot_.find(src); s != snapshot_.end()) {
    if (auto d = s->second.direct_peers().find(dst); d != s->second.direct_peers().end()) return d->second.latency_ms();
  }
  if (auto s = snapshot_.find(dst); s != snapshot_.end()) {
    if (auto d = s->second.direct_peers().find(src); d != s->second.direct_peers().end()) return d->second.latency_ms();
  }
  return kUnreportedLinkCost;
}

bool LatencyCostCalculator::needs_rebuild() const { return snapshot_time_.load() < map_update_time_->load(); }

}  // namespace tarnwick::peer_center
