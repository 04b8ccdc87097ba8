/*
 * Tests the Qt scheduler against a real event loop and real time. Posts, timers and completions
 * come from other threads, which are joined before spin_until turns the loop on the test's thread.
 * The results are thus written on that one thread and need no lock.
 */
#include <gtest/gtest.h>

#include <functional>
#include <thread>
#include <vector>

#include "velmora/testing_qt/qt_app.hpp"
#include "velmora/ui/runtime/completer.hpp"
#include "velmora/ui/runtime/qt_scheduler.hpp"
#include "velmora/ui/runtime/task_util.hpp"

namespace velmora::ui::runtime {
namespace {

using namespace std::chrono_literals;

class QtSchedulerTest : public velmora::testing_qt::WithQtApp, public ::testing::Test {
 protected:
  // Runs the event loop until `done` or a generous safety limit, so a broken scheduler fails instead of hanging.
  static bool spin_until(const std::function<bool()>& done) { return velmora::testing_qt::spin_until(done, 10s); }

  QtScheduler scheduler_;
};

TEST_F(QtSchedulerTest, PostsFromManyThreadsRunOnTheUiThreadInEachThreadsOrder) {
  std::vector<std::pair<int, int>> seen;
  bool off_thread = false;
  std::vector<std::thread> threads;
  for (int t = 0; t < 3; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 100; ++i) {
        scheduler_.post([&, t, i] {
          if (!scheduler_.is_ui_thread()) off_thread = true;
          seen.emplace_back(t, i);
        });
      }
    });
  }
  for (auto& thread : threads) thread.join();
  // 3 threads with 100 posts each make 300 entries.
  ASSERT_TRUE(spin_until([&] { return seen.size() == 300; })) << "the event loop did not deliver in time";
  EXPECT_FALSE(off_thread);
  std::vector<int> next(3, 0);
  // Threads may interleave freely, but each one's numbers must come as 0, 1, 2 and so on; next[t]
  // holds the number expected from thread t.
  for (auto [t, i] : seen) EXPECT_EQ(i, next[t]++);
}

TEST_F(QtSchedulerTest, TimersKeepTheirDelayAndCancelFromAnyThread) {
  bool early_ran = false;
  bool cancelled_ran = false;
  // Taken before the other thread sets its timer, so the 40 ms checked below are a lower bound
  // that includes the hop to the UI thread.
  const TimePoint start = scheduler_.now();
  TimePoint fired_at{};
  TimerHandle cancelled = scheduler_.post_after(20ms, [&] { cancelled_ran = true; });
  std::thread other([&] {
    scheduler_.post_after(40ms, [&] { fired_at = scheduler_.now(); });
    // The loop has not turned yet, so the 20 ms timer cannot have run before this cancel, however
    // slow the thread is.
    cancelled.cancel();
  });
  other.join();
  scheduler_.post_after(0ms, [&] { early_ran = true; });
  // A default TimePoint means that the timer has not fired yet.
  ASSERT_TRUE(spin_until([&] { return fired_at != TimePoint{}; })) << "the event loop did not deliver in time";
  EXPECT_TRUE(early_ran);
  EXPECT_FALSE(cancelled_ran);
  EXPECT_GE(fired_at - start, 40ms);
}

TEST_F(QtSchedulerTest, TaskWaitsForACoreReplyFromAnotherThread) {
  Completer<int> reply(scheduler_);
  // The lambda has to outlive its coroutine: after a suspension the body still reaches reply and
  // scheduler_ through the lambda's captures.
  auto wait = [&]() -> Task<int> {
    const int value = co_await reply.task();
    co_await sleep_for(scheduler_, 5ms);
    co_return value * 2;
  };
  Task<int> task = wait();
  std::thread core([reply] { reply.complete(21); });
  core.join();
  ASSERT_TRUE(spin_until([&] { return task.is_ready(); })) << "the event loop did not deliver in time";
  // The 21 from the other thread, doubled after the sleep.
  EXPECT_EQ(task.result(), 42);
}

}  // namespace
}  // namespace velmora::ui::runtime
