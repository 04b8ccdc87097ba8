#pragma once
// Racing two operations, running two side by side, and time limits.
//
// select(a, b) runs both awaitables concurrently on the caller's executor; the first to finish (with a value or an
// exception) wins, the other is cancelled, and select returns only after both have ended, so neither outlives the
// call. Cancelling the coroutine that awaits select cancels both.
// timeout(clock, limit, op) is select(op, sleep): TimedOut when the limit passed first, unless op had finished with
// a value anyway (that value is returned rather than lost). On the real clock the sleep is no coroutine of its own:
// a timer whose expiry cancels op, and the caller resumes as soon as op has ended (see TimedOp).
// join(a, b) runs both concurrently and waits for both; a failure of one cancels the other.
//
// Threads: the caller's executor must be single-threaded or a strand (both branches run on it). The primitives of
// this library give up their wait without taking anything when they lose (an item stays in its channel), so
// `select(rx.recv(), ...)` in a loop loses no item. An operation that ignores cancellation keeps select waiting until
// it ends by itself; if it ended with a value after losing, that value is dropped.

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/system/system_error.hpp>

#include <exception>
#include <memory>
#include <mutex>
#include <optional>
#include <tuple>
#include <type_traits>
#include <utility>
#include <variant>

#include "velmora/async/clock.hpp"
#include "velmora/async/detail/waiter.hpp"
#include "velmora/async/errors.hpp"
#include "velmora/base/result.hpp"

namespace velmora::async {

// What select() yields for an awaitable<T>: T itself, or std::monostate for void.
template <class T>
using SelectValue = std::conditional_t<std::is_void_v<T>, std::monostate, T>;

namespace detail {

// The state of two branches run together. In a race (select, timeout) the first branch to end decides and the other
// is cancelled; in a join only a failure does.
template <class A, class B>
class SelectState final : public WaitOwner {
 public:
  explicit SelectState(bool race) : race_(race) {}

  // Both branches run on one executor; the mutex only guards against the waiting coroutine's waker path.
  bool decided() {
    std::lock_guard lock(mutex_);
    return race_ ? winner_ >= 0 : first_failure_ >= 0;
  }

  template <std::size_t I, class V>
  void succeed(V&& value) {
    std::lock_guard lock(mutex_);
    if constexpr (I == 0) {
      a_.emplace(std::forward<V>(value));
    } else {
      b_.emplace(std::forward<V>(value));
    }
    end_locked(I);
  }

  void fail(std::size_t index, std::exception_ptr failure) {
    std::lock_guard lock(mutex_);
    errors_[index] = std::move(failure);
    if (first_failure_ < 0) first_failure_ = static_cast<int>(index);
    end_locked(index);
  }

  // A branch that never started because the other had already won.
  void skip(std::size_t index) {
    std::lock_guard lock(mutex_);
    end_locked(index);
  }

  // Cancels the branch still running once the outcome is decided.
  void cancel_loser() {
    // Emitted outside the lock: the loser's cancellation handlers run inside emit().
    std::size_t loser;
    {
      std::lock_guard lock(mutex_);
      if (cancel_sent_ || ended_ == 2 || !(race_ ? winner_ >= 0 : first_failure_ >= 0)) return;
      cancel_sent_ = true;
      loser = has_ended_[0] ? 1 : 0;
    }
    signals_[loser].emit(boost::asio::cancellation_type::terminal);
  }

  boost::asio::awaitable<void> wait_both() {
    Waiter waiter;
    std::unique_lock lock(mutex_);
    if (ended_ == 2) co_return;
    co_await suspend(lock, *this, waiter, [&] { waiter_.hold(waiter); });
  }

  // The awaiting coroutine was cancelled: pass it on to both branches and keep waiting for them to end.
  void cancel_waiter(Waiter&) override {
    signals_[0].emit(boost::asio::cancellation_type::terminal);
    signals_[1].emit(boost::asio::cancellation_type::terminal);
  }

  // The io_context is going away: stop waiting for the branches (they are torn down with it).
  void abandon_waiter(Waiter& w) override {
    ReadyList ready;
    std::lock_guard lock(mutex_);
    if (w.queued()) waiter_.wake(ready, boost::asio::error::operation_aborted);
  }

  boost::asio::cancellation_slot slot(std::size_t index) { return signals_[index].slot(); }

  // Resumes the waiting coroutine once both branches have ended; called by each branch after it recorded its end.
  void resume_if_done() {
    ReadyList ready;
    std::lock_guard lock(mutex_);
    if (ended_ == 2) waiter_.wake(ready);
  }

  int winner_ = -1;         // the branch that ended first
  int first_failure_ = -1;  // the branch that failed first
  std::optional<SelectValue<A>> a_;
  std::optional<SelectValue<B>> b_;
  std::exception_ptr errors_[2];

 private:
  void end_locked(std::size_t index) {
    if (winner_ < 0) winner_ = static_cast<int>(index);
    has_ended_[index] = true;
    ++ended_;
  }

  const bool race_;
  std::mutex mutex_;
  bool has_ended_[2] = {false, false};
  int ended_ = 0;
  bool cancel_sent_ = false;
  WaiterSlot waiter_;
  boost::asio::cancellation_signal signals_[2];
};

template <std::size_t I, class T, class State>
boost::asio::awaitable<void> select_branch(std::shared_ptr<State> state, boost::asio::awaitable<T> body) {
  if (state->decided()) {
    state->skip(I);
  } else {
    try {
      if constexpr (std::is_void_v<T>) {
        co_await std::move(body);
        state->template succeed<I>(std::monostate{});
      } else {
        state->template succeed<I>(co_await std::move(body));
      }
    } catch (...) {
      state->fail(I, std::current_exception());
    }
    // Synchronously, before any other handler runs: a loser woken at this same moment sees the cancellation.
    state->cancel_loser();
  }
  state->resume_if_done();
}

template <std::size_t I, class T, class State>
void start_branch(const boost::asio::any_io_executor& executor, const std::shared_ptr<State>& state,
                  boost::asio::awaitable<T> body) {
  boost::asio::co_spawn(executor, select_branch<I>(state, std::move(body)),
                        boost::asio::bind_cancellation_slot(state->slot(I), [state, executor](std::exception_ptr) {
                          // The branch's signal must outlive the branch's coroutine, which ends after this.
                          boost::asio::post(executor, [keep = state] {});
                        }));
}

// Runs both and returns the state with the winner and whatever each branch produced.
template <class A, class B>
boost::asio::awaitable<std::shared_ptr<SelectState<A, B>>> run_both(boost::asio::awaitable<A> a,
                                                                    boost::asio::awaitable<B> b, bool race) {
  auto executor = co_await boost::asio::this_coro::executor;
  auto state = std::make_shared<SelectState<A, B>>(race);
  start_branch<0>(executor, state, std::move(a));
  start_branch<1>(executor, state, std::move(b));
  co_await state->wait_both();
  co_return state;
}

// timeout() on the real clock, where the usual outcome (op first, the limit cancelled) is on the latency path of
// every connect and request: op runs alone in a branch, the limit is a timer whose expiry cancels op through the
// branch's signal, and the caller is resumed in place by the branch once op has ended. The race as a pair of
// branches cost two executor turns after op's end (the cancelled sleep's wake-up, then the caller's) and a second
// coroutine. Which came first is decided as in the race: op's end, or the timer's handler running before it
// (expired, or cut short by the caller's cancellation).
template <class T>
class TimedOp final : public WaitOwner {
 public:
  TimedOp(const boost::asio::any_io_executor& executor, MonoTime deadline) : timer_(executor, deadline) {}

  // Once, before the branch starts: the timer's handler keeps the state until it has run.
  void arm_limit(const std::shared_ptr<TimedOp>& self) {
    timer_.async_wait([self](const boost::system::error_code& ec) { self->limit_ended(ec); });
  }

  template <class V>
  void succeed(V&& value) {
    {
      std::lock_guard lock(mutex_);
      value_.emplace(std::forward<V>(value));
    }
    end();
  }

  void fail(std::exception_ptr failure) {
    {
      std::lock_guard lock(mutex_);
      error_ = std::move(failure);
    }
    end();
  }

  // Under `lock` (held on entry): suspends the caller until op has ended, unless it already has.
  boost::asio::awaitable<void> wait_op(std::unique_lock<std::mutex>& lock, Waiter& waiter) {
    return suspend(lock, *this, waiter, [&] { waiter_.hold(waiter); });
  }

  // The awaiting coroutine was cancelled: pass it on to op and cut the limit short; keep waiting for op to end.
  void cancel_waiter(Waiter&) override {
    {
      std::lock_guard lock(mutex_);
      if (op_ended_) return;
      in_cancel_waiter_ = true;
    }
    signal_.emit(boost::asio::cancellation_type::terminal);
    timer_.cancel();
    std::lock_guard lock(mutex_);
    in_cancel_waiter_ = false;
  }

  // The io_context is going away: stop waiting for op (it is torn down with it).
  void abandon_waiter(Waiter& w) override {
    ReadyList ready;
    std::lock_guard lock(mutex_);
    if (w.queued()) waiter_.wake(ready, boost::asio::error::operation_aborted);
  }

  boost::asio::cancellation_slot slot() { return signal_.slot(); }

  std::mutex mutex_;
  bool op_ended_ = false;
  // The timer's handler ran before op ended, with this code (empty: the limit passed).
  bool limit_first_ = false;
  boost::system::error_code limit_code_;
  std::optional<SelectValue<T>> value_;
  std::exception_ptr error_;

 private:
  void limit_ended(const boost::system::error_code& ec) {
    {
      std::lock_guard lock(mutex_);
      if (op_ended_) return;
      limit_first_ = true;
      limit_code_ = ec;
    }
    // Cut short only by the caller's cancellation, which op already got.
    if (!ec) signal_.emit(boost::asio::cancellation_type::terminal);
  }

  // Runs in op's branch on the caller's executor, after op's frame is gone: the caller resumes here, in place.
  // An op that ended inside cancel_waiter's emit (none of this library's or Asio's do: they post) resumes the
  // caller by a post, for the caller's resumption clears the very slot handler that is running.
  void end() {
    timer_.cancel();
    std::unique_lock lock(mutex_);
    op_ended_ = true;
    ReadyList ready(!in_cancel_waiter_);
    waiter_.wake(ready);
    lock.unlock();
  }

  bool in_cancel_waiter_ = false;
  boost::asio::steady_timer timer_;
  boost::asio::cancellation_signal signal_;
  WaiterSlot waiter_;
};

template <class T>
boost::asio::awaitable<void> timed_branch(std::shared_ptr<TimedOp<T>> state, boost::asio::awaitable<T> body) {
  try {
    if constexpr (std::is_void_v<T>) {
      co_await std::move(body);
      state->succeed(std::monostate{});
    } else {
      state->succeed(co_await std::move(body));
    }
  } catch (...) {
    state->fail(std::current_exception());
  }
}

template <class T>
boost::asio::awaitable<Result<T, TimedOut>> timeout_on_timer(Duration limit, boost::asio::awaitable<T> op) {
  auto executor = co_await boost::asio::this_coro::executor;
  auto state = std::make_shared<TimedOp<T>>(executor, std::chrono::steady_clock::now() + limit);
  state->arm_limit(state);
  boost::asio::co_spawn(executor, timed_branch(state, std::move(op)),
                        boost::asio::bind_cancellation_slot(state->slot(), [state, executor](std::exception_ptr) {
                          // The branch's signal must outlive the branch's coroutine, which ends after this.
                          boost::asio::post(executor, [keep = state] {});
                        }));
  {
    Waiter waiter;
    std::unique_lock lock(state->mutex_);
    if (!state->op_ended_) co_await state->wait_op(lock, waiter);
  }
  if (state->value_) {
    if constexpr (std::is_void_v<T>) {
      co_return Result<void, TimedOut>{};
    } else {
      co_return Result<T, TimedOut>(std::move(*state->value_));
    }
  }
  if (!state->limit_first_) std::rethrow_exception(state->error_);
  // The limit ended first. Cut short (our own cancellation), it is passed on as the exception it always was.
  if (state->limit_code_) throw boost::system::system_error(state->limit_code_);
  co_return err(TimedOut{});
}

// timeout() on any other clock (the manual clock of tests): op raced against the clock's sleep.
template <class T>
boost::asio::awaitable<Result<T, TimedOut>> timeout_raced(Clock& clock, Duration limit, boost::asio::awaitable<T> op) {
  auto state = co_await detail::run_both(std::move(op), clock.sleep_until_or_cancelled(clock.now() + limit), true);
  if (state->a_) {
    if constexpr (std::is_void_v<T>) {
      co_return Result<void, TimedOut>{};
    } else {
      co_return Result<T, TimedOut>(std::move(*state->a_));
    }
  }
  if (state->winner_ == 0 && state->errors_[0]) std::rethrow_exception(state->errors_[0]);
  // The sleep ended first. Cut short (our own cancellation), it is passed on as the exception it always was.
  if (state->errors_[1]) std::rethrow_exception(state->errors_[1]);
  if (state->b_ && *state->b_) throw boost::system::system_error(*state->b_);
  co_return err(TimedOut{});
}

}  // namespace detail

// See the top of this file. Returns the winner's value (index 0 for `a`, 1 for `b`), or rethrows the winner's
// exception.
template <class A, class B>
boost::asio::awaitable<std::variant<SelectValue<A>, SelectValue<B>>> select(boost::asio::awaitable<A> a,
                                                                            boost::asio::awaitable<B> b) {
  auto state = co_await detail::run_both(std::move(a), std::move(b), true);
  using Variant = std::variant<SelectValue<A>, SelectValue<B>>;
  if (state->winner_ == 0) {
    if (state->errors_[0]) std::rethrow_exception(state->errors_[0]);
    co_return Variant(std::in_place_index<0>, std::move(*state->a_));
  }
  if (state->errors_[1]) std::rethrow_exception(state->errors_[1]);
  co_return Variant(std::in_place_index<1>, std::move(*state->b_));
}

// Runs both awaitables concurrently on the caller's executor and waits for both; returns their values in order
// (std::monostate for void). When one fails, the other is cancelled, and once both have ended the first failure is
// rethrown. Cancelling the caller cancels both.
template <class A, class B>
boost::asio::awaitable<std::tuple<SelectValue<A>, SelectValue<B>>> join(boost::asio::awaitable<A> a,
                                                                       boost::asio::awaitable<B> b) {
  auto state = co_await detail::run_both(std::move(a), std::move(b), false);
  if (state->first_failure_ >= 0) std::rethrow_exception(state->errors_[state->first_failure_]);
  co_return std::tuple<SelectValue<A>, SelectValue<B>>(std::move(*state->a_), std::move(*state->b_));
}

// Sleeps on `clock` for `duration`.
inline boost::asio::awaitable<void> sleep(Clock& clock, Duration duration) { return clock.sleep_for(duration); }

// Runs `op` with a time limit on `clock`. TimedOut when the limit passed first (op was cancelled); op's exception
// if it failed first.
//
// Neither form throws in the usual outcome (op first, the limit cancelled): the timer's end is a code, and on other
// clocks the sleep is sleep_until_or_cancelled.
template <class T>
boost::asio::awaitable<Result<T, TimedOut>> timeout(Clock& clock, Duration limit, boost::asio::awaitable<T> op) {
  // The real clock's sleeps are Asio timers on the caller's executor: the limit can be one without a coroutine.
  if (clock.sleeps_on_steady_timers()) return detail::timeout_on_timer(limit, std::move(op));
  return detail::timeout_raced(clock, limit, std::move(op));
}

}  // namespace velmora::async
