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

#include <boost/asio/io_context.hpp>

namespace velmora::async {

void run_with_spin(boost::asio::io_context& io, std::chrono::nanoseconds spin);

// Called by work running under run_with_spin that has just sent something the far side answers right away (a
// packet the local stack sent into a tunnel, whose answer comes back one round trip later): once this round of work
// is over the thread checks for up to four windows, not only the short probe, so that the answer finds it awake
// instead of paying a wake-up. One call covers one lull; on a thread not run by run_with_spin it does nothing.
void expect_answer_soon();

// Makes the context's reactor (its poller and timer queue) now instead of at the first wait, so that a system that
// refuses the descriptors it needs fails here, with the system's error thrown, and not inside some later task.
void make_reactor(boost::asio::io_context& io);

}  // namespace velmora::async
