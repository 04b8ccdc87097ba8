#pragma once
// Tasks: coroutines started on an executor and owned by a handle or a set.
//
// spawn() returns a TaskHandle; destroying the handle (or calling cancel()) cancels the task: the operation it waits
// on ends with operation_aborted, and a task that is running at that moment stops at its next suspension point.
// TaskSet<T> owns many tasks and hands out their outcomes in finish order; ReapedTaskSet owns many tasks and drops
// each as it finishes (for per-connection tasks that nobody joins). spawn_detached() starts a task nobody owns.
// Failures nobody will see (detached tasks, reaped tasks, handles dropped without joining a failed task) are reported
// to the task failure logger: never lost silently. Cancellation is not a failure and is not reported.
//
// Threads: a task runs on the executor it was spawned on, which must be single-threaded (an io_context run by one
// thread) or a strand. Handles and sets may be used and destroyed on any thread; cancellation is carried to the
// task's executor. Handles and sets must be destroyed before that executor's io_context.

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>
#include <utility>

#include "velmora/async/channel.hpp"
#include "velmora/async/detail/waiter.hpp"
#include "velmora/async/errors.hpp"
#include "velmora/base/result.hpp"

namespace velmora::async {

// Receives failures that no owner will see: the task's name and the failure's text. Called on the task's thread.
using TaskFailureLogger = std::function<void(std::string_view task_name, std::string_view message)>;

// Replaces the process-wide failure logger (the default writes one line to standard error). Thread-safe; an empty
// function restores the default.
void set_task_failure_logger(TaskFailureLogger logger);
// Reports a failure through the current logger.
void log_task_failure(std::string_view task_name, std::string_view message);

namespace detail {

// Turns what a task threw into its TaskError: operation_aborted after a cancel request is a cancellation,
// everything else a failure carrying what().
TaskError describe_failure(const std::exception_ptr& failure, bool cancel_requested);

// The cancellation signal of one running task and the executor it runs on.
class TaskControl {
 public:
  explicit TaskControl(boost::asio::any_io_executor executor) : executor_(std::move(executor)) {}

  // Any thread. Emits on the task's executor, where the task's cancellation slot lives. A task that has not taken
  // its first step is not signalled: it sees the request itself when it starts (mark_started). Signalled before
  // that, Asio's own frame of the coroutine would be cancelled before the task's code runs, and the abort would
  // leave the io_context's run() from a step of that frame that nothing catches.
  static void cancel(const std::shared_ptr<TaskControl>& control) {
    if (control->cancel_requested_.exchange(true)) return;
    if (!control->started_.load()) return;
    boost::asio::dispatch(control->executor_, [control] {
      control->signal_.emit(boost::asio::cancellation_type::terminal);
    });
  }

  bool cancel_requested() const { return cancel_requested_.load(); }
  // The task's first step: from now on cancel() signals. True when a cancellation was requested before (both
  // flags are sequentially consistent, so a racing cancel() either signals or is seen here).
  bool mark_started() {
    started_.store(true);
    return cancel_requested_.load();
  }
  const boost::asio::any_io_executor& executor() const { return executor_; }
  boost::asio::cancellation_slot slot() { return signal_.slot(); }

 private:
  template <class T>
  friend class TaskSetCore;

  boost::asio::any_io_executor executor_;
  boost::asio::cancellation_signal signal_;
  std::atomic<bool> cancel_requested_{false};
  std::atomic<bool> started_{false};
  // While a task set lists this task (guarded by that set's mutex): the set's reference, and the links of its
  // list, so that spawning costs no map node of its own.
  std::shared_ptr<TaskControl> listed_;
  TaskControl* prev_ = nullptr;
  TaskControl* next_ = nullptr;
};

template <class T>
using Outcome = Result<T, TaskError>;

// Hands `outcome` to the task failure logger when it is a failure (a cancellation is none).
template <class T>
void report_if_failed(std::string_view task_name, const Outcome<T>& outcome) {
  if (!outcome && outcome.error().code == TaskErrc::failed) log_task_failure(task_name, outcome.error().message);
}

template <class T, class Finish>
boost::asio::awaitable<void> run_task(std::shared_ptr<TaskControl> control, boost::asio::awaitable<T> body,
                                      Finish finish) {
  std::exception_ptr failure;
  bool finished = false;
  try {
    if (control->mark_started()) throw boost::system::system_error(boost::asio::error::operation_aborted);
    if constexpr (std::is_void_v<T>) {
      co_await std::move(body);
      finish(Outcome<void>{});
    } else {
      finish(Outcome<T>(co_await std::move(body)));
    }
    finished = true;
  } catch (...) {
    failure = std::current_exception();
  }
  if (!finished) finish(Outcome<T>(err(describe_failure(failure, control->cancel_requested()))));
  // The outcome is out. A cancellation that arrived meanwhile (also one that came before the first run) must not
  // throw from the last step Asio takes to close the coroutine (its final post), where nothing would catch it and
  // the exception would leave the io_context's run().
  co_await boost::asio::this_coro::throw_if_cancelled(false);
}

// Starts `body` on the control's executor; `finish(Outcome<T>)` is called on that executor when it ends.
template <class T, class Finish>
void launch(const std::shared_ptr<TaskControl>& control, boost::asio::awaitable<T> body, Finish finish) {
  auto executor = control->executor();
  boost::asio::co_spawn(
      executor, run_task<T>(control, std::move(body), std::move(finish)),
      boost::asio::bind_cancellation_slot(control->slot(), [control](std::exception_ptr) mutable {
        // The signal must outlive the coroutine, which still finishes its own frame after this handler returns.
        auto ex = control->executor();
        boost::asio::post(ex, [keep = std::move(control)] {});
      }));
}

// What a TaskHandle shares with its running task.
template <class T>
class TaskState final : public WaitOwner {
 public:
  TaskState(std::shared_ptr<TaskControl> control, std::string name)
      : control_(std::move(control)), name_(std::move(name)) {}

  void finish(Outcome<T>&& outcome) {
    ReadyList ready;
    std::unique_lock lock(mutex_);
    finished_ = true;
    if (abandoned_) {
      lock.unlock();
      report_if_failed(name_, outcome);
      return;
    }
    outcome_.emplace(std::move(outcome));
    joiner_.wake(ready);
  }

  // The owner lets go: if the task already failed and nobody took the outcome, report it now; later failures are
  // reported by finish().
  void abandon() {
    std::unique_lock lock(mutex_);
    abandoned_ = true;
    if (outcome_ && !*outcome_ && outcome_->error().code == TaskErrc::failed) {
      std::string message = outcome_->error().message;
      outcome_.reset();
      lock.unlock();
      log_task_failure(name_, message);
    }
  }

  bool finished() const {
    std::lock_guard lock(mutex_);
    return finished_;
  }

  boost::asio::awaitable<Outcome<T>> join() {
    {
      Waiter waiter;
      std::unique_lock lock(mutex_);
      if (!finished_) {
        co_await suspend(lock, *this, waiter, [&] { joiner_.hold(waiter); });
      }
    }
    const auto woken_state = co_await boost::asio::this_coro::cancellation_state;
    throw_if_cancelled_after_wake(woken_state);
    std::lock_guard lock(mutex_);
    if (!outcome_) co_return err(TaskError{TaskErrc::failed, "task outcome already taken"});
    Outcome<T> outcome = std::move(*outcome_);
    outcome_.reset();
    co_return outcome;
  }

  void cancel_waiter(Waiter& w) override {
    ReadyList ready;
    std::lock_guard lock(mutex_);
    if (w.queued()) joiner_.wake(ready, boost::asio::error::operation_aborted);
  }

  const std::shared_ptr<TaskControl>& control() const { return control_; }

 private:
  std::shared_ptr<TaskControl> control_;
  const std::string name_;
  mutable std::mutex mutex_;
  bool finished_ = false;
  bool abandoned_ = false;
  std::optional<Outcome<T>> outcome_;
  WaiterSlot joiner_;
};

}  // namespace detail

// Owns one spawned task. Move-only; destroying it cancels the task (see the top of this file).
template <class T = void>
class TaskHandle {
 public:
  TaskHandle() = default;
  TaskHandle(TaskHandle&&) noexcept = default;
  TaskHandle& operator=(TaskHandle&& other) noexcept {
    if (this != &other) {
      reset();
      state_ = std::move(other.state_);
    }
    return *this;
  }
  TaskHandle(const TaskHandle&) = delete;
  TaskHandle& operator=(const TaskHandle&) = delete;
  ~TaskHandle() { reset(); }

  // False for a default-constructed, moved-from, reset or detached handle.
  bool valid() const { return state_ != nullptr; }

  // Asks the task to stop; returns at once. The task ends with TaskErrc::cancelled unless it finishes first.
  void cancel() const {
    if (state_) detail::TaskControl::cancel(state_->control());
  }

  bool is_finished() const { return state_ && state_->finished(); }

  // Waits for the task to end and takes its outcome: the value, TaskErrc::cancelled, or TaskErrc::failed with the
  // exception's text. Awaited by one coroutine at a time; a second join after the outcome was taken fails.
  // Cancelling the joining coroutine does not cancel the task and leaves the outcome in place.
  boost::asio::awaitable<Result<T, TaskError>> join() {
    if (!state_) return no_task();
    return state_->join();
  }

  // Cancels the task (unless finished) and lets go of it.
  void reset() {
    if (!state_) return;
    if (!state_->finished()) detail::TaskControl::cancel(state_->control());
    state_->abandon();
    state_.reset();
  }

  // Lets the task run on without an owner; its failure, if any, goes to the task failure logger.
  void detach() {
    if (!state_) return;
    state_->abandon();
    state_.reset();
  }

 private:
  template <class U>
  friend TaskHandle<U> spawn(const boost::asio::any_io_executor& executor, boost::asio::awaitable<U> task,
                             std::string name);
  explicit TaskHandle(std::shared_ptr<detail::TaskState<T>> state) : state_(std::move(state)) {}
  static boost::asio::awaitable<Result<T, TaskError>> no_task() {
    co_return err(TaskError{TaskErrc::failed, "handle holds no task"});
  }
  std::shared_ptr<detail::TaskState<T>> state_;
};

// Starts `task` on `executor` (see the thread rules above) and returns its owning handle. The task starts running
// once the executor gets to it, not inside this call. `name` appears in failure reports.
template <class T>
TaskHandle<T> spawn(const boost::asio::any_io_executor& executor, boost::asio::awaitable<T> task,
                    std::string name = "task") {
  auto control = std::make_shared<detail::TaskControl>(executor);
  auto state = std::make_shared<detail::TaskState<T>>(control, std::move(name));
  detail::launch(control, std::move(task), [state](detail::Outcome<T>&& outcome) { state->finish(std::move(outcome)); });
  return TaskHandle<T>(std::move(state));
}

template <class T>
TaskHandle<T> spawn(boost::asio::io_context& context, boost::asio::awaitable<T> task, std::string name = "task") {
  return spawn(context.get_executor(), std::move(task), std::move(name));
}

// Starts `task` with no owner: it runs until it ends by itself. A failure goes to the task failure logger.
template <class T>
void spawn_detached(const boost::asio::any_io_executor& executor, boost::asio::awaitable<T> task, std::string name) {
  auto control = std::make_shared<detail::TaskControl>(executor);
  detail::launch(control, std::move(task), [name = std::move(name)](detail::Outcome<T>&& outcome) {
    detail::report_if_failed(name, outcome);
  });
}

namespace detail {

// The shared part of a task set: running tasks by id, and (for joinable sets) the outcomes not yet joined.
template <class T>
class TaskSetCore final : public WaitOwner {
 public:
  TaskSetCore(boost::asio::any_io_executor executor, bool keep_outcomes)
      : executor_(std::move(executor)), keep_outcomes_(keep_outcomes) {}

  TaskSetCore(const TaskSetCore&) = delete;
  TaskSetCore& operator=(const TaskSetCore&) = delete;
  // Tasks that never ran to their end (their io_context went first) are still listed: the set lets go of them.
  ~TaskSetCore() {
    while (head_ != nullptr) {
      std::shared_ptr<TaskControl> released = unlink(*head_);
    }
  }

  // The new task's control; null when the set is closed.
  std::shared_ptr<TaskControl> spawn(boost::asio::awaitable<T> task, std::string name,
                                     const std::shared_ptr<TaskSetCore>& self) {
    auto control = std::make_shared<TaskControl>(executor_);
    {
      std::lock_guard lock(mutex_);
      if (closed_) {
        // The set is being destroyed: the task would only be cancelled at once.
        return nullptr;
      }
      link(control);
    }
    // The task's frame keeps its control alive until after finish, so the plain pointer is valid there.
    launch(control, std::move(task),
           [weak = std::weak_ptr<TaskSetCore>(self), listed = control.get(), name = std::move(name)](
               Outcome<T>&& outcome) {
             auto core = weak.lock();
             if (!core || !core->finished(*listed, std::move(outcome), name)) report_if_failed(name, outcome);
           });
    return control;
  }

  // Returns false when nobody will see the outcome (reaped set, or the set is closed): the caller reports it.
  bool finished(TaskControl& control, Outcome<T>&& outcome, const std::string& name) {
    ReadyList ready;
    std::shared_ptr<TaskControl> released;  // let go after the lock
    std::unique_lock lock(mutex_);
    released = unlink(control);
    if (closed_ || !keep_outcomes_) return false;
    done_.push_back(Done{name, std::move(outcome)});
    joiner_.wake(ready);
    return true;
  }

  void cancel_all() {
    std::vector<std::shared_ptr<TaskControl>> running;
    {
      std::lock_guard lock(mutex_);
      running.reserve(running_count_);
      for (TaskControl* c = head_; c != nullptr; c = c->next_) running.push_back(c->listed_);
    }
    for (auto& control : running) TaskControl::cancel(control);
  }

  // The set's owner is gone: cancel everything; outcomes still unjoined that are failures get reported.
  void close() {
    std::deque<Done> unjoined;
    {
      std::lock_guard lock(mutex_);
      closed_ = true;
      unjoined.swap(done_);
    }
    cancel_all();
    for (const auto& done : unjoined) report_if_failed(done.name, done.outcome);
  }

  std::size_t size() const {
    std::lock_guard lock(mutex_);
    return running_count_ + done_.size();
  }

  std::size_t running() const {
    std::lock_guard lock(mutex_);
    return running_count_;
  }

  boost::asio::awaitable<std::optional<Outcome<T>>> join_next() {
    for (;;) {
      {
        Waiter waiter;
        std::unique_lock lock(mutex_);
        if (!done_.empty()) {
          Outcome<T> outcome = std::move(done_.front().outcome);
          done_.pop_front();
          co_return std::optional<Outcome<T>>(std::move(outcome));
        }
        if (running_count_ == 0) co_return std::nullopt;
        co_await suspend(lock, *this, waiter, [&] { joiner_.hold(waiter); });
      }
      const auto woken_state = co_await boost::asio::this_coro::cancellation_state;
      throw_if_cancelled_after_wake(woken_state);
    }
  }

  void cancel_waiter(Waiter& w) override {
    ReadyList ready;
    std::lock_guard lock(mutex_);
    if (w.queued()) joiner_.wake(ready, boost::asio::error::operation_aborted);
  }

 private:
  const boost::asio::any_io_executor executor_;
  const bool keep_outcomes_;
  mutable std::mutex mutex_;
  // Under mutex_: listed at the front.
  void link(const std::shared_ptr<TaskControl>& control) {
    control->listed_ = control;
    control->prev_ = nullptr;
    control->next_ = head_;
    if (head_ != nullptr) head_->prev_ = control.get();
    head_ = control.get();
    ++running_count_;
  }
  // Under mutex_: the set's reference to a listed task (null when it is not listed), for the caller to drop after
  // the lock.
  std::shared_ptr<TaskControl> unlink(TaskControl& control) {
    if (!control.listed_) return nullptr;
    if (control.prev_ != nullptr) {
      control.prev_->next_ = control.next_;
    } else {
      head_ = control.next_;
    }
    if (control.next_ != nullptr) control.next_->prev_ = control.prev_;
    control.prev_ = control.next_ = nullptr;
    --running_count_;
    return std::move(control.listed_);
  }

  bool closed_ = false;
  TaskControl* head_ = nullptr;  // running tasks
  std::size_t running_count_ = 0;
  struct Done {
    std::string name;
    Outcome<T> outcome;
  };
  std::deque<Done> done_;
  WaiterSlot joiner_;
};

}  // namespace detail

// Owns many tasks of one result type. Destroying the set cancels every task still running; failures among the
// outcomes nobody joined are reported to the task failure logger.
template <class T = void>
class TaskSet {
 public:
  explicit TaskSet(boost::asio::any_io_executor executor)
      : core_(std::make_shared<detail::TaskSetCore<T>>(std::move(executor), true)) {}
  explicit TaskSet(boost::asio::io_context& context) : TaskSet(context.get_executor()) {}
  TaskSet(const TaskSet&) = delete;
  TaskSet& operator=(const TaskSet&) = delete;
  ~TaskSet() { core_->close(); }

  // Starts `task` on the set's executor.
  void spawn(boost::asio::awaitable<T> task, std::string name = "task") {
    core_->spawn(std::move(task), std::move(name), core_);
  }

  // The next outcome in finish order, waiting while tasks run; std::nullopt when the set holds no task at all.
  // Cancelling the waiting coroutine takes no outcome.
  boost::asio::awaitable<std::optional<Result<T, TaskError>>> join_next() { return core_->join_next(); }

  // Asks every running task to stop; their outcomes (mostly TaskErrc::cancelled) still come from join_next().
  void cancel_all() { core_->cancel_all(); }

  // Tasks running plus outcomes not yet joined.
  std::size_t size() const { return core_->size(); }
  bool empty() const { return size() == 0; }

 private:
  std::shared_ptr<detail::TaskSetCore<T>> core_;
};

// Owns many tasks and forgets each as soon as it ends, so the set does not grow with finished tasks. Failures go to
// the task failure logger under the name given at spawn. Destroying the set cancels every task still running.
// Asks one task of a set to stop, as cancel_all() asks all of them; does nothing once the task is gone. Copyable;
// keeps nothing of the task alive.
class TaskCanceller {
 public:
  TaskCanceller() = default;
  explicit TaskCanceller(const std::shared_ptr<detail::TaskControl>& control) : control_(control) {}
  void cancel() const {
    if (auto control = control_.lock()) detail::TaskControl::cancel(control);
  }

 private:
  std::weak_ptr<detail::TaskControl> control_;
};

class ReapedTaskSet {
 public:
  explicit ReapedTaskSet(boost::asio::any_io_executor executor)
      : core_(std::make_shared<detail::TaskSetCore<void>>(std::move(executor), false)) {}
  explicit ReapedTaskSet(boost::asio::io_context& context) : ReapedTaskSet(context.get_executor()) {}
  ReapedTaskSet(const ReapedTaskSet&) = delete;
  ReapedTaskSet& operator=(const ReapedTaskSet&) = delete;
  ~ReapedTaskSet() { core_->close(); }

  void spawn(boost::asio::awaitable<void> task, std::string name) {
    core_->spawn(std::move(task), std::move(name), core_);
  }
  // The same, giving what cancels this one task (for a task whose own time limit is kept elsewhere).
  TaskCanceller spawn_cancellable(boost::asio::awaitable<void> task, std::string name) {
    return TaskCanceller(core_->spawn(std::move(task), std::move(name), core_));
  }
  void cancel_all() { core_->cancel_all(); }
  // Tasks still running.
  std::size_t size() const { return core_->running(); }

 private:
  std::shared_ptr<detail::TaskSetCore<void>> core_;
};

}  // namespace velmora::async
