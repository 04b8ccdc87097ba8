/*
 * Lets in many readers or one writer, in order of arrival. A caller gets the lock at once only if
 * nobody is queued, so a stream of new readers cannot overtake a waiting writer. Otherwise it
 * queues, and grant(), run under the mutex after a release or a cancelled wait, updates readers_
 * or writer_ for it before it is woken; the coroutine then only wraps that hold in a guard.
 */
#include "velmora/async/rwlock.hpp"

#include <boost/asio/this_coro.hpp>

namespace velmora::async {

using detail::ReadyList;

namespace {

boost::asio::awaitable<bool> cancelled_now() {
  auto state = co_await boost::asio::this_coro::cancellation_state;
  co_return state.cancelled() != boost::asio::cancellation_type::none;
}

}  // namespace

RwLock::~RwLock() {
  ReadyList ready;
  std::lock_guard lock(mutex_);
  detail::abort_all(queue_, ready);
}

boost::asio::awaitable<RwLock::ReadGuard> RwLock::read() {
  {
    RwWaiter waiter(false);
    std::unique_lock lock(mutex_);
    if (!writer_ && queue_.empty()) {
      ++readers_;
      co_return ReadGuard(*this);
    }
    co_await detail::suspend(lock, *this, waiter, [&] { queue_.push_back(waiter); });
  }
  ReadGuard guard(*this);  // woken means granted
  if (co_await cancelled_now()) {
    // The hold was already counted when the waiter was woken, so it is given back before the
    // throw; otherwise later writers would wait for a reader that never was.
    guard.unlock();
    throw boost::system::system_error(boost::asio::error::operation_aborted);
  }
  co_return guard;
}

boost::asio::awaitable<RwLock::WriteGuard> RwLock::write() {
  {
    RwWaiter waiter(true);
    std::unique_lock lock(mutex_);
    if (!writer_ && readers_ == 0 && queue_.empty()) {
      writer_ = true;
      co_return WriteGuard(*this);
    }
    co_await detail::suspend(lock, *this, waiter, [&] { queue_.push_back(waiter); });
  }
  WriteGuard guard(*this);
  if (co_await cancelled_now()) {
    guard.unlock();
    throw boost::system::system_error(boost::asio::error::operation_aborted);
  }
  co_return guard;
}

std::optional<RwLock::ReadGuard> RwLock::try_read() {
  std::lock_guard lock(mutex_);
  if (writer_ || !queue_.empty()) return std::nullopt;
  ++readers_;
  return ReadGuard(*this);
}

std::optional<RwLock::WriteGuard> RwLock::try_write() {
  std::lock_guard lock(mutex_);
  if (writer_ || readers_ > 0 || !queue_.empty()) return std::nullopt;
  writer_ = true;
  return WriteGuard(*this);
}

void RwLock::release_read() {
  ReadyList ready;
  std::lock_guard lock(mutex_);
  --readers_;
  grant(ready);
}

void RwLock::release_write() {
  ReadyList ready;
  std::lock_guard lock(mutex_);
  writer_ = false;
  grant(ready);
}

// With R R W R queued and the lock just freed by a writer, both first readers get in (readers_ is
// 2), W ends the walk, and the last R stays behind it.
void RwLock::grant(ReadyList& ready) {
  while (auto* front = static_cast<RwWaiter*>(queue_.front())) {
    if (front->writer) {
      if (writer_ || readers_ > 0) return;
      queue_.remove(*front);
      writer_ = true;
      ready.add(*front);
      return;
    }
    if (writer_) return;
    queue_.remove(*front);
    ++readers_;
    ready.add(*front);
  }
}

void RwLock::cancel_waiter(detail::Waiter& w) {
  ReadyList ready;
  std::lock_guard lock(mutex_);
  if (!w.queued()) return;
  queue_.remove(w);
  ready.add(w, boost::asio::error::operation_aborted);
  // The waiter removed may have held up those behind it: while a reader has the lock and W R are
  // queued, cancelling W lets R in now.
  grant(ready);
}

}  // namespace velmora::async
