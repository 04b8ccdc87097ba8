#pragma once
// A thread that has just sent and now waits for the answer looks for it for a short while before it sleeps.
//
// Waking a sleeping thread whose processor went idle costs more in a virtual machine (~20-40 us) than a whole
// small message takes through DTLS and SCTP, and a round trip through the stack takes four such wake-ups (the
// network thread and the reader on each side) against a plain UDP ping-pong's two. A thread that keeps looking
// while an answer is due needs no wake-up and keeps its processor awake. The look is bounded by the time since the
// last send, and each try gives the processor to any other thread that is ready to run, so a busy machine (or
// one processor shared by all of them) loses nothing to it. A look that finds nothing in its window ends the
// looking: a peer that does not answer quickly (a one-way stream, a keepalive of an idle session) costs one
// window, not one per send. Looking starts again once a sleeping wait sees an answer arrive inside the window of
// its send.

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

// The time of the last send, written by any thread, and whether answers have lately come within the window.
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
  // False after a look whose window ended without its answer, true again after answer_seen() inside a window.
  bool looking_pays() const { return pays_.load(std::memory_order_relaxed); }
  void look_missed() { pays_.store(false, std::memory_order_relaxed); }
  // A wait that slept got what it waited for at `at` (now by default).
  void answer_seen(std::chrono::steady_clock::time_point at = std::chrono::steady_clock::now()) {
    if (at < answer_due_until()) pays_.store(true, std::memory_order_relaxed);
  }

 private:
  std::atomic<std::chrono::steady_clock::rep> last_{0};
  std::atomic<bool> pays_{true};
};

// Tries `found` (true when what is waited for is there, or the wait is over for another reason) until it is
// true or `clock`'s answer window has passed; yields the processor between tries. Whether it was found. While
// looking does not pay (see SendClock) it tries once.
template <class Found>
bool look_for_answer(SendClock& clock, Found found) {
  if (found()) return true;
  if (!clock.looking_pays() || std::chrono::steady_clock::now() >= clock.answer_due_until()) return false;
  for (;;) {
    ::sched_yield();
    if (found()) return true;
    if (std::chrono::steady_clock::now() >= clock.answer_due_until()) {
      clock.look_missed();
      return false;
    }
  }
}

// The same look for a task: between tries it also lets every other handler queued on its executor run first, so a
// reader that looks for its answer on a shared runtime holds back no one else's work.
template <class Found>
boost::asio::awaitable<bool> look_for_answer_async(SendClock& clock, Found found) {
  if (found()) co_return true;
  if (!clock.looking_pays() || std::chrono::steady_clock::now() >= clock.answer_due_until()) co_return false;
  auto executor = co_await boost::asio::this_coro::executor;
  for (;;) {
    ::sched_yield();
    co_await boost::asio::post(executor, boost::asio::use_awaitable);
    if (found()) co_return true;
    if (std::chrono::steady_clock::now() >= clock.answer_due_until()) {
      clock.look_missed();
      co_return false;
    }
  }
}

}  // namespace service::webrtc
