#pragma once
// Lets a repeating message through at most once per interval and counts what it held back.

#include <chrono>
#include <cstdint>
#include <mutex>
#include <optional>

namespace velmora::log {

struct LogThrottle {
  explicit LogThrottle(std::chrono::steady_clock::duration interval_) : interval(interval_) {}

  std::mutex mutex;  // guards count and last_pass
  std::uint64_t count = 0;
  std::optional<std::chrono::steady_clock::time_point> last_pass;
  const std::chrono::steady_clock::duration interval;
};

// Counts this call. Returns the number of calls since the previous pass, this one included, when the message may
// be logged now (the first call ever passes with 1); nothing while the interval since the last pass has not run
// out. A reading earlier than the last pass counts as no time passed. `now` is the caller's clock (a test passes
// its ManualClock's now()); callers add " (x<count>)" or the like to their line when the count is above 1.
std::optional<std::uint64_t> throttle_tick(
    LogThrottle& throttle, std::chrono::steady_clock::time_point now = std::chrono::steady_clock::now());

}  // namespace velmora::log
