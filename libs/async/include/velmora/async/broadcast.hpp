#pragma once
// Broadcast channel (`broadcast<T>(capacity)`): every receiver sees every item sent after it subscribed, as long as
// it keeps up. The channel keeps the last `capacity` items; a receiver that falls further behind is told how many
// items it lost (RecvErrc::lagged with `missed`) and continues at the oldest item still kept.
//
// Threads: every method may be called from any thread; waiting receivers resume on their own executors. T must be
// copyable: each receiver gets its own copy (the last reader of an item gets it moved).
// Close rules: when the last BroadcastSender is destroyed, receivers drain what is kept for them and then get
// RecvErrc::closed. send() with no receiver left fails with SendErrc::closed and hands the item back.
// Cancellation of a waiting recv() takes nothing.

#include <boost/asio/awaitable.hpp>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <type_traits>
#include <utility>
#include <vector>

#include "velmora/async/channel.hpp"
#include "velmora/async/detail/core_ref.hpp"
#include "velmora/async/detail/waiter.hpp"
#include "velmora/async/errors.hpp"
#include "velmora/base/result.hpp"

namespace velmora::async {

namespace detail {

template <class T>
class BroadcastCore final : public WaitOwner {
 public:
  explicit BroadcastCore(std::size_t capacity) : ring_(capacity == 0 ? 1 : capacity) {}

  void add_sender() {
    std::lock_guard lock(mutex_);
    ++senders_;
  }

  void drop_sender() {
    ReadyList ready;
    std::lock_guard lock(mutex_);
    if (--senders_ == 0) wake_all(ready);
  }

  // A new receiver starts at the next item to be sent.
  std::uint64_t subscribe() {
    std::lock_guard lock(mutex_);
    ++receivers_;
    return tail_;
  }

  // The receiver at `next` is gone: the kept items it had not read yet no longer wait for it.
  void unsubscribe(std::uint64_t next) {
    std::vector<T> released;
    std::lock_guard lock(mutex_);
    --receivers_;
    for (std::uint64_t seq = std::max(next, oldest()); seq < tail_; ++seq) {
      Slot& slot = slot_of(seq);
      if (--slot.remaining == 0 && slot.value) {
        released.push_back(std::move(*slot.value));
        slot.value.reset();
      }
    }
  }

  Result<std::size_t, SendError<T>> send(T&& item) {
    std::optional<T> overwritten;  // destroyed after the lock is released
    ReadyList ready;
    std::lock_guard lock(mutex_);
    if (receivers_ == 0) return err(SendError<T>{SendErrc::closed, std::move(item)});
    Slot& slot = slot_of(tail_);
    overwritten.swap(slot.value);
    slot.value.emplace(std::move(item));
    slot.remaining = receivers_;
    ++tail_;
    wake_all(ready);
    return receivers_;
  }

  Result<T, RecvError> try_recv(std::uint64_t& next) {
    std::lock_guard lock(mutex_);
    return take(next);
  }

  // One loop for both forms: kQuiet (recv_or_cancelled) ends a cancelled wait with no value, the plain form (recv)
  // throws operation_aborted; neither takes anything then.
  template <bool kQuiet>
  using Received = std::conditional_t<kQuiet, std::optional<Result<T, RecvError>>, Result<T, RecvError>>;

  template <bool kQuiet>
  boost::asio::awaitable<Received<kQuiet>> recv(std::uint64_t& next) {
    for (;;) {
      {
        std::unique_lock lock(mutex_);
        auto taken = take(next);
        if (taken || taken.error().code != RecvErrc::empty) co_return std::move(taken);
        Waiter waiter;
        if constexpr (kQuiet) {
          auto [ec] = co_await suspend_or_cancelled(lock, *this, waiter, [&] { waiters_.push_back(waiter); });
          if (ec) co_return std::nullopt;
        } else {
          co_await suspend(lock, *this, waiter, [&] { waiters_.push_back(waiter); });
        }
      }
      const auto woken_state = co_await boost::asio::this_coro::cancellation_state;
      if constexpr (kQuiet) {
        if (woken_state.cancelled() != boost::asio::cancellation_type::none) co_return std::nullopt;
      } else {
        throw_if_cancelled_after_wake(woken_state);
      }
    }
  }

  std::size_t receiver_count() const {
    std::lock_guard lock(mutex_);
    return receivers_;
  }

  void cancel_waiter(Waiter& w) override {
    ReadyList ready;
    std::lock_guard lock(mutex_);
    if (!w.queued()) return;
    waiters_.remove(w);
    ready.add(w, boost::asio::error::operation_aborted);
  }

 private:
  struct Slot {
    std::optional<T> value;  // reset once every receiver that was subscribed at send time has read it
    std::size_t remaining = 0;
  };

  std::uint64_t oldest() const { return tail_ > ring_.size() ? tail_ - ring_.size() : 0; }
  Slot& slot_of(std::uint64_t seq) { return ring_[seq % ring_.size()]; }

  Result<T, RecvError> take(std::uint64_t& next) {
    if (next < oldest()) {
      // Overwritten before this receiver read them: report the exact count and resume at the oldest kept item.
      std::uint64_t missed = oldest() - next;
      next = oldest();
      return err(RecvError{RecvErrc::lagged, missed});
    }
    if (next == tail_) return err(RecvError{senders_ == 0 ? RecvErrc::closed : RecvErrc::empty});
    Slot& slot = slot_of(next);
    ++next;
    if (--slot.remaining == 0) {
      T value = std::move(*slot.value);
      slot.value.reset();
      return value;
    }
    return T(*slot.value);
  }

  void wake_all(ReadyList& ready) {
    while (Waiter* w = waiters_.pop_front()) ready.add(*w);
  }

  mutable std::mutex mutex_;
  std::vector<Slot> ring_;
  std::uint64_t tail_ = 0;  // sequence number of the next item to send
  std::size_t senders_ = 1;
  std::size_t receivers_ = 0;
  WaiterList waiters_;
};

}  // namespace detail

template <class T>
class BroadcastReceiver;

// Copyable: every copy counts as a sender until it is destroyed.
template <class T>
class BroadcastSender {
 public:
  // Offers `item` to every current receiver and returns how many there are. Never waits: the oldest kept item is
  // overwritten when the channel is full. Fails with SendErrc::closed (item handed back) when no receiver exists.
  Result<std::size_t, SendError<T>> send(T item) { return core_->send(std::move(item)); }

  // A new receiver that sees the items sent from now on.
  BroadcastReceiver<T> subscribe() const { return BroadcastReceiver<T>(core_.shared()); }

  std::size_t receiver_count() const { return core_->receiver_count(); }

 private:
  template <class U>
  friend std::pair<BroadcastSender<U>, BroadcastReceiver<U>> broadcast(std::size_t capacity);
  explicit BroadcastSender(std::shared_ptr<detail::BroadcastCore<T>> core) : core_(std::move(core)) {}
  detail::SenderRef<detail::BroadcastCore<T>> core_;
};

// Move-only; more receivers come from BroadcastSender::subscribe().
template <class T>
class BroadcastReceiver {
 public:
  BroadcastReceiver(BroadcastReceiver&& other) noexcept
      : core_(std::move(other.core_)), next_(other.next_) {}
  BroadcastReceiver& operator=(BroadcastReceiver&& other) noexcept {
    if (this != &other) {
      release();
      core_ = std::move(other.core_);
      next_ = other.next_;
    }
    return *this;
  }
  BroadcastReceiver(const BroadcastReceiver&) = delete;
  BroadcastReceiver& operator=(const BroadcastReceiver&) = delete;
  ~BroadcastReceiver() { release(); }

  // The next item, waiting while there is none. RecvErrc::lagged (with the exact number of items lost) when items
  // were overwritten before this receiver read them; the call after it returns the oldest kept item.
  // RecvErrc::closed once every sender is gone and everything kept for this receiver was read.
  boost::asio::awaitable<Result<T, RecvError>> recv() { return core_->template recv<false>(next_); }

  // recv() for a wait that usually loses a race (select against a timer): cancelled, it ends with no value instead
  // of throwing operation_aborted, and takes nothing. A caller that gets no value was cancelled and should end.
  boost::asio::awaitable<std::optional<Result<T, RecvError>>> recv_or_cancelled() {
    return core_->template recv<true>(next_);
  }

  // As recv(), but RecvErrc::empty instead of waiting.
  Result<T, RecvError> try_recv() { return core_->try_recv(next_); }

 private:
  friend class BroadcastSender<T>;
  template <class U>
  friend std::pair<BroadcastSender<U>, BroadcastReceiver<U>> broadcast(std::size_t capacity);
  explicit BroadcastReceiver(std::shared_ptr<detail::BroadcastCore<T>> core)
      : core_(std::move(core)), next_(core_->subscribe()) {}
  void release() {
    if (core_) core_->unsubscribe(next_);
    core_.reset();
  }
  std::shared_ptr<detail::BroadcastCore<T>> core_;
  std::uint64_t next_ = 0;
};

template <class T>
std::pair<BroadcastSender<T>, BroadcastReceiver<T>> broadcast(std::size_t capacity) {
  auto core = std::make_shared<detail::BroadcastCore<T>>(capacity);
  BroadcastReceiver<T> receiver(core);
  return {BroadcastSender<T>(std::move(core)), std::move(receiver)};
}

}  // namespace velmora::async
