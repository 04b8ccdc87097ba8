// The core's worker pool on its own: the ordered lane keeps its order and is never held up by jobs that wait, and
// the stops let queued jobs run, refuse new ones, stop the long-lived threads and leave no thread of the pool
// behind (as /proc/self/task lists the process's threads).

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "parlane_core/worker_pool.hpp"

namespace velmora::platform::parlane {
namespace {

using namespace std::chrono_literals;

// The names of the process's threads that begin with `prefix`.
std::vector<std::string> threads_named(const std::string& prefix) {
  std::vector<std::string> names;
  for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
    std::ifstream comm(task.path() / "comm");
    std::string name;
    std::getline(comm, name);
    if (name.starts_with(prefix)) names.push_back(name);
  }
  return names;
}

// A gate the test opens; jobs wait at it (at most 20 s, so that a fault ends in a failure rather than a hang).
class Gate {
 public:
  void open() {
    {
      std::lock_guard lock(mutex_);
      open_ = true;
    }
    changed_.notify_all();
  }
  bool wait() {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, 20s, [&] { return open_; });
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  bool open_ = false;
};

// Counts arrivals; the test waits for a number of them (at most 20 s).
class Arrivals {
 public:
  void arrive(std::string what = {}) {
    {
      std::lock_guard lock(mutex_);
      seen_.push_back(std::move(what));
    }
    changed_.notify_all();
  }
  bool wait_for(std::size_t count) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, 20s, [&] { return seen_.size() >= count; });
  }
  std::vector<std::string> seen() {
    std::lock_guard lock(mutex_);
    return seen_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<std::string> seen_;
};

TEST(WorkerPool, TheLaneKeepsItsOrderOnAThreadOfItsOwnWhileEveryJobThreadWaits) {
  // The pool goes first (joining its threads) when the test ends, before what its jobs use.
  Gate gate;
  Arrivals started;
  std::mutex order_mutex;
  std::vector<int> order;
  std::set<std::thread::id> lane_threads;
  WorkerPool pool("wpt-order", 2);
  // More waiting jobs than job threads: every job thread is taken and one job is left queued.
  for (int i = 0; i < 3; ++i) {
    std::function<void()> job = [&] {
      started.arrive();
      gate.wait();
    };
    ASSERT_TRUE(pool.post(std::move(job)));
  }
  ASSERT_TRUE(started.wait_for(2));
  const auto caller = std::this_thread::get_id();
  for (int i = 1; i <= 5; ++i) {
    std::function<void()> job = [&, i] {
      std::lock_guard lock(order_mutex);
      order.push_back(i);
      lane_threads.insert(std::this_thread::get_id());
    };
    ASSERT_TRUE(pool.post_ordered(std::move(job)));
  }
  ASSERT_TRUE(pool.wait_ordered_idle(20000ms)) << "the lane waited for the jobs";
  EXPECT_FALSE(pool.ordered_pending());
  EXPECT_EQ(order, (std::vector<int>{1, 2, 3, 4, 5}));
  ASSERT_EQ(lane_threads.size(), 1u);
  EXPECT_NE(*lane_threads.begin(), caller);
  EXPECT_EQ(threads_named("wpt-order-job").size(), 2u) << "no more job threads than the limit";
  EXPECT_EQ(threads_named("wpt-order-lane").size(), 1u);
  EXPECT_EQ(started.seen().size(), 2u) << "the third job waits for a free job thread";
  gate.open();
  EXPECT_TRUE(started.wait_for(3));
}

TEST(WorkerPool, WaitingForTheLaneEndsWhenItIsIdleTimesOutWhileItIsHeldAndNeverWaitsForItself) {
  Gate gate;
  Arrivals arrived;
  bool waited_for_itself = false;
  WorkerPool pool("wpt-idle", 1);
  EXPECT_TRUE(pool.wait_ordered_idle(0ms)) << "an unused lane is idle";
  std::function<void()> held = [&] {
    arrived.arrive();
    gate.wait();
  };
  ASSERT_TRUE(pool.post_ordered(std::move(held)));
  ASSERT_TRUE(arrived.wait_for(1));
  EXPECT_TRUE(pool.ordered_pending());
  EXPECT_FALSE(pool.wait_ordered_idle(50ms));
  std::function<void()> asks = [&] { waited_for_itself = !pool.wait_ordered_idle(std::nullopt); };
  ASSERT_TRUE(pool.post_ordered(std::move(asks)));
  gate.open();
  EXPECT_TRUE(pool.wait_ordered_idle(20000ms));
  EXPECT_FALSE(waited_for_itself);
}

TEST(WorkerPool, StoppingRunsWhatWasQueuedRefusesNewWorkStopsLongLivedThreadsAndJoinsThemAll) {
  Gate gate;
  Arrivals ran;
  std::mutex stop_mutex;
  std::condition_variable stop_changed;
  bool stop_asked = false;
  Arrivals long_started;
  bool short_one_stopped = false;
  auto pool = std::make_unique<WorkerPool>("wpt-stop", 1);
  std::function<void()> first = [&] {
    ran.arrive("first");
    gate.wait();
  };
  ASSERT_TRUE(pool->post(std::move(first)));
  ASSERT_TRUE(ran.wait_for(1));
  std::function<void()> queued = [&] { ran.arrive("queued " + std::to_string(pool->stopping())); };
  ASSERT_TRUE(pool->post(std::move(queued)));
  std::function<void()> ordered = [&] { ran.arrive("ordered"); };
  ASSERT_TRUE(pool->post_ordered(std::move(ordered)));

  // A long-lived thread that runs until it is asked to stop.
  bool started = pool->start_thread(
      "wpt-stop-long",
      [&] {
        long_started.arrive();
        std::unique_lock lock(stop_mutex);
        stop_changed.wait(lock, [&] { return stop_asked; });
      },
      [&] {
        {
          std::lock_guard lock(stop_mutex);
          stop_asked = true;
        }
        stop_changed.notify_all();
      });
  ASSERT_TRUE(started);
  // One that ended by itself is joined by the next start or the stop, and not asked to stop.
  ASSERT_TRUE(pool->start_thread("wpt-stop-short", [&] { ran.arrive("short"); }, [&] { short_one_stopped = true; }));

  std::thread stopper([&] { pool->stop_jobs(); });
  while (!pool->stopping()) std::this_thread::yield();
  std::function<void()> late = [&] { ran.arrive("late"); };
  EXPECT_FALSE(pool->post(std::move(late)));
  EXPECT_TRUE(late) << "a refused job is left to its caller";
  std::function<void()> late_ordered = [&] { ran.arrive("late ordered"); };
  EXPECT_FALSE(pool->post_ordered(std::move(late_ordered)));
  EXPECT_TRUE(late_ordered);
  gate.open();
  stopper.join();
  ASSERT_TRUE(ran.wait_for(4));
  EXPECT_TRUE(threads_named("wpt-stop-job").empty());
  EXPECT_TRUE(threads_named("wpt-stop-lane").empty());
  auto seen = ran.seen();
  std::sort(seen.begin(), seen.end());
  EXPECT_EQ(seen, (std::vector<std::string>{"first", "ordered", "queued 1", "short"}))
      << "the queued jobs ran, seeing the stop; the late ones did not";

  // Long-lived threads may still start until they are stopped themselves (a save's push at the end).
  ASSERT_TRUE(long_started.wait_for(1));
  EXPECT_EQ(threads_named("wpt-stop-long").size(), 1u);
  // The short one is on its way out once its body returned (the kernel drops its task as it ends).
  for (int i = 0; i < 2000 && !threads_named("wpt-stop-short").empty(); ++i) std::this_thread::sleep_for(10ms);
  ASSERT_TRUE(threads_named("wpt-stop-short").empty());
  pool->stop_threads();
  EXPECT_TRUE(stop_asked);
  EXPECT_FALSE(short_one_stopped);
  EXPECT_TRUE(threads_named("wpt-stop").empty());
  EXPECT_FALSE(pool->start_thread("wpt-stop-after", [] {}, [] {}));
  // Stopping again, and destroying the pool, change nothing.
  pool->stop_jobs();
  pool->stop_threads();
  pool.reset();
}

TEST(WorkerPool, AJobThatThrowsIsPassedOverAndTheThreadGoesOn) {
  Arrivals ran;
  WorkerPool pool("wpt-throw", 1);
  std::function<void()> throws = [] { throw std::runtime_error("a fault of one job"); };
  ASSERT_TRUE(pool.post(std::move(throws)));
  std::function<void()> ordered_throws = [] { throw 7; };
  ASSERT_TRUE(pool.post_ordered(std::move(ordered_throws)));
  std::function<void()> next = [&] { ran.arrive(); };
  ASSERT_TRUE(pool.post(std::move(next)));
  std::function<void()> next_ordered = [&] { ran.arrive(); };
  ASSERT_TRUE(pool.post_ordered(std::move(next_ordered)));
  EXPECT_TRUE(ran.wait_for(2));
  EXPECT_TRUE(pool.wait_ordered_idle(20000ms));
}

}  // namespace
}  // namespace velmora::platform::parlane
