#pragma once
// Log lines for events that may repeat at packet rate (dropped datagrams, refused requests): the first occurrence
// of a key is logged, later ones within the interval are only counted, and the first occurrence after the interval
// is logged with the field `repeated` holding how many occurred since the previous line (this one included).
// Nothing is formatted for an occurrence that is not logged.
//
//   RateLimitedLog log(clock, std::chrono::seconds(10), kReasonCount);
//   log.event(key, Level::Warn, kTarget, "udp get zc packet from buf error", [&] {
//     return std::vector<velmora::log::Field>{{"e", error.debug()}};
//   });
//
// Threads: any thread may call event() at once; the keys are independent.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "velmora/async/clock.hpp"
#include "velmora/log/log.hpp"
#include "velmora/log/throttle.hpp"

namespace tarnwick::common {

class RateLimitedLog {
 public:
  // `keys` independent throttles, numbered from 0. The clock must outlive this object.
  RateLimitedLog(velmora::async::Clock& clock, std::chrono::steady_clock::duration interval, std::size_t keys);

  // Counts one occurrence of `key`: none while the key's interval runs, else the occurrences since its last line.
  std::optional<std::uint64_t> tick(std::size_t key);

  // Logs one line for `key` at `level` when the level is enabled and the key's interval allows it; `fields()` is
  // called only then and gives the line's fields (`repeated` is added after them when above 1).
  template <class MakeFields>
  void event(std::size_t key, velmora::log::Level level, std::string_view target, std::string_view message,
             MakeFields&& fields) {
    if (!velmora::log::enabled(level, target)) return;
    auto count = tick(key);
    if (!count) return;
    std::vector<velmora::log::Field> all = fields();
    if (*count > 1) all.push_back({"repeated", std::to_string(*count)});
    velmora::log::event(level, target, message, all);
  }

  std::chrono::steady_clock::duration interval() const { return interval_; }

 private:
  velmora::async::Clock& clock_;
  std::chrono::steady_clock::duration interval_;
  std::deque<velmora::log::LogThrottle> throttles_;  // LogThrottle holds a mutex: never moved
};

}  // namespace tarnwick::common
