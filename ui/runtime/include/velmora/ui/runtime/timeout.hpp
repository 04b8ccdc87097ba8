#pragma once
// Waiting for a task at most so long: `co_await with_timeout(scheduler, task, 2s)` yields the task's value, or none
// when the limit passed first (the task is then cancelled). A task that fails counts as one that did not answer.
// UI thread only.

#include <chrono>
#include <optional>
#include <utility>

#include "velmora/ui/runtime/completer.hpp"
#include "velmora/ui/runtime/scheduler.hpp"
#include "velmora/ui/runtime/task.hpp"

namespace velmora::ui::runtime {

namespace detail {
template <class T>
Task<void> deliver_into(Task<T> task, Completer<std::optional<T>> done) {
  T value = co_await std::move(task);
  done.complete(std::optional<T>(std::move(value)));
}
template <class T>
Task<void> deliver_guarded(Task<T> task, Completer<std::optional<T>> done) {
  try {
    co_await deliver_into(std::move(task), done);
  } catch (...) {
    done.complete(std::optional<T>());
  }
}
}  // namespace detail

template <class T>
Task<std::optional<T>> with_timeout(Scheduler& scheduler, Task<T> task, std::chrono::milliseconds limit) {
  Completer<std::optional<T>> done(scheduler);
  Task<std::optional<T>> waiting = done.task();
  Task<void> running = detail::deliver_guarded(std::move(task), done);
  ScopedTimer timer(scheduler.post_after(limit, [done] { done.complete(std::optional<T>()); }));
  std::optional<T> result = co_await std::move(waiting);
  co_return result;
}

}  // namespace velmora::ui::runtime
