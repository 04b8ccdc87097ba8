/*
 * Tests the manual scheduler's order of execution, its clock and the cancelling of timers. Time
 * passes only through advance, so the deadlines can be checked exactly and without waiting.
 */
#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include "velmora/ui/runtime/manual_scheduler.hpp"

namespace velmora::ui::runtime {
namespace {

using namespace std::chrono_literals;

TEST(ManualScheduler, PostRunsLaterInOrderIncludingNestedPosts) {
  ManualScheduler scheduler;
  std::vector<int> order;
  scheduler.post([&] {
    order.push_back(1);
    scheduler.post([&] { order.push_back(3); });
  });
  scheduler.post([&] { order.push_back(2); });
  EXPECT_TRUE(order.empty());  // never inside post()
  // The nested post joins the end of the queue, behind 2, and is still run and counted by the same
  // call.
  EXPECT_EQ(scheduler.run_pending(), 3u);
  EXPECT_EQ(order, (std::vector<int>{1, 2, 3}));
  EXPECT_EQ(scheduler.run_pending(), 0u);
}

TEST(ManualScheduler, PostFromOtherThreadsKeepsEachThreadsOrder) {
  ManualScheduler scheduler;
  std::vector<std::pair<int, int>> seen;  // (thread, sequence); only touched on the UI thread
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      EXPECT_FALSE(scheduler.is_ui_thread());
      for (int i = 0; i < 200; ++i) scheduler.post([&seen, t, i] { seen.emplace_back(t, i); });
    });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_TRUE(scheduler.is_ui_thread());
  // 4 threads with 200 posts each; the joins above ensure that all are queued by now.
  EXPECT_EQ(scheduler.run_pending(), 800u);
  std::vector<int> next(4, 0);
  for (auto [t, i] : seen) EXPECT_EQ(i, next[t]++);
}

TEST(ManualScheduler, TimersFireAtTheirDeadlineInDeadlineThenSetOrder) {
  ManualScheduler scheduler;
  const TimePoint start = scheduler.now();
  std::vector<std::pair<char, std::chrono::milliseconds>> fired;
  // Makes a callback that logs its name with the scheduler's time since the start, which shows the
  // clock standing at the timer's deadline and not at the target of the advance.
  auto record = [&](char name) {
    return [&, name] {
      fired.emplace_back(name, std::chrono::duration_cast<std::chrono::milliseconds>(scheduler.now() - start));
    };
  };
  scheduler.post_after(300ms, record('c'));
  scheduler.post_after(100ms, record('a'));
  scheduler.post_after(100ms, record('b'));
  // A timer set by a timer counts from the moment it is set, and fires within the same advance.
  scheduler.post_after(150ms, [&] { scheduler.post_after(50ms, record('d')); });
  scheduler.advance(99ms);
  EXPECT_TRUE(fired.empty());
  // From 99 ms to 1099 ms. The clock stops at 100 for a and b, at 150 where d is set for 200, at
  // 200 for d and at 300 for c, then goes on to the target.
  scheduler.advance(1000ms);
  ASSERT_EQ(fired.size(), 4u);
  EXPECT_EQ(fired[0], std::make_pair('a', 100ms));
  EXPECT_EQ(fired[1], std::make_pair('b', 100ms));
  EXPECT_EQ(fired[2], std::make_pair('d', 200ms));
  EXPECT_EQ(fired[3], std::make_pair('c', 300ms));
  EXPECT_EQ(scheduler.now() - start, 1099ms);
}

TEST(ManualScheduler, CancelledTimerNeverRunsAndZeroDelayRunsOnTheNextTurn) {
  ManualScheduler scheduler;
  int runs = 0;
  // Each timer adds a different amount (100, 1 or 10), so the sum tells which of them ran.
  TimerHandle cancelled = scheduler.post_after(10ms, [&] { runs += 100; });
  // A negative delay counts as zero, so the deadline is the current time and run_pending runs it
  // without an advance.
  TimerHandle immediate = scheduler.post_after(-5ms, [&] { runs += 1; });
  EXPECT_TRUE(cancelled.pending());
  EXPECT_EQ(scheduler.timer_count(), 2u);
  EXPECT_TRUE(cancelled.cancel());
  EXPECT_FALSE(cancelled.cancel());  // only the first cancel stops it
  // The cancelled timer still lies in the queue, but the count takes in only pending ones.
  EXPECT_EQ(scheduler.timer_count(), 1u);
  scheduler.run_pending();
  EXPECT_EQ(runs, 1);
  EXPECT_FALSE(immediate.pending());
  EXPECT_FALSE(immediate.cancel());  // too late: it ran
  // Passes the cancelled timer's 10 ms deadline by far, to show that it stays silent.
  scheduler.advance(1h);
  EXPECT_EQ(runs, 1);
  {
    // The timer is cancelled when scoped goes out of scope, so the advance past its 5 ms adds
    // nothing.
    ScopedTimer scoped(scheduler.post_after(5ms, [&] { runs += 10; }));
  }
  scheduler.advance(10ms);
  EXPECT_EQ(runs, 1);
}

}  // namespace
}  // namespace velmora::ui::runtime
