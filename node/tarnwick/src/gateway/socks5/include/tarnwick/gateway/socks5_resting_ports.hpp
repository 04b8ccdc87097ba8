#pragma once
// Host ports that flows through the user-space stack let go of lately, resting before they are taken again.
//
// A TCP flow's end leaves it in TIME_WAIT for two minutes in one of the two stacks: ours when our side ended first,
// the peer's when its side did. The peer's subnet proxy tells its stack's connections apart by their source
// alone, so a new flow from a resting port, to any destination, meets the old connection there and is refused.
// The host that hands out the ports knows nothing of either, so the connect skips resting ports itself.
//
// Threads: locks itself; any thread, no waiting on I/O.

#include <chrono>
#include <cstdint>
#include <deque>
#include <map>
#include <mutex>
#include <utility>

namespace tarnwick::gateway::socks5 {

class RestingPorts {
 public:
  using Time = std::chrono::steady_clock::time_point;
  using Duration = std::chrono::steady_clock::duration;

  explicit RestingPorts(Duration rest) : rest_(rest) {}
  // `port` was let go of at `now`: it rests until now + rest (a port let go of again rests from the later time).
  void released(std::uint16_t port, Time now);
  // Whether `port` still rests at `now`.
  bool resting(std::uint16_t port, Time now) const;
  // Ports resting at `now`.
  std::size_t size(Time now) const;

 private:
  void forget_rested(Time now) const;

  Duration rest_;
  mutable std::mutex mutex_;
  mutable std::deque<std::pair<Time, std::uint16_t>> order_;  // (until, port), in the order they were let go of
  mutable std::map<std::uint16_t, Time> until_;
};

}  // namespace tarnwick::gateway::socks5
