#include "velmora/async/run_loop.hpp"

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
    }
    if (woke || io.stopped()) continue;
    io.run_one();
  }
}

}  // namespace velmora::async
