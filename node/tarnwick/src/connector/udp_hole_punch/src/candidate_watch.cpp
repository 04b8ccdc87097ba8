#include "tarnwick/udp_hole_punch/candidate_watch.hpp"

#include "velmora/async/select.hpp"

namespace tarnwick::udp_hole_punch {

boost::asio::awaitable<void> run_candidate_watch(velmora::async::Clock& clock, CandidateWatchHooks hooks) {
  std::optional<std::uint64_t> seen;
  bool looked = false;
  // Held across the wait: the notifier must outlive the wait's cancellation, whoever releases the route first.
  std::shared_ptr<velmora::async::Notifier> changes;
  std::uint64_t changes_seen = 0;
  for (;;) {
    bool quiet_turn = false;
    if (changes && looked) {
      // Quiet turns are the usual ones: the wait the time limit cancels ends without an exception (false, which
      // the limit may return as the wait's own value when both end at once).
      auto waited = co_await velmora::async::timeout(clock, kCandidateQuietLook,
                                                     changes->wait_changed_or_cancelled(changes_seen));
      quiet_turn = !waited || !*waited;
    }
    // A change is looked at one interval later, with whatever else changed meanwhile.
    if (!quiet_turn) co_await clock.sleep_for(kCandidateLookInterval);
    changes = hooks.inputs_changes ? hooks.inputs_changes() : nullptr;
    // Read before the stamp: a change after this reading ends the next wait at once.
    if (changes) changes_seen = changes->version();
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
