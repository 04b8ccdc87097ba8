#include "velmora/ui/models/network_health.hpp"

namespace velmora::ui::models {

void VelmoraNetworkHealth::tick(runtime::TimePoint now) {
  if (!first_report_) first_report_ = now;
}

void VelmoraNetworkHealth::observeDelay(long long milliseconds, runtime::TimePoint now) {
  tick(now);
  last_delay_ = now;
  slow_count_ = milliseconds >= kSlowDelayMs ? slow_count_ + 1 : 0;
  fast_count_ = milliseconds < kFastDelayMs ? fast_count_ + 1 : 0;
  if (slow_count_ >= kReportsToSwitch) slow_ = true;
  if (fast_count_ >= kReportsToSwitch) slow_ = false;
}

bool VelmoraNetworkHealth::stale(runtime::TimePoint now) const {
  const std::optional<runtime::TimePoint>& since = last_delay_ ? last_delay_ : first_report_;
  if (!since) return false;
  return std::chrono::duration_cast<std::chrono::seconds>(now - *since).count() >= kStaleSeconds;
}

std::optional<std::string> VelmoraNetworkHealth::warning(runtime::TimePoint now) const {
  if (stale(now)) return std::string(kNetworkStaleWarning);
  if (slow_) return std::string(kNetworkSlowWarning);
  return std::nullopt;
}

}  // namespace velmora::ui::models
