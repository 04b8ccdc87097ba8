#pragma once
// The watch beside a hole puncher's task manager: the manager lists its candidates every 5 s, so a peer that shows
// up in the routes (or this node's own NAT class, once found) would wait up to one period for its task. The watch
// asks whether anything the selection reads has changed (the routes' records, the own STUN information: two
// atomic reads); when it has, it runs the selection without its side effects and, when that names a key the last
// pass did not list, wakes the manager, which then runs its pass at once and keeps its period after it.
//
// When it asks: kCandidateLookInterval after each change of the route records (the pause gathers a burst of
// changes into one look, and a pair's task starts within it once both classes are known), and at the latest every
// kCandidateQuietLook for the inputs that notify nobody (the own NAT class). A link without a change notifier is
// asked every kCandidateLookInterval. An idle node's records do not change, and a look every 50 ms was most of its
// wake-ups.
//
//   data->listed.set_listed(keys);                       // in the launcher's collection
//   watch_ = spawn(ex, run_candidate_watch(clock, hooks), "punch candidate watch");
//
// Threads: the watch runs on the instance's executor; ListedKeys is shared with the manager's pass under its lock.
// The watch holds the notifier it waits on (it is shared): cancelled after the route that notifies it is gone, the
// wait still gives itself up to a live notifier.

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "velmora/async/clock.hpp"
#include "velmora/async/notifier.hpp"

namespace tarnwick::udp_hole_punch {

inline constexpr velmora::async::Duration kCandidateLookInterval = std::chrono::milliseconds(50);
inline constexpr velmora::async::Duration kCandidateQuietLook = std::chrono::seconds(1);

// What the last pass listed and what the watch announced since.
template <class Key>
class ListedKeys {
 public:
  // The pass's list; forgets what was announced before it.
  void set_listed(std::vector<Key> keys) {
    std::lock_guard lock(mutex_);
    listed_ = std::move(keys);
    announced_.clear();
  }
  // True when `candidates` hold a key that neither the last pass listed nor an earlier call announced; such keys
  // count as announced from now on, so one new peer wakes the manager once.
  bool announce_new(const std::vector<Key>& candidates) {
    std::lock_guard lock(mutex_);
    bool fresh = false;
    for (const Key& key : candidates) {
      if (contains(listed_, key) || contains(announced_, key)) continue;
      announced_.push_back(key);
      fresh = true;
    }
    return fresh;
  }

 private:
  static bool contains(const std::vector<Key>& keys, const Key& key) {
    return std::find(keys.begin(), keys.end(), key) != keys.end();
  }
  std::mutex mutex_;  // guards listed_, announced_
  std::vector<Key> listed_;
  std::vector<Key> announced_;
};

struct CandidateWatchHooks {
  // A value that changes whenever the selection's inputs may have (none: unknown, look every time).
  std::function<boost::asio::awaitable<std::optional<std::uint64_t>>()> inputs_stamp;
  // Runs the selection quietly; true when it named a key the last pass did not list (ListedKeys::announce_new).
  std::function<boost::asio::awaitable<bool>()> look;
  std::function<void()> wake;
  // Notified (notify_all) whenever the route records change; empty, or none returned: look every interval.
  std::function<std::shared_ptr<velmora::async::Notifier>()> inputs_changes;
};

// Looks as described above, on `clock`, until cancelled.
boost::asio::awaitable<void> run_candidate_watch(velmora::async::Clock& clock, CandidateWatchHooks hooks);

}  // namespace tarnwick::udp_hole_punch
