/*
 * Counts permits and hands them to waiting coroutines, oldest first. A permit given back while
 * someone waits goes straight to that waiter and never shows in available_, so a newcomer cannot
 * take it in between. Mutex is a thin layer over this: its guard wraps a permit of its semaphore.
 */
#include "velmora/async/semaphore.hpp"

#include <boost/asio/this_coro.hpp>

namespace velmora::async {

using detail::ReadyList;

Semaphore::~Semaphore() {
  ReadyList ready;
  std::lock_guard lock(mutex_);
  detail::abort_all(waiters_, ready);
}

boost::asio::awaitable<Semaphore::Permit> Semaphore::acquire() {
  {
    detail::Waiter waiter;
    std::unique_lock lock(mutex_);
    if (available_ > 0) {
      --available_;
      co_return Permit(*this);
    }
    co_await detail::suspend(lock, *this, waiter, [&] { waiters_.push_back(waiter); });
  }
  // Woken means granted: the releaser handed its permit over instead of freeing it.
  Permit permit(*this);
  auto state = co_await boost::asio::this_coro::cancellation_state;
  if (state.cancelled() != boost::asio::cancellation_type::none) {
    // The permit came with the wake, so a cancelled caller returns it, which may wake the next
    // waiter.
    permit.release();
    throw boost::system::system_error(boost::asio::error::operation_aborted);
  }
  co_return permit;
}

std::optional<Semaphore::Permit> Semaphore::try_acquire() {
  std::lock_guard lock(mutex_);
  if (available_ == 0) return std::nullopt;
  --available_;
  return Permit(*this);
}

void Semaphore::add_permits(std::size_t count) {
  ReadyList ready;
  std::lock_guard lock(mutex_);
  // Adding 3 permits with 2 waiters queued wakes both, and the third round finds the queue empty
  // and adds the remaining count, 1, to available_.
  for (; count > 0; --count) {
    if (auto* w = waiters_.pop_front()) {
      ready.add(*w);
    } else {
      available_ += count;
      break;
    }
  }
}

std::size_t Semaphore::available() const {
  std::lock_guard lock(mutex_);
  return available_;
}

void Semaphore::release_one() { add_permits(1); }

void Semaphore::cancel_waiter(detail::Waiter& w) {
  ReadyList ready;
  std::lock_guard lock(mutex_);
  if (!w.queued()) return;
  waiters_.remove(w);
  ready.add(w, boost::asio::error::operation_aborted);
}

boost::asio::awaitable<MutexGuard> Mutex::lock() { co_return MutexGuard(co_await semaphore_.acquire()); }

std::optional<MutexGuard> Mutex::try_lock() {
  auto permit = semaphore_.try_acquire();
  if (!permit) return std::nullopt;
  return MutexGuard(std::move(*permit));
}

}  // namespace velmora::async
