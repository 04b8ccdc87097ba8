#include "tarnwick/udp_hole_punch/candidate_watch.hpp"

namespace tarnwick::udp_hole_punch {

boost::asio::awaitable<void> run_candidate_watch(velmora::async::Clock& clock, CandidateWatchHooks hooks) {
  std::optional<std::uint64_t> seen;
  bool looked = false;
  for (;;) {
    co_await clock.sleep_for(kCandidateLookInterval);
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
