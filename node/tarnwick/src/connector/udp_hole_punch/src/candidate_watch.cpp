#include "tarnwick/udp_hole_punch/candidate_watch.hpp"

#include "velmora/async/select.hpp"
#include "velmora/async/tick_grid.hpp"

namespace tarnwick::udp_hole_punch {

boost::asio::awaitable<void> run_candidate_watch(velmora::async::Clock& clock, CandidateWatchHooks hooks) {
  std::optional<std::uint64_t> seen;
  bool looked = false;
  // After a look or a change the watch waits for the next point of the grid (the changes of a burst are looked at
  // together); after an idle wait that ran out it reads the stamp at once, on the point it woke for.
  bool pause = true;
  for (;;) {
    // On the common grid: the UDP and the TCP puncher's watches (and other checks of this thread) share a wake-up.
    if (pause) co_await clock.sleep_until(velmora::async::next_tick(clock.now(), kCandidateLookInterval));
    pause = true;
    // Read before the stamp: a change after this read ends the wait below at once.
    const std::shared_ptr<velmora::async::Notifier> changes = hooks.changes ? hooks.changes() : nullptr;
    const std::uint64_t version = changes ? changes->version() : 0;
    auto stamping = hooks.inputs_stamp();
    const std::optional<std::uint64_t> stamp = co_await std::move(stamping);
    if (looked && stamp && stamp == seen) {
      if (changes) {
        auto changed = changes->wait_changed(version);
        auto idle = clock.sleep_until(velmora::async::next_tick(clock.now(), kCandidateIdleLook));
        const auto woken = co_await velmora::async::select(std::move(changed), std::move(idle));
        pause = woken.index() == 0;
      }
      continue;
    }
    seen = stamp;
    looked = true;
    auto looking = hooks.look();
    const bool fresh = co_await std::move(looking);
    if (fresh) hooks.wake();
  }
}

}  // namespace tarnwick::udp_hole_punch
