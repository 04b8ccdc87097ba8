#include "velmora/async/task.hpp"

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/strand.hpp>

#include <algorithm>
#include <chrono>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "run.hpp"
#include "velmora/async/clock.hpp"
#include "velmora/async/notifier.hpp"

namespace velmora::async {
namespace {

using namespace std::chrono_literals;
using boost::asio::awaitable;
using testing::drain;
using testing::run;

// Collects what the failure logger receives for the duration of a test.
class FailureLog {
 public:
  FailureLog() {
    set_task_failure_logger([this](std::string_view name, std::string_view message) {
      std::lock_guard lock(mutex_);
      lines_.push_back(std::string(name) + ": " + std::string(message));
    });
  }
  ~FailureLog() { set_task_failure_logger({}); }
  std::vector<std::string> lines() {
    std::lock_guard lock(mutex_);
    return lines_;
  }

 private:
  std::mutex mutex_;
  std::vector<std::string> lines_;
};

awaitable<int> fail_with(std::string message) {
  throw std::runtime_error(message);
  co_return 0;
}

awaitable<void> sleep_forever(Clock& clock, bool& cancelled) {
  try {
    co_await clock.sleep_for(24h);
  } catch (const boost::system::system_error&) {
    cancelled = true;
    throw;
  }
}

TEST(TaskHandleTest, JoinOutcomes) {
  boost::asio::io_context context;
  auto value = spawn(context, []() -> awaitable<int> { co_return 7; }());
  auto failed = spawn(context, fail_with("no route"));
  auto outcome = run(context, value.join());
  ASSERT_TRUE(outcome);
  EXPECT_EQ(*outcome, 7);
  EXPECT_TRUE(value.is_finished());
  auto failure = run(context, failed.join());
  ASSERT_FALSE(failure);
  EXPECT_EQ(failure.error().code, TaskErrc::failed);
  EXPECT_EQ(failure.error().message, "no route");
  auto again = run(context, value.join());
  ASSERT_FALSE(again) << "the outcome was taken";
  TaskHandle<int> empty;
  EXPECT_FALSE(run(context, empty.join())) << "an empty handle fails instead of crashing";
}

TEST(TaskHandleTest, DestroyingTheHandleCancelsAtTheNextSuspensionPoint) {
  boost::asio::io_context context;
  ManualClock clock;
  bool cancelled = false;
  {
    auto handle = spawn(context, sleep_forever(clock, cancelled));
    drain(context);
    EXPECT_EQ(clock.sleepers(), 1u);
  }
  drain(context);
  EXPECT_TRUE(cancelled);
  EXPECT_EQ(clock.sleepers(), 0u);
}

TEST(TaskHandleTest, CancelledBeforeItStartsItNeverRuns) {
  boost::asio::io_context context;
  bool ran = false;
  auto handle = spawn(context, [](bool& flag) -> awaitable<void> {
    flag = true;
    co_return;
  }(ran));
  handle.cancel();
  auto outcome = run(context, handle.join());
  ASSERT_FALSE(outcome);
  EXPECT_EQ(outcome.error().code, TaskErrc::cancelled);
  EXPECT_FALSE(ran);
}

TEST(TaskHandleTest, AHandleDroppedByATaskBeforeItsTaskRanLeavesNothingToThrow) {
  // A task drops the handle of a task that has not taken its first step yet, on the same executor: the cancellation
  // is emitted at once. It must not reach Asio's frame of the dropped coroutine before the task's own code runs:
  // closing that frame would throw out of the io_context's run (it once did, from Asio's last post).
  boost::asio::io_context context;
  std::optional<TaskHandle<void>> victim;
  auto dropper = spawn(context, [](std::optional<TaskHandle<void>>& handle) -> awaitable<void> {
    handle.reset();
    co_return;
  }(victim));
  victim = spawn(context, []() -> awaitable<void> { co_return; }());
  EXPECT_NO_THROW(drain(context));
  EXPECT_TRUE(run(context, dropper.join()));
}

TEST(TaskHandleTest, ARunningTaskCancelledFromAnotherThreadStopsAtItsNextAwait) {
  boost::asio::io_context context;
  auto strand = boost::asio::make_strand(context);
  Notifier started;
  std::atomic<bool> keep_spinning{true};
  std::atomic<int> steps{0};
  auto handle = spawn(strand, [](Notifier& n, std::atomic<bool>& spin, std::atomic<int>& count) -> awaitable<void> {
    n.notify_one();
    while (spin) std::this_thread::yield();  // busy, not suspended
    for (;;) {
      ++count;
      co_await boost::asio::post(co_await boost::asio::this_coro::executor, boost::asio::use_awaitable);
    }
  }(started, keep_spinning, steps));
  // Outlives the runner thread, whose notify posts to it.
  boost::asio::io_context waiter;
  std::thread runner([&] { context.run(); });
  run(waiter, started.wait());
  handle.cancel();  // from this thread, while the task is running on the runner thread
  keep_spinning = false;
  runner.join();  // the task ended, so the context ran out of work
  // The first await after the request may still complete (a post cannot be cancelled); the next one throws.
  EXPECT_LE(steps.load(), 2);
  EXPECT_TRUE(handle.is_finished());
}

TEST(TaskHandleTest, UnseenFailuresAreLoggedAndCancellationIsNot) {
  FailureLog log;
  boost::asio::io_context context;
  ManualClock clock;
  bool cancelled = false;
  spawn_detached(context.get_executor(), fail_with("detached broke"), "detached-task");
  {
    auto dropped = spawn(context, fail_with("nobody joined"), "dropped-task");
    drain(context);
  }
  {
    auto cancelled_task = spawn(context, sleep_forever(clock, cancelled), "cancelled-task");
    drain(context);
  }
  auto detached = spawn(context, fail_with("later"), "detached-handle");
  detached.detach();
  drain(context);
  EXPECT_TRUE(cancelled);
  auto lines = log.lines();
  std::sort(lines.begin(), lines.end());
  EXPECT_EQ(lines, (std::vector<std::string>{"detached-handle: later", "detached-task: detached broke",
                                             "dropped-task: nobody joined"}));
}

TEST(TaskSetTest, OutcomesComeInFinishOrderAndDestructionCancelsTheRest) {
  boost::asio::io_context context;
  ManualClock clock;
  clock.attach(context);
  bool cancelled = false;
  auto set = std::make_unique<TaskSet<int>>(context);
  auto after = [](Clock& c, Duration d, int value) -> awaitable<int> {
    co_await c.sleep_for(d);
    co_return value;
  };
  set->spawn(after(clock, 3s, 3));
  set->spawn(after(clock, 1s, 1));
  set->spawn(after(clock, 2s, 2));
  set->spawn([](Clock& c, bool& flag) -> awaitable<int> {
    co_await sleep_forever(c, flag);
    co_return 0;
  }(clock, cancelled));
  clock.advance(5s);
  EXPECT_EQ(set->size(), 4u);
  std::vector<int> order;
  for (int i = 0; i < 3; ++i) order.push_back(**run(context, set->join_next()));
  EXPECT_EQ(order, (std::vector<int>{1, 2, 3}));
  EXPECT_EQ(set->size(), 1u);
  set.reset();
  clock.run_until_idle();
  EXPECT_TRUE(cancelled);
  EXPECT_EQ(clock.sleepers(), 0u);
}

TEST(TaskSetTest, JoinNextOnAnEmptySetReturnsNothing) {
  boost::asio::io_context context;
  TaskSet<void> set(context);
  EXPECT_FALSE(run(context, set.join_next()).has_value());
}

TEST(ReapedTaskSetTest, FinishedTasksAreDroppedAndTheirFailuresLogged) {
  FailureLog log;
  boost::asio::io_context context;
  ManualClock clock;
  clock.attach(context);
  bool cancelled = false;
  ReapedTaskSet set(context);
  for (int i = 0; i < 100; ++i) {
    set.spawn([](Clock& c) -> awaitable<void> { co_await c.sleep_for(1s); }(clock), "connection");
  }
  set.spawn([]() -> awaitable<void> {
    co_await fail_with("reset by peer");
  }(), "bad-connection");
  set.spawn(sleep_forever(clock, cancelled), "idle-connection");
  clock.run_until_idle();
  EXPECT_EQ(set.size(), 101u);
  clock.advance(1s);
  EXPECT_EQ(set.size(), 1u) << "finished tasks were reaped";
  EXPECT_EQ(log.lines(), (std::vector<std::string>{"bad-connection: reset by peer"}));
  set.cancel_all();
  clock.run_until_idle();
  EXPECT_TRUE(cancelled);
  EXPECT_EQ(set.size(), 0u);
}


// The set lists its running tasks as they come and goes: whichever tasks finish first (the newest, the oldest, one
// in between), the count stays right and cancel_all still reaches every task left, and only those.
TEST(ReapedTaskSetTest, CancelAllReachesExactlyTheTasksStillRunningWhateverFinishedFirst) {
  const std::vector<std::vector<int>> finish_first = {{}, {0}, {4}, {2}, {0, 4}, {1, 3}, {4, 3, 2, 1}, {0, 1, 2, 3, 4}};
  for (const auto& finishing : finish_first) {
    boost::asio::io_context context;
    ManualClock clock;
    clock.attach(context);
    ReapedTaskSet set(context);
    std::vector<Notifier> release(5);
    std::vector<int> ended(5, 0);      // 1: finished by itself, 2: cancelled
    for (int i = 0; i < 5; ++i) {
      set.spawn([](Notifier& go, int& end) -> awaitable<void> {
        try {
          co_await go.wait();
          end = 1;
        } catch (const boost::system::system_error&) {
          end = 2;
          throw;
        }
      }(release[i], ended[i]), "task");
    }
    clock.run_until_idle();
    ASSERT_EQ(set.size(), 5u);
    for (int i : finishing) release[i].notify_one();
    clock.run_until_idle();
    EXPECT_EQ(set.size(), 5u - finishing.size());
    set.cancel_all();
    clock.run_until_idle();
    EXPECT_EQ(set.size(), 0u);
    for (int i = 0; i < 5; ++i) {
      const bool finished = std::find(finishing.begin(), finishing.end(), i) != finishing.end();
      EXPECT_EQ(ended[i], finished ? 1 : 2) << "task " << i << " of a set where " << finishing.size() << " finished";
    }
  }
}

// A set whose tasks never got to run (their io_context is not run) lets go of them when it goes: nothing the tasks
// hold stays alive once the io_context is gone too.
TEST(ReapedTaskSetTest, TasksThatNeverRanLeaveNothingBehind) {
  auto held = std::make_shared<int>(7);
  std::weak_ptr<int> watch = held;
  {
    boost::asio::io_context context;
    ReapedTaskSet set(context);
    for (int i = 0; i < 3; ++i) {
      set.spawn([](std::shared_ptr<int> keep) -> awaitable<void> {
        (void)keep;
        co_return;
      }(held), "never-ran");
    }
    held.reset();
    EXPECT_EQ(set.size(), 3u);
  }
  EXPECT_TRUE(watch.expired());
}

}  // namespace
}  // namespace velmora::async
