#pragma once
// Multi-producer, single-consumer channels: bounded (`channel<T>(capacity)`, senders wait for a free slot) and
// unbounded (`unbounded_channel<T>()`, sending never waits).
//
// Threads: every method may be called from any thread, and senders on different threads may send at once. A
// coroutine that waits (send on a full channel, recv on an empty one) resumes on its own executor. One Sender or
// Receiver object is not itself shared between threads without a lock (copy the Sender instead: copies are cheap).
//
// Close rules: when the last Sender (and UnboundedSender) is destroyed, recv() delivers what is buffered and then
// RecvErrc::closed. When the Receiver is destroyed or close()d, sends fail with SendErrc::closed and hand the item
// back; senders waiting for a slot are woken with the same error. Items still buffered when the Receiver is
// destroyed are destroyed with it.
//
// Cancellation: a recv() or send() that is cancelled while waiting loses nothing: recv takes no item, send leaves
// its item out of the channel (it is destroyed with the cancelled coroutine). A send that was already accepted
// when the cancellation came completes normally.
//
// wait_nonempty() is the receiver's wait on its own, without a coroutine frame (see BareWait): for a loop that takes
// items by try_recv() and waits only when the channel is empty.
//
// A receiver that waits that way may also offer a PlainTaker (Receiver::offer_plain_taker): then an in-place send on
// the receiver's own thread, finding the channel empty and the receiver waiting, hands its item to the taker by a
// plain call, and the receiver stays waiting. The buffer serves only a receiver that is busy (or one on another
// thread, or an item the taker declines).

#include <boost/asio/awaitable.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/this_coro.hpp>

#include <cstddef>
#include <deque>
#include <limits>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <thread>
#include <type_traits>
#include <utility>
#include <vector>

#include "velmora/async/bare_wait.hpp"
#include "velmora/async/detail/core_ref.hpp"
#include "velmora/async/detail/waiter.hpp"
#include "velmora/async/errors.hpp"
#include "velmora/base/result.hpp"

namespace velmora::async {

template <class T>
class Sender;
template <class T>
class UnboundedSender;
template <class T>
class Receiver;
template <class T>
class PlainTakerOffer;

// The receiver's own step for one item, called on the receiver's thread by an in-place send while the receiver waits
// in wait_nonempty() on an empty channel. It runs on the sender's stack with no lock of the channel held: it must not
// wait, and it must not destroy its Receiver. `Done`: the item is taken (the receiver is not woken). `Declined`:
// the item, left as it was, goes into the channel and the receiver is woken for it.
template <class T>
class PlainTaker {
 public:
  enum class Took { Done, Declined };
  virtual Took take(T& item) = 0;

 protected:
  ~PlainTaker() = default;
};

namespace detail {

// The channel whose taker this thread is calling: a withdrawal from inside that call does not wait for it to end.
inline thread_local const void* t_plain_taker_call_of = nullptr;

// Throws operation_aborted if the calling coroutine was cancelled while its wait was being completed, so that a
// waiter woken at the same moment it was cancelled gives up without taking anything. Called with the coroutine's
// own state (`co_await boost::asio::this_coro::cancellation_state`): a plain check, which costs no coroutine frame.
inline void throw_if_cancelled_after_wake(const boost::asio::cancellation_state& state) {
  if (state.cancelled() != boost::asio::cancellation_type::none) {
    throw boost::system::system_error(boost::asio::error::operation_aborted);
  }
}

template <class T>
class MpscCore final : public WaitOwner, public BareWaitOwner {
 public:
  struct SendWaiter : Waiter {
    explicit SendWaiter(T&& value) : item(std::move(value)) {}
    std::optional<T> item;  // moved into the queue when a slot frees; still set when the channel closed
    bool closed = false;
  };

  explicit MpscCore(std::size_t capacity) : capacity_(capacity == 0 ? 1 : capacity) {}

  void add_sender() {
    std::lock_guard lock(mutex_);
    ++senders_;
  }

  void drop_sender() {
    ReadyList ready;
    std::lock_guard lock(mutex_);
    if (--senders_ == 0) recv_waiter_.wake(ready);
  }

  // The non-waiting send: hands the item back when it cannot be queued right now. `in_place`: the receiver's
  // plain taker takes the item when it may (see hand_to_taker), and otherwise see ReadyList(true). No waiter is
  // resumed in place while a taker's call runs: the receiver is the one suspended under that call.
  Result<void, SendError<T>> try_send(T&& item, bool in_place) {
    ReadyList ready(in_place && !plain_call_running());
    std::unique_lock lock(mutex_);
    if (receiver_closed_) return err(SendError<T>{SendErrc::closed, std::move(item)});
    if (queue_.size() >= capacity_) return err(SendError<T>{SendErrc::full, std::move(item)});
    if (in_place && taker_may_take()) return hand_to_taker(lock, ready, item);
    queue_.push_back(std::move(item));
    recv_waiter_.wake(ready);
    return {};
  }

  // The receiver's taker, offered (or withdrawn, with nullptr) while the receiver is not waiting. Withdrawing waits
  // for a call of the old taker still running on another thread.
  void offer_plain_taker(PlainTaker<T>* taker, const boost::asio::any_io_executor& executor) {
    std::unique_lock lock(mutex_);
    taker_ = nullptr;
    if (t_plain_taker_call_of != this) {
      while (plain_call_) {
        lock.unlock();
        std::this_thread::yield();
        lock.lock();
      }
    }
    taker_executor_ = executor;
    taker_ = taker;
  }

  // Queues the front of `items`, in order, while slots are free, under one lock; the number queued (none once
  // closed). The items taken are moved from; the rest are left as they are.
  std::size_t try_send_some(std::span<T> items) {
    ReadyList ready;
    std::lock_guard lock(mutex_);
    if (receiver_closed_) return 0;
    std::size_t queued = 0;
    while (queued < items.size() && queue_.size() < capacity_) queue_.push_back(std::move(items[queued++]));
    if (queued > 0) recv_waiter_.wake(ready);
    return queued;
  }

  boost::asio::awaitable<Result<void, SendError<T>>> send(T item, bool in_place) {
    ReadyList ready(in_place && !plain_call_running());
    std::unique_lock lock(mutex_);
    if (receiver_closed_) co_return err(SendError<T>{SendErrc::closed, std::move(item)});
    if (queue_.size() < capacity_) {
      queue_.push_back(std::move(item));
      recv_waiter_.wake(ready);
      co_return Result<void, SendError<T>>{};
    }
    SendWaiter waiter(std::move(item));
    co_await suspend(lock, *this, waiter, [&] { send_waiters_.push_back(waiter); });
    if (waiter.closed) co_return err(SendError<T>{SendErrc::closed, std::move(*waiter.item)});
    co_return Result<void, SendError<T>>{};
  }

  Result<T, RecvError> try_recv() {
    ReadyList ready;
    std::lock_guard lock(mutex_);
    return take(ready);
  }

  Result<std::size_t, RecvError> try_recv_some(std::vector<T>& out, std::size_t most) {
    ReadyList ready;
    std::lock_guard lock(mutex_);
    std::size_t taken = 0;
    while (taken < most) {
      auto item = take(ready);
      if (!item) {
        if (taken == 0) return err(item.error());
        break;
      }
      out.push_back(std::move(item).value());
      ++taken;
    }
    return taken;
  }

  // One loop for both forms: kQuiet (recv_or_cancelled) ends a cancelled wait with no value, the plain form (recv)
  // throws operation_aborted; neither takes anything then.
  template <bool kQuiet>
  using Received = std::conditional_t<kQuiet, std::optional<Result<T, RecvError>>, Result<T, RecvError>>;

  template <bool kQuiet>
  boost::asio::awaitable<Received<kQuiet>> recv() {
    for (;;) {
      {
        ReadyList ready;
        std::unique_lock lock(mutex_);
        auto taken = take(ready);
        if (taken || taken.error().code == RecvErrc::closed) co_return std::move(taken);
        // Empty with senders alive: wait until a send or the last sender's drop wakes us, then look again.
        Waiter waiter;
        if constexpr (kQuiet) {
          auto [ec] = co_await suspend_or_cancelled(lock, *this, waiter, [&] { recv_waiter_.hold(waiter); });
          if (ec) co_return std::nullopt;
        } else {
          co_await suspend(lock, *this, waiter, [&] { recv_waiter_.hold(waiter); });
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

  // The receiver's frame-less wait: completes once an item is buffered or the channel is closed (at once, through
  // the executor's queue, when that holds already). It takes nothing: the receiver looks with try_recv().
  void start_bare_wait(WaitStart&& start) override {
    ReadyList ready;
    std::lock_guard lock(mutex_);
    arm_waiter(*this, bare_recv_waiter_, std::move(start));
    if (!queue_.empty() || senders_ == 0 || receiver_closed_) {
      ready.add(bare_recv_waiter_);
      return;
    }
    recv_waiter_.hold(bare_recv_waiter_);
  }

  // Stops further sends; what is buffered can still be received.
  void close() {
    ReadyList ready;
    std::lock_guard lock(mutex_);
    close_locked(ready);
  }

  // The Receiver is gone: close and destroy the buffered items outside the lock.
  void drop_receiver() {
    std::deque<T> leftover;
    ReadyList ready;
    std::lock_guard lock(mutex_);
    close_locked(ready);
    taker_ = nullptr;  // a closed channel calls no taker; this one may go with the receiver's loop
    leftover.swap(queue_);
  }

  bool is_closed() const {
    std::lock_guard lock(mutex_);
    return receiver_closed_;
  }

  std::size_t size() const {
    std::lock_guard lock(mutex_);
    return queue_.size();
  }

  void cancel_waiter(Waiter& w) override {
    ReadyList ready;
    std::lock_guard lock(mutex_);
    if (!w.queued()) return;
    if (recv_waiter_.holds(w)) {
      recv_waiter_.wake(ready, boost::asio::error::operation_aborted);
    } else {
      send_waiters_.remove(w);
      ready.add(w, boost::asio::error::operation_aborted);
    }
  }

 private:
  // Under the lock: the receiver waits in wait_nonempty() on an empty channel with a taker offered, no call of it
  // runs, and its thread is this one.
  bool taker_may_take() const {
    return taker_ != nullptr && !plain_call_ && queue_.empty() && recv_waiter_.holds(bare_recv_waiter_) &&
           runs_here(taker_executor_);
  }

  // Calls the taker with the lock released; the receiver stays held as the waiter meanwhile, so a send from
  // elsewhere (or from inside the call) queues its item and wakes the receiver through its executor as usual.
  Result<void, SendError<T>> hand_to_taker(std::unique_lock<std::mutex>& lock, ReadyList& ready, T& item) {
    PlainTaker<T>* taker = taker_;
    plain_call_ = true;
    lock.unlock();
    const void* outer = t_plain_taker_call_of;
    t_plain_taker_call_of = this;
    typename PlainTaker<T>::Took took = PlainTaker<T>::Took::Declined;
    try {
      took = taker->take(item);
    } catch (...) {
      t_plain_taker_call_of = outer;
      lock.lock();
      plain_call_ = false;
      throw;
    }
    t_plain_taker_call_of = outer;
    lock.lock();
    plain_call_ = false;
    if (took == PlainTaker<T>::Took::Done) return {};
    // Declined: into the channel as a plain send would put it (others may have sent meanwhile), and the receiver
    // woken as by any send (`ready` resumes it once the caller's lock is gone).
    if (receiver_closed_) return err(SendError<T>{SendErrc::closed, std::move(item)});
    if (queue_.size() >= capacity_) return err(SendError<T>{SendErrc::full, std::move(item)});
    queue_.push_back(std::move(item));
    recv_waiter_.wake(ready);
    return {};
  }

  // Whether this thread is inside a taker's call (of any channel): the receiver under it must not be resumed here.
  static bool plain_call_running() { return t_plain_taker_call_of != nullptr; }

  Result<T, RecvError> take(ReadyList& ready) {
    if (queue_.empty()) {
      return err(RecvError{senders_ == 0 || receiver_closed_ ? RecvErrc::closed : RecvErrc::empty});
    }
    T item = std::move(queue_.front());
    queue_.pop_front();
    // A slot is free: the longest-waiting sender's item takes it, in the order the senders came.
    if (auto* w = static_cast<SendWaiter*>(send_waiters_.pop_front())) {
      queue_.push_back(std::move(*w->item));
      w->item.reset();
      ready.add(*w);
    }
    return item;
  }

  void close_locked(ReadyList& ready) {
    receiver_closed_ = true;
    recv_waiter_.wake(ready);
    while (auto* w = static_cast<SendWaiter*>(send_waiters_.pop_front())) {
      w->closed = true;
      ready.add(*w);
    }
  }

  mutable std::mutex mutex_;
  const std::size_t capacity_;
  std::deque<T> queue_;
  std::size_t senders_ = 1;
  bool receiver_closed_ = false;
  WaiterSlot recv_waiter_;   // the single receiver, when it waits
  Waiter bare_recv_waiter_;  // the receiver's waiter in wait_nonempty(), held in recv_waiter_ while it waits
  WaiterList send_waiters_;  // SendWaiter, oldest first; only while the queue is full
  PlainTaker<T>* taker_ = nullptr;  // the receiver's, while offered
  boost::asio::any_io_executor taker_executor_;
  bool plain_call_ = false;  // a sender is calling taker_
};

}  // namespace detail

// The sending side of a bounded channel. Copyable: every copy counts as a sender until it is destroyed.
template <class T>
class Sender {
 public:
  // Queues `item`, waiting while the channel is full (senders are served in the order they started waiting).
  // Fails with SendErrc::closed, handing the item back, when the receiver is gone or closed, also while waiting.
  boost::asio::awaitable<Result<void, SendError<T>>> send(T item) { return core_->send(std::move(item), false); }

  // Queues `item` if a slot is free right now; otherwise SendErrc::full (or closed) with the item handed back.
  Result<void, SendError<T>> try_send(T item) { return core_->try_send(std::move(item), false); }
  // The same two, except that a receiver waiting on an executor this thread is running resumes before the item is
  // handed over (on the caller's stack) rather than later from its executor's queue: one task switch less. Call
  // them holding no lock, and only where whatever the receiver does until it next suspends cannot pull the caller's
  // own state away. A receiver on another executor is woken as by send() and try_send(). try_send_in_place hands
  // the item to the receiver's plain taker instead, when it has one and may take it (see PlainTaker).
  boost::asio::awaitable<Result<void, SendError<T>>> send_in_place(T item) {
    return core_->send(std::move(item), true);
  }
  Result<void, SendError<T>> try_send_in_place(T item) { return core_->try_send(std::move(item), true); }
  // Queues the front of `items` while slots are free right now, in order and under one lock (a burst costs one
  // hand-over, not one per item): how many went in, none when the channel is closed. Those are moved from.
  std::size_t try_send_some(std::span<T> items) { return core_->try_send_some(items); }

  // True once the receiver is gone or closed: every further send fails.
  bool is_closed() const { return core_->is_closed(); }

 private:
  template <class U>
  friend std::pair<Sender<U>, Receiver<U>> channel(std::size_t capacity);
  explicit Sender(std::shared_ptr<detail::MpscCore<T>> core) : core_(std::move(core)) {}
  detail::SenderRef<detail::MpscCore<T>> core_;
};

// The sending side of an unbounded channel: send() never waits. Copyable like Sender.
template <class T>
class UnboundedSender {
 public:
  // Queues `item`; fails with SendErrc::closed (item handed back) when the receiver is gone or closed.
  Result<void, SendError<T>> send(T item) { return core_->try_send(std::move(item), false); }

  bool is_closed() const { return core_->is_closed(); }

 private:
  template <class U>
  friend std::pair<UnboundedSender<U>, Receiver<U>> unbounded_channel();
  explicit UnboundedSender(std::shared_ptr<detail::MpscCore<T>> core) : core_(std::move(core)) {}
  detail::SenderRef<detail::MpscCore<T>> core_;
};

// The receiving side of either channel. Move-only: there is one receiver. Destroying it closes the channel.
template <class T>
class Receiver {
 public:
  // The next item in send order, waiting while the channel is empty; RecvErrc::closed once every sender is gone
  // and the buffer is drained (or the receiver closed itself and the buffer is drained).
  boost::asio::awaitable<Result<T, RecvError>> recv() { return core_->template recv<false>(); }

  // recv() for a wait that usually loses a race (select against a timer): cancelled, it ends with no value instead
  // of throwing operation_aborted, and takes nothing. A caller that gets no value was cancelled and should end.
  boost::asio::awaitable<std::optional<Result<T, RecvError>>> recv_or_cancelled() {
    return core_->template recv<true>();
  }

  // The next item if one is buffered; otherwise RecvErrc::empty, or RecvErrc::closed as for recv().
  Result<T, RecvError> try_recv() { return core_->try_recv(); }
  // Up to `most` buffered items appended to `out` in send order under one lock: how many; RecvErrc::empty or
  // closed as for try_recv() when there is none.
  Result<std::size_t, RecvError> try_recv_some(std::vector<T>& out, std::size_t most) {
    return core_->try_recv_some(out, most);
  }

  // Waits, without a coroutine frame, until an item is buffered or the channel is closed; takes nothing (follow it
  // with try_recv()). Cancelled while waiting, it ends with operation_aborted; woken and cancelled at once, it
  // completes and the cancellation takes effect at the next wait. Not at the same time as a waiting recv().
  BareWait wait_nonempty() { return BareWait(*core_.operator->()); }

  // Refuses further sends (waiting senders get their items back) but keeps what is buffered for recv().
  void close() { core_->close(); }

  // Items buffered right now.
  std::size_t size() const { return core_->size(); }

  // Offers `taker` (nullptr: withdraws it) for items sent in place while this receiver waits in wait_nonempty() on
  // `executor`, which must be the executor the receiver runs on. Not while waiting. See PlainTakerOffer.
  void offer_plain_taker(PlainTaker<T>* taker, const boost::asio::any_io_executor& executor) {
    core_->offer_plain_taker(taker, executor);
  }

 private:
  template <class U>
  friend std::pair<Sender<U>, Receiver<U>> channel(std::size_t capacity);
  template <class U>
  friend std::pair<UnboundedSender<U>, Receiver<U>> unbounded_channel();
  friend class PlainTakerOffer<T>;
  explicit Receiver(std::shared_ptr<detail::MpscCore<T>> core) : core_(std::move(core)) {}
  detail::UniqueRef<detail::MpscCore<T>, &detail::MpscCore<T>::drop_receiver> core_;
};

// A receiver's taker offered for the lifetime of this guard (withdrawn before the taker goes, also when the waiting
// loop's frame is destroyed while it waits). It keeps the channel itself, not the Receiver: a frame destroyed after
// its receiver (an io_context torn down last) withdraws from a channel that is closed by then.
template <class T>
class PlainTakerOffer {
 public:
  PlainTakerOffer(Receiver<T>& receiver, PlainTaker<T>& taker, const boost::asio::any_io_executor& executor)
      : core_(receiver.core_.shared()) {
    core_->offer_plain_taker(&taker, executor);
  }
  PlainTakerOffer(const PlainTakerOffer&) = delete;
  PlainTakerOffer& operator=(const PlainTakerOffer&) = delete;
  ~PlainTakerOffer() { core_->offer_plain_taker(nullptr, {}); }

 private:
  std::shared_ptr<detail::MpscCore<T>> core_;
};

// A bounded channel holding at most `capacity` items (a capacity of 0 is taken as 1).
template <class T>
std::pair<Sender<T>, Receiver<T>> channel(std::size_t capacity) {
  auto core = std::make_shared<detail::MpscCore<T>>(capacity);
  return {Sender<T>(core), Receiver<T>(core)};
}

// A channel without a bound: memory grows with what the receiver has not taken yet.
template <class T>
std::pair<UnboundedSender<T>, Receiver<T>> unbounded_channel() {
  auto core = std::make_shared<detail::MpscCore<T>>(std::numeric_limits<std::size_t>::max());
  return {UnboundedSender<T>(core), Receiver<T>(core)};
}

}  // namespace velmora::async
