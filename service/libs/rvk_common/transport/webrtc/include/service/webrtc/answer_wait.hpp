#pragma once
// A thread that has just sent and now waits for the answer looks for it for a short while before it sleeps.
//
// Waking a sleeping thread whose processor went idle costs more in a virtual machine (~20-40 us) than a whole
// small message takes through DTLS and SCTP, and a round trip through the stack takes four such wake-ups (the
// network thread and the reader on each side) against a plain UDP ping-pong's two. A thread that keeps looking
// while an answer is due needs no wake-up and keeps its processor awake. The look is bounded by the time since the
// last send, and each try gives the processor to any other thread that is ready to run, so a busy machine (or
// one processor shared by all of them) loses nothing to it.

#include <atomic>
#include <chrono>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <sched.h>

namespace service::webrtc {

// How long after a send an answer is looked for before the waiting thread sleeps. A round trip on a local path
// takes 20-60 us while both sides look. The window must also outlast a half round trip in which both threads of
// the other side were asleep and had to be woken (two wake-ups and the work, 65-135 us on a loaded machine): with
// 100 us a ping-pong could settle into both sides always just missing the answer, four wake-ups per round trip
// again. A slower peer gets the ordinary sleeping wait after this.
inline constexpr std::chrono::microseconds kAnswerLookFor{250};

// The time of the last send, written by any thread.
class SendClock {
 public:
  void sent_now() {
    last_.store(std::chrono::steady_clock::now().time_since_epoch().count(), std::memory_order_relaxed);
  }
  // Until when an answer is looked for.
  std::chrono::steady_clock::time_point answer_due_until() const {
    const std::chrono::steady_clock::duration since_epoch(last_.load(std::memory_order_relaxed));
    return std::chrono::steady_clock::time_point(since_epoch) + kAnswerLookFor;
  }

 private:
  std::atomic<std::chrono::steady_clock::rep> last_{0};
};

// Tries `found` (true when what is waited for is there, or the wait is over for another reason) until it is
// true or `clock`'s answer window has passed; yields the processor between tries. Whether it was found.
template <class Found>
bool look_for_answer(const SendClock& clock, Found found) {
  for (;;) {
    if (found()) return true;
    if (std::chrono::steady_clock::now() >= clock.answer_due_until()) return false;
    ::sched_yield();
  }
}

// The same look for a task: between tries it also lets every other handler queued on its executor run first, so a
// reader that looks for its answer on a shared runtime holds back no one else's work.
template <class Found>
boost::asio::awaitable<bool> look_for_answer_async(const SendClock& clock, Found found) {
  auto executor = co_await boost::asio::this_coro::executor;
  for (;;) {
    if (found()) co_return true;
    if (std::chrono::steady_clock::now() >= clock.answer_due_until()) co_return false;
    ::sched_yield();
    co_await boost::asio::post(executor, boost::asio::use_awaitable);
  }
}

}  // namespace service::webrtc
