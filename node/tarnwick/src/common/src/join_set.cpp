/*
 * Holds the handles of spawned tasks and lets a background loop drop those that have finished.
 * Each task is wrapped so that its end signals a shared notifier, which wakes the loop during its
 * collecting window. The loop keeps only a weak reference, so it does not prolong the life of the
 * set and ends after the set is gone. The mutex guards the list of handles.
 */
#include "tarnwick/common/join_set.hpp"

#include <chrono>

#include "velmora/async/select.hpp"
#include "velmora/log/log.hpp"

namespace tarnwick::common {
namespace {

constexpr std::string_view kTarget = "tarnwick::common";
constexpr auto kPause = std::chrono::seconds(1);
// Longest time one round goes on collecting before the next pause.
constexpr auto kWindow = std::chrono::seconds(5);

struct NotifyWhenDone {
  std::shared_ptr<velmora::async::Notifier> notifier;
  // Signalling from the destructor covers a task that ends by an exception as well as a normal
  // return.
  ~NotifyWhenDone() { notifier->notify_one(); }
};

boost::asio::awaitable<void> run_and_notify(boost::asio::awaitable<void> body,
                                            std::shared_ptr<velmora::async::Notifier> notifier) {
  NotifyWhenDone guard{std::move(notifier)};
  co_await std::move(body);
}

// The arguments are taken by value so that they live in the coroutine frame. The clock is a
// reference and must outlive the loop.
boost::asio::awaitable<void> reap(std::weak_ptr<JoinSet> weak, std::shared_ptr<velmora::async::Notifier> finished,
                                  std::string origin, velmora::async::Clock& clock) {
  for (;;) {
    if (weak.expired()) {
      velmora::log::event(velmora::log::Level::Debug, kTarget, "joinset task exit", {{"o", origin}});
      co_return;
    }
    co_await clock.sleep_for(kPause);
    const auto window_end = clock.now() + kWindow;
    for (;;) {
      bool more_running = false;
      {
        auto set = weak.lock();
        if (!set) break;
        set->take_finished();
        more_running = !set->empty();
      }
      if (!more_running) break;
      const auto now = clock.now();
      if (now >= window_end) break;
      // The set is not held across the wait: its owner may drop it meanwhile.
      auto woke = co_await velmora::async::timeout(clock, window_end - now, finished->wait());
      // No task ended within the rest of the window, so the round is over.
      if (!woke) break;
    }
  }
}

}  // namespace

JoinSet::JoinSet(boost::asio::any_io_executor executor) : executor_(std::move(executor)) {}

void JoinSet::spawn(boost::asio::awaitable<void> task, std::string name) {
  // The task is started before the lock is taken. If it ends before its handle is in the list, a
  // later pass collects it.
  auto handle = velmora::async::spawn(executor_, run_and_notify(std::move(task), finished_), std::move(name));
  std::lock_guard lock(mutex_);
  tasks_.push_back(std::move(handle));
}

std::size_t JoinSet::take_finished() {
  std::list<velmora::async::TaskHandle<void>> done;
  {
    std::lock_guard lock(mutex_);
    for (auto it = tasks_.begin(); it != tasks_.end();) {
      // The successor is taken first because splice moves the node into the other list, where
      // stepping on from it would leave tasks_.
      auto next = std::next(it);
      if (it->is_finished()) done.splice(done.end(), tasks_, it);
      it = next;
    }
  }
  // Handles are released outside the lock: a failed task's report runs here.
  return done.size();
}

std::size_t JoinSet::size() const {
  std::lock_guard lock(mutex_);
  return tasks_.size();
}

void join_joinset_background(const boost::asio::any_io_executor& executor, const SharedJoinSet& set,
                             std::string origin, velmora::async::Clock& clock) {
  velmora::log::event(velmora::log::Level::Info, kTarget, "join_joinset_background", {{"origin", origin}});
  // The set is dereferenced here and must not be null.
  velmora::async::spawn_detached(executor, reap(set, set->finished(), std::move(origin), clock),
                                 "join_joinset_background");
}

}  // namespace tarnwick::common
