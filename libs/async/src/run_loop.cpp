#include "velmora/async/run_loop.hpp"

#include <sched.h>

#include <boost/asio/steady_timer.hpp>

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
    if (io.poll() > 0) {
      // The work may have woken a thread that now waits for this CPU: a socket or device write wakes its reader
      // on the writer's CPU (a peer node's thread, the local receiver of a packet), where it waits until this
      // thread yields. Giving it the CPU now, before the next checks, takes those checks off the round trip; the
      // call returns at once when nothing else is ready here.
      sched_yield();
      continue;
    }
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

void make_reactor(boost::asio::io_context& io) {
  // A timer is the one object whose construction asks for the reactor without opening a descriptor of its own.
  boost::asio::steady_timer timer{io};
}

}  // namespace velmora::async
