#include "tarnwick/udp_hole_punch/candidate_watch.hpp"

#include "velmora/async/tick_grid.hpp"

namespace tarnwick::udp_hole_punch {

boost::asio::awaitable<void> run_candidate_watch(velmora::async::Clock& clock, CandidateWatchHooks hooks) {
  std::optional<std::uint64_t> seen;
  bool looked = false;
  for (;;) {
    // On the common grid: the UDP and the TCP puncher's watches (and other checks of this thread) share a wake-up.
    co_await clock.sleep_until(velmora::async::next_tick(clock.now(), kCandidateLookInterval));
    auto stamping = hooks.inputs_stamp();
    const std::optional<std::uint64_t> stamp = co_await std::move(stamping);
    if (looked && stamp && stamp == seen) continue;
    seen = stamp;
    looked = true;
    auto looking = hooks.look();
    const bool fresh = co_await std::move(looking);
    if (fresh) hooks.wake();
  }
}

}  // namespace tarnwick::udp_hole_punch
