#pragma once
// A value that other code delivers later (a core reply, the end of work on another thread), awaited as a Task.
//
//   Completer<int> completer(scheduler);
//   Task<int> reply = completer.task();   // co_await it, or check reply.is_ready() after the scheduler ran
//   ...
//   completer.complete(42);                // from any thread; the waiting task resumes on the UI thread
//
// The waiting task is always resumed on a later turn of the scheduler, never inside complete(), so the code that
// completes is never re-entered by the code that waits. A completer that is never completed leaves its task
// waiting until the task is destroyed (which cancels it).

#include <coroutine>
#include <memory>
#include <mutex>
#include <optional>
#include <type_traits>
#include <utility>

#include "velmora/ui/runtime/scheduler.hpp"
#include "velmora/ui/runtime/task.hpp"

namespace velmora::ui::runtime {

namespace detail {

// Unit stands in for the value of a Completer<void>.
struct Unit {};

template <class T>
class CompleterState : public std::enable_shared_from_this<CompleterState<T>> {
 public:
  explicit CompleterState(Scheduler& scheduler) : scheduler_(scheduler) {}

  bool complete(T value) {
    std::lock_guard lock(state_mutex_);
    if (value_) return false;
    value_.emplace(std::move(value));
    if (waiter_) {
      scheduler_.post([self = this->shared_from_this()] { self->resume_waiter(); });
    }
    return true;
  }

  bool is_completed() const {
    std::lock_guard lock(state_mutex_);
    return value_.has_value();
  }

  bool take_task_right() {
    std::lock_guard lock(state_mutex_);
    return !std::exchange(task_taken_, true);
  }

  class Awaiter {
   public:
    explicit Awaiter(std::shared_ptr<CompleterState> state) : state_(std::move(state)) {}
    Awaiter(Awaiter&&) noexcept = default;
    Awaiter& operator=(Awaiter&&) = delete;
    ~Awaiter() {
      if (state_) state_->forget_waiter();
    }

    bool await_ready() const { return state_->is_completed(); }
    bool await_suspend(std::coroutine_handle<> waiter) {
      std::lock_guard lock(state_->state_mutex_);
      if (state_->value_) return false;
      state_->waiter_ = waiter;
      return true;
    }
    T await_resume() {
      std::lock_guard lock(state_->state_mutex_);
      return std::move(*state_->value_);
    }

   private:
    std::shared_ptr<CompleterState> state_;
  };

 private:
  void resume_waiter() {
    std::coroutine_handle<> waiter;
    {
      std::lock_guard lock(state_mutex_);
      waiter = std::exchange(waiter_, {});
    }
    // Empty when the waiting task was cancelled after the value arrived.
    if (waiter) waiter.resume();
  }

  void forget_waiter() {
    std::lock_guard lock(state_mutex_);
    waiter_ = {};
  }

  Scheduler& scheduler_;
  mutable std::mutex state_mutex_;  // guards value_, waiter_, task_taken_
  std::optional<T> value_;
  std::coroutine_handle<> waiter_;
  bool task_taken_ = false;
};

}  // namespace detail

template <class T = void>
class Completer {
  using Stored = std::conditional_t<std::is_void_v<T>, detail::Unit, T>;
  using State = detail::CompleterState<Stored>;

 public:
  // The scheduler resumes the waiting task; it must outlive the completer's pending resumptions.
  explicit Completer(Scheduler& scheduler) : state_(std::make_shared<State>(scheduler)) {}

  // Delivers the value; false (and no effect) when it was delivered before. Callable from any thread; copies of a
  // completer share one value.
  template <class U = Stored>
    requires(!std::is_void_v<T> && std::is_constructible_v<Stored, U &&>)
  bool complete(U&& value) const {
    return state_->complete(Stored(std::forward<U>(value)));
  }
  bool complete() const
    requires std::is_void_v<T>
  {
    return state_->complete(detail::Unit{});
  }

  bool is_completed() const { return state_->is_completed(); }

  // The task that waits for the value. One per completer: a second call gets an invalid task.
  Task<T> task() const {
    if (!state_->take_task_right()) return Task<T>();
    return wait(state_);
  }

 private:
  static Task<T> wait(std::shared_ptr<State> state) {
    if constexpr (std::is_void_v<T>) {
      co_await typename State::Awaiter(std::move(state));
    } else {
      co_return co_await typename State::Awaiter(std::move(state));
    }
  }

  std::shared_ptr<State> state_;
};

}  // namespace velmora::ui::runtime
