#pragma once
// Notifier: wakes waiting coroutines without carrying data.
//
// notify_one() wakes the longest-waiting wait(); when nobody waits it stores one permit (at most one), so a notify
// that comes before the wait is not lost. notify_all() wakes every current waiter, stores no permit, and bumps a
// version counter: a coroutine that reads version() before checking its condition and then calls
// wait_changed(seen) cannot miss a notify_all() that came in between.
//
//   auto seen = notifier.version();
//   if (!ready()) co_await notifier.wait_changed(seen);
//
// Threads: every method may be called from any thread; waiters resume on their own executors. The Notifier must
// outlive its waiters. Cancellation of a waiting wait() consumes nothing: a permit it was handed at the same moment
// goes to the next waiter (or is stored again).
//
// wait_alone() is wait() for a Notifier that one reader waits on: the same permit and wake rules, without a
// coroutine frame (see BareWait). One wait_alone() at a time per Notifier.

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <mutex>
#include <type_traits>

#include "velmora/async/bare_wait.hpp"
#include "velmora/async/detail/waiter.hpp"

namespace velmora::async {

class Notifier final : private detail::WaitOwner, private detail::BareWaitOwner {
 public:
  Notifier() = default;
  // Coroutines still waiting end with operation_aborted.
  ~Notifier();
  Notifier(const Notifier&) = delete;
  Notifier& operator=(const Notifier&) = delete;

  // Wakes one wait(), or stores the permit when none is waiting.
  void notify_one();
  // The same, except that a waiter on an executor this thread is running resumes before this returns (on the
  // caller's stack) rather than later from its executor's queue. Call it holding no lock, and only where whatever
  // the waiter does until it next suspends cannot pull the caller's own state away. True when it woke a waiter of
  // an executor another thread runs (posted there, as notify_one does).
  bool notify_one_in_place();
  // Wakes every wait() and wait_changed() that is waiting now and increments version().
  void notify_all();
  // The number of notify_all() calls so far.
  std::uint64_t version() const;

  // Returns at once when a permit is stored (taking it); otherwise waits for notify_one() or notify_all().
  boost::asio::awaitable<void> wait();
  // Returns at once when version() != seen; otherwise waits for the next notify_all().
  boost::asio::awaitable<void> wait_changed(std::uint64_t seen);
  // wait() and wait_changed() for waits that usually lose a race (select against a timer): cancelled, they end with
  // false instead of throwing operation_aborted, consuming nothing; true when a notify woke them (or returned at
  // once). A caller that gets false was cancelled and should end.
  boost::asio::awaitable<bool> wait_or_cancelled();
  boost::asio::awaitable<bool> wait_changed_or_cancelled(std::uint64_t seen);
  // wait() without a frame, for the one reader of this Notifier: returns at once when a permit is stored (taking
  // it), otherwise waits for notify_one() or notify_all(). Woken and cancelled at once, it takes the permit (there
  // is no other waiter of this kind to hand it to) and the cancellation takes effect at the reader's next wait.
  BareWait wait_alone() { return BareWait(*this); }

 private:
  struct NotifyWaiter : detail::Waiter {
    bool by_permit = false;  // woken by notify_one(): the permit is this waiter's
  };
  // wait() and wait_or_cancelled().
  template <bool kQuiet>
  boost::asio::awaitable<std::conditional_t<kQuiet, bool, void>> wait_for_permit();
  // The waker of both forms; true when an in-place wake posted its waiter to another thread.
  bool notify_one(bool in_place);
  void cancel_waiter(detail::Waiter& w) override;
  void start_bare_wait(detail::WaitStart&& start) override;

  mutable std::mutex mutex_;
  bool permit_ = false;
  std::uint64_t version_ = 0;
  detail::WaiterList waiters_;          // wait(), oldest first
  detail::WaiterList change_waiters_;  // wait_changed()
  NotifyWaiter alone_;                 // the waiter of wait_alone(), queued in waiters_ while it waits
};

}  // namespace velmora::async
