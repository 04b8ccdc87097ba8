#pragma once
// Small companions of Task: waiting for a delay, starting a task from another thread, and a set of tasks that a
// window owns and cancels when it goes away.

#include <chrono>
#include <coroutine>
#include <utility>
#include <vector>

#include "velmora/ui/runtime/scheduler.hpp"
#include "velmora/ui/runtime/task.hpp"

namespace velmora::ui::runtime {

// `co_await sleep_for(scheduler, 500ms)` resumes the task on the UI thread after the delay. Cancelling the task
// while it sleeps cancels the timer.
class SleepAwaiter {
 public:
  SleepAwaiter(Scheduler& scheduler, std::chrono::milliseconds delay) : scheduler_(scheduler), delay_(delay) {}
  SleepAwaiter(SleepAwaiter&&) noexcept = default;
  SleepAwaiter& operator=(SleepAwaiter&&) = delete;
  ~SleepAwaiter() { timer_.cancel(); }

  bool await_ready() const noexcept { return false; }
  void await_suspend(std::coroutine_handle<> waiter) {
    timer_ = scheduler_.post_after(delay_, [waiter] { waiter.resume(); });
  }
  void await_resume() const noexcept {}

 private:
  Scheduler& scheduler_;
  std::chrono::milliseconds delay_;
  TimerHandle timer_;
};

inline SleepAwaiter sleep_for(Scheduler& scheduler, std::chrono::milliseconds delay) {
  return SleepAwaiter(scheduler, delay);
}

namespace detail {
// Keeps the callable (a lambda and its captures) alive in this frame for as long as the task it made runs.
template <class MakeTask>
Task<void> run_keeping(MakeTask make_task) {
  co_await make_task();
}
}  // namespace detail

// Starts `make_task()` (a callable returning a Task) on the UI thread on a later turn and lets it run detached.
// Callable from any thread; the callable is moved to the UI thread and lives until its task ends, so a lambda
// coroutine may use its captures across waits.
template <class MakeTask>
void post_task(Scheduler& scheduler, MakeTask make_task) {
  scheduler.post([make_task = std::move(make_task)]() mutable {
    start_detached(detail::run_keeping(std::move(make_task)));
  });
}

// Waits for `task` and drops its value, so that a task of any type can be kept where tasks of no value are owned.
template <class T>
Task<void> discard_value(Task<T> task) {
  (void)co_await std::move(task);
}

// Tasks owned by one object (a window, a model): destroying the set cancels the unfinished ones. Finished tasks
// are dropped as new ones are added. UI thread only.
class TaskSet {
 public:
  TaskSet() = default;
  TaskSet(const TaskSet&) = delete;
  TaskSet& operator=(const TaskSet&) = delete;
  ~TaskSet() { cancel_all(); }

  void add(Task<void> task) {
    drop_finished();
    if (task.valid() && !task.is_ready()) tasks_.push_back(std::move(task));
  }

  // Unfinished tasks held.
  std::size_t size() {
    drop_finished();
    return tasks_.size();
  }

  void cancel_all() {
    // Cancelling may let a task add to the set; take the list first.
    auto tasks = std::exchange(tasks_, {});
    tasks.clear();
  }

 private:
  void drop_finished() {
    std::erase_if(tasks_, [](const Task<void>& task) { return task.is_ready(); });
  }

  std::vector<Task<void>> tasks_;
};

}  // namespace velmora::ui::runtime
