/*
 * Wakes coroutines from two queues behind one mutex: waiters_ for permits, change_waiters_ for
 * version changes. notify_one takes the oldest permit waiter or, with none queued, stores a
 * permit; permit_ is a flag, so two notifies with nobody waiting still leave one permit.
 * notify_all raises the version and empties both queues but stores no permit. Each ReadyList is
 * declared before the lock, so it is destroyed only once the mutex is free again.
 */
#include "velmora/async/notifier.hpp"

#include <boost/asio/this_coro.hpp>

#include <cassert>

namespace velmora::async {

using detail::ReadyList;

Notifier::~Notifier() {
  ReadyList ready;
  std::lock_guard lock(mutex_);
  detail::abort_all(waiters_, ready);
  detail::abort_all(change_waiters_, ready);
}

void Notifier::notify_one() { notify_one(false); }

bool Notifier::notify_one_in_place() { return notify_one(true); }

bool Notifier::notify_one(bool in_place) {
  ReadyList ready(in_place);
  {
    std::lock_guard lock(mutex_);
    if (auto* w = static_cast<NotifyWaiter*>(waiters_.pop_front())) {
      // Marked before the waiter is resumed: a cancelled wait_for_permit reads it to tell a permit
      // it must pass on from a notify_all wake, which carries none.
      w->by_permit = true;
      ready.add(*w);
    } else {
      permit_ = true;
    }
  }
  ready.resume_all();
  return ready.handed_to_other_thread();
}

void Notifier::notify_all() {
  ReadyList ready;
  std::lock_guard lock(mutex_);
  ++version_;
  while (auto* w = waiters_.pop_front()) ready.add(*w);
  while (auto* w = change_waiters_.pop_front()) ready.add(*w);
}

std::uint64_t Notifier::version() const {
  std::lock_guard lock(mutex_);
  return version_;
}

// One loop for both forms: kQuiet (wait_or_cancelled) ends a cancelled wait with false, the plain form (wait)
// throws operation_aborted; neither consumes a permit then.
template <bool kQuiet>
boost::asio::awaitable<std::conditional_t<kQuiet, bool, void>> Notifier::wait_for_permit() {
  NotifyWaiter waiter;
  {
    std::unique_lock lock(mutex_);
    if (permit_) {
      permit_ = false;
      if constexpr (kQuiet) {
        co_return true;
      } else {
        co_return;
      }
    }
    if constexpr (kQuiet) {
      auto [ec] = co_await detail::suspend_or_cancelled(lock, *this, waiter, [&] { waiters_.push_back(waiter); });
      if (ec) co_return false;
    } else {
      co_await detail::suspend(lock, *this, waiter, [&] { waiters_.push_back(waiter); });
    }
  }
  auto state = co_await boost::asio::this_coro::cancellation_state;
  if (state.cancelled() != boost::asio::cancellation_type::none) {
    // Woken and cancelled at once: the permit was meant for someone who still waits.
    if (waiter.by_permit) notify_one();
    if constexpr (kQuiet) {
      co_return false;
    } else {
      throw boost::system::system_error(boost::asio::error::operation_aborted);
    }
  }
  if constexpr (kQuiet) co_return true;
}

boost::asio::awaitable<void> Notifier::wait() { return wait_for_permit<false>(); }

boost::asio::awaitable<bool> Notifier::wait_or_cancelled() { return wait_for_permit<true>(); }

boost::asio::awaitable<void> Notifier::wait_changed(std::uint64_t seen) {
  detail::Waiter waiter;
  std::unique_lock lock(mutex_);
  // Compared under the mutex that guards the increment, so a change after the caller read
  // version() is not missed: with seen 4 and version_ 5 the wait ends at once.
  if (version_ != seen) co_return;
  co_await detail::suspend(lock, *this, waiter, [&] { change_waiters_.push_back(waiter); });
}

boost::asio::awaitable<bool> Notifier::wait_changed_or_cancelled(std::uint64_t seen) {
  detail::Waiter waiter;
  std::unique_lock lock(mutex_);
  if (version_ != seen) co_return true;
  auto [ec] = co_await detail::suspend_or_cancelled(lock, *this, waiter, [&] { change_waiters_.push_back(waiter); });
  co_return !ec;
}

void Notifier::start_bare_wait(detail::WaitStart&& start) {
  ReadyList ready;
  std::lock_guard lock(mutex_);
  assert(!alone_.queued() && "two wait_alone() at once on one Notifier");
  detail::arm_waiter(*this, alone_, std::move(start));
  // The one record is used again for each bare wait, so the mark left by an earlier wake is
  // cleared here.
  alone_.by_permit = false;
  if (permit_) {
    // Resumed from the executor's queue, not here: Asio is still suspending the reader.
    permit_ = false;
    ready.add(alone_);
    return;
  }
  waiters_.push_back(alone_);
}

void Notifier::cancel_waiter(detail::Waiter& w) {
  ReadyList ready;
  std::lock_guard lock(mutex_);
  // A notify may have taken the waiter first; its wake then stands and the cancellation changes
  // nothing here.
  if (!w.queued()) return;
  // The waiter can be in either queue, so it is asked which one holds it.
  w.list()->remove(w);
  ready.add(w, boost::asio::error::operation_aborted);
}

}  // namespace velmora::async
