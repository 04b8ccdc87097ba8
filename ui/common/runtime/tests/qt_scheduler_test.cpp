#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QEventLoop>
#include <QTimer>
#include <thread>
#include <vector>

#include "velmora_ui/runtime/completer.hpp"
#include "velmora_ui/runtime/qt_scheduler.hpp"
#include "velmora_ui/runtime/task_util.hpp"

namespace velmora::ui::runtime {
namespace {

using namespace std::chrono_literals;

class QtSchedulerTest : public ::testing::Test {
 protected:
  // Runs the event loop until `done` or a generous safety limit, so a broken scheduler fails instead of hanging.
  template <class Done>
  void spin_until(Done done) {
    QEventLoop loop;
    QTimer limit;
    limit.setSingleShot(true);
    QObject::connect(&limit, &QTimer::timeout, &loop, &QEventLoop::quit);
    limit.start(10000);
    while (!done() && limit.isActive()) loop.processEvents(QEventLoop::WaitForMoreEvents);
    ASSERT_TRUE(done()) << "the event loop did not deliver in time";
  }

  int argc_ = 1;
  char name_[16] = "ui_runtime_test";
  char* argv_[2] = {name_, nullptr};
  QCoreApplication app_{argc_, argv_};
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
  spin_until([&] { return seen.size() == 300; });
  EXPECT_FALSE(off_thread);
  std::vector<int> next(3, 0);
  for (auto [t, i] : seen) EXPECT_EQ(i, next[t]++);
}

TEST_F(QtSchedulerTest, TimersKeepTheirDelayAndCancelFromAnyThread) {
  bool early_ran = false;
  bool cancelled_ran = false;
  const TimePoint start = scheduler_.now();
  TimePoint fired_at{};
  TimerHandle cancelled = scheduler_.post_after(20ms, [&] { cancelled_ran = true; });
  std::thread other([&] {
    scheduler_.post_after(40ms, [&] { fired_at = scheduler_.now(); });
    cancelled.cancel();
  });
  other.join();
  scheduler_.post_after(0ms, [&] { early_ran = true; });
  spin_until([&] { return fired_at != TimePoint{}; });
  EXPECT_TRUE(early_ran);
  EXPECT_FALSE(cancelled_ran);
  EXPECT_GE(fired_at - start, 40ms);
}

TEST_F(QtSchedulerTest, TaskWaitsForACoreReplyFromAnotherThread) {
  Completer<int> reply(scheduler_);
  auto wait = [&]() -> Task<int> {
    const int value = co_await reply.task();
    co_await sleep_for(scheduler_, 5ms);
    co_return value * 2;
  };
  Task<int> task = wait();
  std::thread core([reply] { reply.complete(21); });
  core.join();
  spin_until([&] { return task.is_ready(); });
  EXPECT_EQ(task.result(), 42);
}

}  // namespace
}  // namespace velmora::ui::runtime
