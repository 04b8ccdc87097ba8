#include "velmora/async/run_loop.hpp"

#include <sched.h>

#include <algorithm>

#include <boost/asio/steady_timer.hpp>

namespace velmora::async {

namespace {

// Set by the work of the current round (expect_answer_soon), taken by the runner once the round is over.
thread_local bool t_answer_expected = false;

bool take_answer_expected() {
  const bool expected = t_answer_expected;
  t_answer_expected = false;
  return expected;
}

// The pass the thread's counting runner is in (0: none counts), and the last number given out on this thread.
thread_local std::uint64_t t_pass = 0;
thread_local std::uint64_t t_last_pass = 0;

}  // namespace

void expect_answer_soon() { t_answer_expected = true; }

std::uint64_t work_pass() { return t_pass; }

CountedPasses::CountedPasses() : outer_(t_pass) { next(); }
CountedPasses::~CountedPasses() { t_pass = outer_; }
void CountedPasses::next() { t_pass = ++t_last_pass; }

void run_with_spin(boost::asio::io_context& io, std::chrono::nanoseconds spin) {
  using Clock = std::chrono::steady_clock;
  if (spin <= std::chrono::nanoseconds::zero()) {
    io.run();
    return;
  }
  // Wake-ups in a row that came within `spin` of the end of the work before them. The thread polls for the whole
  // window only once traffic has shown it keeps coming back that fast; a single quick answer (a heartbeat's reply,
  // one ping of a sparse series) is not enough. One window that finds nothing ends the streak.
  constexpr int kStreakToPoll = 2;
  // Before that, each burst is followed by a short probe only: the local kernel's answer to what the work just
  // wrote (an echo reply to a packet written to a TUN device, a TCP acknowledgement) is queued within a few
  // microseconds, and a thread that slept at once would be woken for it.
  const auto probe = spin / 8;
  // After a request (see expect_answer_soon) the answer takes the far side's whole turn-around, a wake-up of its
  // thread included, which on a loaded machine is often longer than `spin`: a request is followed by a longer
  // window. Sparse requests are what pays for it (a dense exchange keeps the streak and its `spin`).
  const auto answer_window = 4 * spin;
  int streak = 0;
  auto last_work = Clock::now();
  CountedPasses passes;
  take_answer_expected();  // a flag left by an earlier runner of this thread says nothing about this one
  // poll() runs what is ready (the reactor without waiting) and stops the context once no work is left, as run()
  // would; run_one() is the only place the thread sleeps.
  while (!io.stopped()) {
    passes.next();
    if (io.poll() > 0) {
      // The work may have woken a thread that now waits for this CPU: a socket or device write wakes its reader
      // on the writer's CPU (a peer node's thread, the local receiver of a packet), where it waits until this
      // thread yields. Giving it the CPU now, before the next checks, takes those checks off the round trip; the
      // call returns at once when nothing else is ready here.
      sched_yield();
      last_work = Clock::now();
      continue;
    }
    {
      bool woke = false;
      // A request the work sent (see expect_answer_soon) is answered after a round trip, not within the probe.
      const bool answer_expected = take_answer_expected();
      const auto until = last_work + (answer_expected ? answer_window : streak >= kStreakToPoll ? spin : probe);
      while (!io.stopped() && Clock::now() < until) {
        passes.next();
        if (io.poll() > 0) {
          woke = true;
          break;
        }
        // Other threads that want this CPU get it: a thread that only spins would otherwise hold it for its
        // whole time slice, and on a busy machine the waits it causes were longer than the wake-ups it saves
        // (the 99th percentile of a round trip doubled).
        sched_yield();
      }
      if (io.stopped()) continue;
      if (woke) {
        streak = std::min(streak + 1, kStreakToPoll);
        last_work = Clock::now();
        continue;
      }
      if (streak >= kStreakToPoll) streak = 0;
    }
    passes.next();
    if (io.run_one() == 0) continue;
    const auto now = Clock::now();
    streak = now - last_work < spin ? std::min(streak + 1, kStreakToPoll) : 0;
    last_work = now;
  }
}

void make_reactor(boost::asio::io_context& io) {
  // A timer is the one object whose construction asks for the reactor without opening a descriptor of its own.
  boost::asio::steady_timer timer{io};
}

}  // namespace velmora::async
