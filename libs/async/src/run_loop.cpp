#include "velmora/async/run_loop.hpp"

#include <sched.h>

namespace velmora::async {

void run_with_spin(boost::asio::io_context& io, std::chrono::nanoseconds spin) {
  using Clock = std::chrono::steady_clock;
  if (spin <= std::chrono::nanoseconds::zero()) {
    io.run();
    return;
  }
  // poll() runs what is ready (the reactor without waiting) and stops the context once no work is left, as run()
  // would; run_one() is the only place the thread sleeps.
  while (!io.stopped()) {
    if (io.poll() > 0) continue;
    bool woke = false;
    for (const auto until = Clock::now() + spin; !io.stopped() && Clock::now() < until;) {
      if (io.poll() > 0) {
        woke = true;
        break;
      }
      // Other threads that want this CPU get it: a thread that only spins would otherwise hold it for its whole
      // time slice, and on a busy machine the waits it causes were longer than the wake-ups it saves (the 99th
      // percentile of a round trip doubled).
      sched_yield();
    }
    if (woke || io.stopped()) continue;
    io.run_one();
  }
}

}  // namespace velmora::async
