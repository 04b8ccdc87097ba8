#pragma once
// One-shot channel: one value, sent at most once, received at most once (`oneshot<T>()`).
//
// Threads: either side may be used from any thread; the receiving coroutine resumes on its own executor.
// wait_ready() is the receiver's wait without a coroutine frame (see BareWait): for a receiver that looks with
// try_recv() and waits only while the value is still to come.
// Close rules: if the OneshotSender is destroyed without sending, recv() fails with RecvErrc::closed. If the
// OneshotReceiver is destroyed or closed before the send, send() fails with SendErrc::closed and hands the value
// back. A second send() fails the same way. Cancellation of a waiting recv() takes nothing.

#include <boost/asio/awaitable.hpp>

#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include "velmora/async/bare_wait.hpp"
#include "velmora/async/channel.hpp"
#include "velmora/async/detail/core_ref.hpp"
#include "velmora/async/detail/waiter.hpp"
#include "velmora/async/errors.hpp"
#include "velmora/base/result.hpp"

namespace velmora::async {

namespace detail {

template <class T>
class OneshotCore final : public WaitOwner, public BareWaitOwner {
 public:
  Result<void, SendError<T>> send(T&& value, bool in_place) {
    ReadyList ready(in_place);
    std::lock_guard lock(mutex_);
    if (receiver_closed_ || sent_) return err(SendError<T>{SendErrc::closed, std::move(value)});
    sent_ = true;
    value_.emplace(std::move(value));
    waiter_.wake(ready);
    return {};
  }

  void drop_sender() {
    ReadyList ready;
    std::lock_guard lock(mutex_);
    sender_gone_ = true;
    waiter_.wake(ready);
  }

  void drop_receiver() {
    std::optional<T> leftover;
    std::lock_guard lock(mutex_);
    receiver_closed_ = true;
    leftover.swap(value_);
  }

  void close() {
    ReadyList ready;
    std::lock_guard lock(mutex_);
    receiver_closed_ = true;
    waiter_.wake(ready);
  }

  bool receiver_closed() const {
    std::lock_guard lock(mutex_);
    return receiver_closed_;
  }

  Result<T, RecvError> try_recv() {
    std::lock_guard lock(mutex_);
    return take();
  }

  boost::asio::awaitable<Result<T, RecvError>> recv() {
    for (;;) {
      {
        std::unique_lock lock(mutex_);
        auto taken = take();
        if (taken || taken.error().code == RecvErrc::closed) co_return taken;
        Waiter waiter;
        co_await suspend(lock, *this, waiter, [&] { waiter_.hold(waiter); });
      }
      const auto woken_state = co_await boost::asio::this_coro::cancellation_state;
      throw_if_cancelled_after_wake(woken_state);
    }
  }

  // The receiver's frame-less wait: completes once the value is there or can never come (at once, through the
  // executor's queue, when that holds already). It takes nothing: the receiver looks with try_recv().
  void start_bare_wait(WaitStart&& start) override {
    ReadyList ready;
    std::lock_guard lock(mutex_);
    arm_waiter(*this, bare_waiter_, std::move(start));
    if (value_ || taken_ || sender_gone_ || receiver_closed_) {
      ready.add(bare_waiter_);
      return;
    }
    waiter_.hold(bare_waiter_);
  }

  void cancel_waiter(Waiter& w) override {
    ReadyList ready;
    std::lock_guard lock(mutex_);
    if (w.queued()) waiter_.wake(ready, boost::asio::error::operation_aborted);
  }

 private:
  Result<T, RecvError> take() {
    if (value_) {
      T value = std::move(*value_);
      value_.reset();
      taken_ = true;
      return value;
    }
    // Closed once the value was taken, or can never come.
    if (taken_ || sender_gone_ || receiver_closed_) return err(RecvError{RecvErrc::closed});
    return err(RecvError{RecvErrc::empty});
  }

  mutable std::mutex mutex_;
  std::optional<T> value_;
  bool sent_ = false;
  bool taken_ = false;
  bool sender_gone_ = false;
  bool receiver_closed_ = false;
  WaiterSlot waiter_;
  Waiter bare_waiter_;  // the receiver's waiter in wait_ready(), held in waiter_ while it waits
};

}  // namespace detail

template <class T>
class OneshotReceiver;

template <class T>
class OneshotSender {
 public:
  // Delivers `value`; fails (handing it back) when the receiver is gone or closed, or a value was sent already.
  Result<void, SendError<T>> send(T value) { return core_->send(std::move(value), false); }
  // The same, except that a receiver waiting on an executor this thread is running resumes before this returns,
  // on the caller's stack, rather than later from its executor's queue (one task switch less). Call it holding no
  // lock, and only where whatever the receiver does until it next suspends cannot pull the caller's own state away
  // (it may, say, destroy the object whose method is sending). A receiver on another executor is woken as by send().
  Result<void, SendError<T>> send_in_place(T value) { return core_->send(std::move(value), true); }

  // True once the receiver is gone or closed.
  bool is_closed() const { return core_->receiver_closed(); }

 private:
  template <class U>
  friend std::pair<OneshotSender<U>, OneshotReceiver<U>> oneshot();
  explicit OneshotSender(std::shared_ptr<detail::OneshotCore<T>> core) : core_(std::move(core)) {}
  detail::UniqueRef<detail::OneshotCore<T>, &detail::OneshotCore<T>::drop_sender> core_;
};

template <class T>
class OneshotReceiver {
 public:
  // The value, waiting until it is sent; RecvErrc::closed when it never will be (or was taken already).
  boost::asio::awaitable<Result<T, RecvError>> recv() { return core_->recv(); }
  // The value if it was sent; RecvErrc::empty while it may still come, RecvErrc::closed when it never will.
  Result<T, RecvError> try_recv() { return core_->try_recv(); }
  // Waits, without a coroutine frame, until the value is there or can never come; takes nothing (follow it with
  // try_recv()). Cancelled while waiting, it ends with operation_aborted; woken and cancelled at once, it completes
  // and the cancellation takes effect at the next wait. Not at the same time as a waiting recv().
  BareWait wait_ready() { return BareWait(*core_.operator->()); }
  // Refuses the value from now on; a value sent already can still be taken.
  void close() { core_->close(); }

 private:
  template <class U>
  friend std::pair<OneshotSender<U>, OneshotReceiver<U>> oneshot();
  explicit OneshotReceiver(std::shared_ptr<detail::OneshotCore<T>> core) : core_(std::move(core)) {}
  detail::UniqueRef<detail::OneshotCore<T>, &detail::OneshotCore<T>::drop_receiver> core_;
};

template <class T>
std::pair<OneshotSender<T>, OneshotReceiver<T>> oneshot() {
  auto core = std::make_shared<detail::OneshotCore<T>>();
  return {OneshotSender<T>(core), OneshotReceiver<T>(core)};
}

}  // namespace velmora::async
