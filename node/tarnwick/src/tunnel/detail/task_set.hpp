#pragma once
// A set of coroutine tasks that are cancelled when the set is destroyed (or abort_all() is called).
//
// Cancellation is delivered on each task's own executor and takes effect at the task's next suspension point.
// Tasks therefore must hold shared ownership of whatever they use, never a raw pointer to the set's owner.
// Finished tasks remove themselves from the set. A small stand-in for the coroutine runtime's task set.

#include <cstddef>
#include <exception>
#include <list>
#include <memory>
#include <mutex>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>

#include "tunnel/detail/notifier.hpp"

namespace tarnwick::tunnel::detail {

class TaskSet {
 public:
  TaskSet() = default;
  ~TaskSet() { abort_all(); }
  TaskSet(const TaskSet&) = delete;
  TaskSet& operator=(const TaskSet&) = delete;
  TaskSet(TaskSet&& other) noexcept : inner_(std::move(other.inner_)) {}
  TaskSet& operator=(TaskSet&& other) noexcept {
    if (this != &other) {
      abort_all();
      inner_ = std::move(other.inner_);
    }
    return *this;
  }

  void spawn(boost::asio::any_io_executor ex, boost::asio::awaitable<void> task) {
    if (!inner_) inner_ = std::make_shared<Inner>();
    auto entry = std::make_shared<Entry>();
    entry->ex = ex;
    std::list<std::shared_ptr<Entry>>::iterator it;
    {
      std::lock_guard lock(inner_->tasks_mutex);
      it = inner_->tasks.insert(inner_->tasks.end(), entry);
    }
    std::weak_ptr<Inner> weak = inner_;
    // The signal's slot is connected on the executor before the task starts; emit() runs there too.
    boost::asio::post(ex, [ex, entry, weak, it, task = std::move(task)]() mutable {
      boost::asio::co_spawn(ex, std::move(task),
                            boost::asio::bind_cancellation_slot(
                                entry->signal.slot(), [entry, weak, it](std::exception_ptr) {
                                  if (auto inner = weak.lock()) {
                                    std::lock_guard lock(inner->tasks_mutex);
                                    if (!entry->removed) {
                                      entry->removed = true;
                                      inner->tasks.erase(it);
                                    }
                                    ++inner->finished_count;
                                    if (inner->finished) inner->finished->notify();
                                  }
                                }));
      if (entry->abort_requested) entry->signal.emit(boost::asio::cancellation_type::all);
    });
  }

  // Cancels every task still in the set and empties it.
  void abort_all() {
    if (!inner_) return;
    std::list<std::shared_ptr<Entry>> tasks;
    {
      std::lock_guard lock(inner_->tasks_mutex);
      for (auto& e : inner_->tasks) e->removed = true;
      tasks.swap(inner_->tasks);
    }
    for (auto& e : tasks) {
      boost::asio::post(e->ex, [e] {
        e->abort_requested = true;
        e->signal.emit(boost::asio::cancellation_type::all);
      });
    }
  }

  std::size_t size() const {
    if (!inner_) return 0;
    std::lock_guard lock(inner_->tasks_mutex);
    return inner_->tasks.size();
  }
  bool empty() const { return size() == 0; }

  // Waits until one more task of the set has finished (returns at once when the set is empty).
  boost::asio::awaitable<void> join_next() {
    if (!inner_) co_return;
    auto inner = inner_;
    std::size_t seen;
    {
      std::lock_guard lock(inner->tasks_mutex);
      if (inner->tasks.empty()) co_return;
      seen = inner->finished_count;
      if (!inner->finished) inner->finished = std::make_unique<Notifier>(co_await boost::asio::this_coro::executor);
    }
    for (;;) {
      {
        std::lock_guard lock(inner->tasks_mutex);
        if (inner->finished_count != seen || inner->tasks.empty()) co_return;
      }
      if (!co_await inner->finished->wait()) co_return;
    }
  }

 private:
  struct Entry {
    boost::asio::any_io_executor ex;
    boost::asio::cancellation_signal signal;
    bool removed = false;          // guarded by the set's mutex
    bool abort_requested = false;  // touched only on ex
  };
  struct Inner {
    mutable std::mutex tasks_mutex;
    std::list<std::shared_ptr<Entry>> tasks;
    std::size_t finished_count = 0;
    std::unique_ptr<Notifier> finished;
  };
  std::shared_ptr<Inner> inner_;
};

}  // namespace tarnwick::tunnel::detail
