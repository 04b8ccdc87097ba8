#pragma once
// Periodic checks that share a thread wake it once together. A loop that sleeps `period` after its own work drifts
// to a phase of its own, so ten such loops (one per peer) wake a sleeping thread ten times per period. Loops that
// wait for the next point of a common grid instead (multiples of their period on the monotonic clock) fire in the
// same turn of the reactor, and so do loops whose periods divide one another (50 ms and 100 ms, 1 s and 5 s).
//
//   co_await clock.sleep_until(next_tick(clock.now(), kPeriod));
//
// The first wait is shorter than a period (by the loop's phase); every later one is a whole period, as before.

#include <chrono>

#include "velmora/async/clock.hpp"

namespace velmora::async {

// The first multiple of `period` after `now` (strictly after, so that a loop woken exactly on a point waits a whole
// period). A period <= 0 gives `now`.
inline MonoTime next_tick(MonoTime now, Duration period) {
  if (period <= Duration::zero()) return now;
  const auto since = now.time_since_epoch();
  return MonoTime(since - since % period + period);
}

}  // namespace velmora::async
