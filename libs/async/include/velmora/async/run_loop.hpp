#pragma once
// Runs an io_context on the calling thread the way io_context::run() does, with one difference: while work keeps
// coming back within `spin` of the work before it, the thread, when nothing is ready, keeps checking (non-blocking,
// yielding the CPU between checks to any other thread that wants it) for up to `spin` before it goes to sleep in
// the reactor. After each round of work it yields the CPU once, so a thread that work woke on this CPU runs before
// the next check.
//
//   std::thread worker([&] { velmora::async::run_with_spin(io, std::chrono::microseconds(100)); });
//
// Why: a reply that comes back within the spin finds the thread running. Waking a sleeping thread costs far more
// than the work a small packet needs (on virtual machines whose idle CPUs halt, tens of microseconds each way),
// and a round trip between two nodes pays that on each hop. The checking starts only after two wake-ups in a row
// came within `spin` of the work before them, and ends with the first window that finds nothing. Sparse work (a
// heartbeat and its answer, an occasional ping) is followed only by a probe of spin / 8, long enough for the local
// kernel's immediate answer to what the work wrote; so an idle or lightly loaded runtime sleeps almost as soon as
// it is out of work, and a busy one pays at most `spin` per lull. Work that has just sent a request whose answer
// comes back after a round trip says so (expect_answer_soon), and the thread then checks for up to 4 x `spin` once.
// Contract: returns when the context is stopped or has run out of work, like run(); exceptions of handlers
// propagate as they do from run(). Several threads may run the same context this way (each one spins).

#include <chrono>
#include <cstdint>

#include <boost/asio/io_context.hpp>

namespace velmora::async {

void run_with_spin(boost::asio::io_context& io, std::chrono::nanoseconds spin);

// Called by work running under run_with_spin that has just sent something the far side answers right away (a
// packet the local stack sent into a tunnel, whose answer comes back one round trip later): once this round of work
// is over the thread checks for up to four windows, not only the short probe, so that the answer finds it awake
// instead of paying a wake-up. One call covers one lull; on a thread not run by run_with_spin it does nothing.
void expect_answer_soon();

// The pass over ready work this thread's runner is in: run_with_spin begins a new one at each of its poll() and
// run_one() calls, so everything that runs within one pass sees the same number, and a later pass a greater one
// (numbers never repeat on a thread). Zero: no runner on this thread counts passes (a plain run(), a spin of zero).
// For work that must tell "more of what this pass produces" (a burst, to be sent as one) from "a later, lone item".
std::uint64_t work_pass();

// Counts passes on the calling thread while it lives; a runner holds one for as long as it runs and calls next()
// before each pass over ready work (tests drive it by hand). Nested counters each begin their own passes; the end
// of one gives the thread back the pass of the one around it, or no counting.
class CountedPasses {
 public:
  CountedPasses();
  ~CountedPasses();
  CountedPasses(const CountedPasses&) = delete;
  CountedPasses& operator=(const CountedPasses&) = delete;
  void next();

 private:
  std::uint64_t outer_;
};

// Makes the context's reactor (its poller and timer queue) now instead of at the first wait, so that a system that
// refuses the descriptors it needs fails here, with the system's error thrown, and not inside some later task.
void make_reactor(boost::asio::io_context& io);

}  // namespace velmora::async
