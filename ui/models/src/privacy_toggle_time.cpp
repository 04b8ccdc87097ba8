#include "velmora/ui/models/privacy_toggle_time.hpp"

#include <memory>

namespace velmora::ui::models {

PrivacyModeToggleTime& PrivacyModeToggleTime::of(runtime::ObjectRegistry& registry, runtime::Scheduler& scheduler) {
  if (auto found = registry.find<PrivacyModeToggleTime>()) return *found;
  return *registry.put<PrivacyModeToggleTime>(std::make_shared<PrivacyModeToggleTime>(scheduler), {}, /*permanent=*/true);
}

runtime::TimePoint PrivacyModeToggleTime::get() {
  if (!last_) last_ = scheduler_.now() - kInitialAge;
  return *last_;
}

void PrivacyModeToggleTime::markNow() {
  const runtime::TimePoint now = scheduler_.now();
  // Only forward: a clock that answers an earlier time keeps the later request.
  if (!last_ || now > *last_) last_ = now;
}

bool PrivacyModeToggleTime::settled() { return scheduler_.now() - get() > kSettleTime; }

std::optional<PageBodyBlocking::Rebuild> PageBodyBlocking::update(bool peerInfoArrived, bool firstImagePending,
                                                                  PrivacyModeToggleTime& toggles) {
  if (last_peer_info_ == peerInfoArrived && last_pending_ == firstImagePending) return std::nullopt;
  last_peer_info_ = peerInfoArrived;
  last_pending_ = firstImagePending;
  Rebuild rebuild;
  rebuild.wrapped = peerInfoArrived && !firstImagePending;
  rebuild.renewOverlay = rebuild.wrapped && toggles.settled();
  return rebuild;
}

}  // namespace velmora::ui::models
