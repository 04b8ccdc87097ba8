/*
 * Keeps one throttle per key, with keys numbered from 0 and a single interval and clock shared by
 * them; at() throws for a key past the last.
 */
#include "tarnwick/common/rate_limited_log.hpp"

namespace tarnwick::common {

RateLimitedLog::RateLimitedLog(velmora::async::Clock& clock, std::chrono::steady_clock::duration interval,
                               std::size_t keys)
    : clock_(clock), interval_(interval) {
  for (std::size_t i = 0; i < keys; ++i) throttles_.emplace_back(interval);
}

std::optional<std::uint64_t> RateLimitedLog::tick(std::size_t key) {
  return velmora::log::throttle_tick(throttles_.at(key), clock_.now());
}

}  // namespace tarnwick::common
