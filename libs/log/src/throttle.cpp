/*
 * Lets a call pass once the interval since the last pass is over and returns how many calls it
 * stands for: after three refused ones, 4.
 */
#include "velmora/log/throttle.hpp"

namespace velmora::log {

std::optional<std::uint64_t> throttle_tick(LogThrottle& throttle, std::chrono::steady_clock::time_point now) {
  std::lock_guard lock(throttle.mutex);
  ++throttle.count;
  if (throttle.last_pass) {
    // A time older than the last pass counts as zero elapsed.
    const auto elapsed =
        now < *throttle.last_pass ? std::chrono::steady_clock::duration::zero() : now - *throttle.last_pass;
    if (elapsed < throttle.interval) return std::nullopt;
  }
  throttle.last_pass = now;
  const std::uint64_t passed = throttle.count;
  throttle.count = 0;
  return passed;
}

}  // namespace velmora::log
