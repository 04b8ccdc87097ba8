#pragma once
// Coroutines of the UI thread.
//
// A `Task<T>` starts running as soon as it is called and runs on the caller's thread (the UI thread) until it
// first waits; it is resumed on the UI thread when what it waits for is done. The `Task` object owns the running
// coroutine:
//   - `co_await task` (in another task) waits for it and yields its value;
//   - destroying an unfinished task cancels it: its frame is destroyed at the point where it waits, which
//     destroys its locals and cancels the task it waits for in turn;
//   - `std::move(task).detach()` (or `start_detached`) lets it run to its end on its own.
// A lambda coroutine keeps only a reference to its lambda object: its captures must outlive the task (name the
// lambda, capture nothing, or pass it to post_task, which keeps it).
// Tasks are not thread-safe: create, await, detach and destroy them on the UI thread only. Work that finishes on
// another thread reaches a task through a `Completer` (completer.hpp), which resumes it through the scheduler.

#include <coroutine>
#include <cstdlib>
#include <exception>
#include <optional>
#include <type_traits>
#include <utility>

namespace velmora::ui::runtime {

template <class T = void>
class Task;

namespace detail {

// Wraps every awaiter a task awaits so that the task knows whether it is suspended: only a suspended coroutine
// may be destroyed, so a task whose owner goes away while it runs detaches itself instead.
template <class Awaiter>
class TrackedAwaiter {
 public:
  TrackedAwaiter(Awaiter&& awaiter, bool& suspended)
      : awaiter_(std::forward<Awaiter>(awaiter)), suspended_(suspended) {}

  bool await_ready() { return awaiter_.await_ready(); }

  template <class Promise>
  auto await_suspend(std::coroutine_handle<Promise> handle) {
    using Returned = decltype(awaiter_.await_suspend(handle));
    suspended_ = true;
    if constexpr (std::is_same_v<Returned, bool>) {
      const bool suspends = awaiter_.await_suspend(handle);
      if (!suspends) suspended_ = false;
      return suspends;
    } else {
      return awaiter_.await_suspend(handle);
    }
  }

  decltype(auto) await_resume() {
    suspended_ = false;
    return awaiter_.await_resume();
  }

 private:
  Awaiter awaiter_;  // a reference for awaiters passed in, a value for those made by operator co_await
  bool& suspended_;
};

template <class A>
decltype(auto) get_awaiter(A&& awaitable) {
  if constexpr (requires { std::forward<A>(awaitable).operator co_await(); }) {
    return std::forward<A>(awaitable).operator co_await();
  } else {
    return std::forward<A>(awaitable);
  }
}

class TaskPromiseBase {
 public:
  std::suspend_never initial_suspend() noexcept { return {}; }

  struct FinalAwaiter {
    bool await_ready() noexcept { return false; }
    template <class Promise>
    std::coroutine_handle<> await_suspend(std::coroutine_handle<Promise> handle) noexcept {
      TaskPromiseBase& promise = handle.promise();
      promise.suspended_ = true;
      if (promise.continuation_) return promise.continuation_;
      if (promise.detached_) {
        // Nobody will read the outcome: a failure here would otherwise vanish.
        if (promise.exception_) std::terminate();
        handle.destroy();
      }
      return std::noop_coroutine();
    }
    void await_resume() noexcept {}
  };
  FinalAwaiter final_suspend() noexcept { return {}; }

  void unhandled_exception() noexcept { exception_ = std::current_exception(); }

  template <class A>
  auto await_transform(A&& awaitable) {
    using Awaiter = decltype(get_awaiter(std::forward<A>(awaitable)));
    return TrackedAwaiter<Awaiter>(get_awaiter(std::forward<A>(awaitable)), suspended_);
  }

  void rethrow_if_failed() const {
    if (exception_) std::rethrow_exception(exception_);
  }

 private:
  template <class>
  friend class velmora::ui::runtime::Task;

  std::coroutine_handle<> continuation_;
  std::exception_ptr exception_;
  bool detached_ = false;
  bool suspended_ = false;
};

template <class T>
class TaskPromise final : public TaskPromiseBase {
 public:
  Task<T> get_return_object() noexcept;
  template <class U = T>
    requires std::is_constructible_v<T, U&&>
  void return_value(U&& value) {
    value_.emplace(std::forward<U>(value));
  }
  T& value() {
    rethrow_if_failed();
    return *value_;
  }

 private:
  std::optional<T> value_;
};

template <>
class TaskPromise<void> final : public TaskPromiseBase {
 public:
  Task<void> get_return_object() noexcept;
  void return_void() noexcept {}
  void value() { rethrow_if_failed(); }
};

}  // namespace detail

template <class T>
class [[nodiscard]] Task {
 public:
  using promise_type = detail::TaskPromise<T>;
  using value_type = T;

  Task() = default;
  Task(Task&& other) noexcept : handle_(std::exchange(other.handle_, {})) {}
  Task& operator=(Task&& other) noexcept {
    if (this != &other) {
      release();
      handle_ = std::exchange(other.handle_, {});
    }
    return *this;
  }
  Task(const Task&) = delete;
  Task& operator=(const Task&) = delete;
  ~Task() { release(); }

  // False for a default-made, moved-from or detached task.
  bool valid() const noexcept { return static_cast<bool>(handle_); }
  // True once the task has returned (or failed).
  bool is_ready() const noexcept { return handle_ && handle_.done(); }

  // The returned value of a finished task, for callers that are not coroutines (tests, synchronous bridges).
  // Only when is_ready().
  decltype(auto) result() { return handle_.promise().value(); }

  // Lets the task run to its end without an owner; it frees itself when it returns.
  void detach() && {
    if (!handle_) return;
    auto handle = std::exchange(handle_, {});
    if (handle.done()) {
      handle.promise().rethrow_if_failed();
      handle.destroy();
    } else {
      handle.promise().detached_ = true;
    }
  }

  // Cancels an unfinished task now (see the header comment); no-op when finished.
  void cancel() { release(); }

  auto operator co_await() & noexcept { return Awaiter(handle_); }
  auto operator co_await() && noexcept { return Awaiter(handle_); }

 private:
  friend class detail::TaskPromise<T>;
  explicit Task(std::coroutine_handle<promise_type> handle) noexcept : handle_(handle) {}

  class Awaiter {
   public:
    explicit Awaiter(std::coroutine_handle<promise_type> awaited) noexcept : handle(awaited) {}
    Awaiter(Awaiter&& other) noexcept
        : handle(std::exchange(other.handle, {})), awaiting_(std::exchange(other.awaiting_, {})) {}
    Awaiter& operator=(Awaiter&&) = delete;
    // An awaiting task that is cancelled while it waits must not be resumed by the task it waited for (that task
    // may be owned elsewhere and live on).
    ~Awaiter() {
      if (handle && !handle.done() && awaiting_ && handle.promise().continuation_ == awaiting_) {
        handle.promise().continuation_ = {};
      }
    }

    bool await_ready() const noexcept { return !handle || handle.done(); }
    void await_suspend(std::coroutine_handle<> awaiting) noexcept {
      awaiting_ = awaiting;
      handle.promise().continuation_ = awaiting;
    }
    decltype(auto) await_resume() {
      if constexpr (std::is_void_v<T>) {
        handle.promise().value();
      } else {
        return T(std::move(handle.promise().value()));
      }
    }

    std::coroutine_handle<promise_type> handle;

   private:
    std::coroutine_handle<> awaiting_;
  };

  void release() noexcept {
    if (!handle_) return;
    auto handle = std::exchange(handle_, {});
    if (handle.done() || handle.promise().suspended_) {
      handle.destroy();
    } else {
      // The task is running right now (its owner is being destroyed from inside it): let it finish on its own.
      handle.promise().detached_ = true;
    }
  }

  std::coroutine_handle<promise_type> handle_;
};

namespace detail {
template <class T>
Task<T> TaskPromise<T>::get_return_object() noexcept {
  return Task<T>(std::coroutine_handle<TaskPromise<T>>::from_promise(*this));
}
inline Task<void> TaskPromise<void>::get_return_object() noexcept {
  return Task<void>(std::coroutine_handle<TaskPromise<void>>::from_promise(*this));
}
}  // namespace detail

// Lets a task run to its end without an owner (a step that is started and not waited for).
template <class T>
void start_detached(Task<T>&& task) {
  std::move(task).detach();
}

}  // namespace velmora::ui::runtime
