/*
 * Checks how coroutine tasks start, wait, resume, fail and are cancelled. The small coroutines
 * wait on a Completer's task or a timer, and the tests complete the one or advance the other. A
 * ManualScheduler holds queued resumes until run_pending() or advance() is called, so a test can
 * look at the state between a value's arrival and the resume. Reference parameters stay references
 * in the coroutine frame, so what they name must live for as long as the coroutine may still use
 * it.
 */
#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "velmora/ui/runtime/completer.hpp"
#include "velmora/ui/runtime/manual_scheduler.hpp"
#include "velmora/ui/runtime/task.hpp"
#include "velmora/ui/runtime/task_util.hpp"

namespace velmora::ui::runtime {
namespace {

using namespace std::chrono_literals;

// Counts live instances, to see which coroutine frames were destroyed.
struct Tracker {
  explicit Tracker(int& live) : live_(live) { ++live_; }
  // A copied Tracker would be destroyed without having been counted, which would push the count
  // below the real number of instances.
  Tracker(const Tracker&) = delete;
  ~Tracker() { --live_; }
  int& live_;
};

// The completer is taken by value so that the frame keeps its own copy across the wait. The log
// shows which side of the wait has been reached.
Task<int> add_later(Completer<int> completer, int add, std::vector<std::string>& log) {
  log.push_back("start");
  const int value = co_await completer.task();
  log.push_back("resumed " + std::to_string(value));
  co_return value + add;
}

TEST(Task, StartsAtOnceAndResumesOnALaterSchedulerTurn) {
  ManualScheduler scheduler;
  Completer<int> reply(scheduler);
  std::vector<std::string> log;
  Task<int> task = add_later(reply, 2, log);
  EXPECT_EQ(log, (std::vector<std::string>{"start"}));  // ran up to its first wait inside the call
  EXPECT_FALSE(task.is_ready());

  EXPECT_TRUE(reply.complete(40));
  EXPECT_FALSE(reply.complete(7));  // one value only
  EXPECT_EQ(log.size(), 1u);       // never resumed inside complete()
  scheduler.run_pending();
  ASSERT_TRUE(task.is_ready());
  // 40 from the completer plus 2 from `add`. Had the refused 7 replaced the first value, this
  // would be 9.
  EXPECT_EQ(task.result(), 42);
  EXPECT_EQ(log.back(), "resumed 40");
}

TEST(Task, AlreadyCompletedValueIsTakenWithoutWaiting) {
  ManualScheduler scheduler;
  Completer<int> reply(scheduler);
  reply.complete(1);
  std::vector<std::string> log;
  Task<int> task = add_later(reply, 1, log);
  EXPECT_TRUE(task.is_ready());
  EXPECT_EQ(task.result(), 2);
  // Zero callbacks ran, so the value was taken in line and no resume was queued for it.
  EXPECT_EQ(scheduler.run_pending(), 0u);
}

// A unique_ptr cannot be copied, so this compiles only if the task moves its result out to the
// awaiter.
Task<std::unique_ptr<int>> make_boxed(Completer<int> completer) {
  co_return std::make_unique<int>(co_await completer.task());
}

// The waits are strictly one after the other: make_boxed(second) is not even called until the
// first value has arrived.
Task<std::string> chain(Completer<int> first, Completer<int> second) {
  auto a = co_await make_boxed(first);
  Task<std::unique_ptr<int>> pending = make_boxed(second);
  auto b = co_await pending;  // awaiting an lvalue task works too
  co_return std::to_string(*a) + "," + std::to_string(*b);
}

TEST(Task, AwaitsOtherTasksAndMovesOnlyValues) {
  ManualScheduler scheduler;
  Completer<int> first(scheduler);
  Completer<int> second(scheduler);
  Task<std::string> task = chain(first, second);
  second.complete(2);  // the second value may come first
  scheduler.run_pending();
  // The 2 is stored in its completer, but chain is still at its first co_await.
  EXPECT_FALSE(task.is_ready());
  first.complete(1);
  // This one call must carry the chain to its end: the first value wakes make_boxed, which wakes
  // chain, and the second value is already there to be taken without a wait.
  scheduler.run_pending();
  ASSERT_TRUE(task.is_ready());
  EXPECT_EQ(task.result(), "1,2");
}

// Throws after the wait, so the exception arises on a scheduler turn with no caller on the stack.
// The task has to keep it and rethrow it at the awaiter's co_await.
Task<void> fail_after(Completer<void> completer) {
  co_await completer.task();
  throw std::runtime_error("broken");
}

// Each outcome has its own result: 1 for the expected message, 2 for another runtime_error, 0 when
// nothing was thrown.
Task<int> catch_failure(Completer<void> completer) {
  try {
    co_await fail_after(completer);
  } catch (const std::runtime_error& error) {
    co_return std::string(error.what()) == "broken" ? 1 : 2;
  }
  co_return 0;
}

TEST(Task, FailureReachesTheAwaitingTask) {
  ManualScheduler scheduler;
  Completer<void> go(scheduler);
  Task<int> task = catch_failure(go);
  EXPECT_TRUE(go.complete());
  scheduler.run_pending();
  ASSERT_TRUE(task.is_ready());
  EXPECT_EQ(task.result(), 1);
}

// The Tracker lives in the coroutine frame, so `live` falls when the body ends or the frame is
// destroyed. Together with `resumed` this tells the two apart: 0 and true is a finished task, 0
// and false a cancelled one.
Task<void> hold_and_wait(int& live, Completer<int> completer, bool& resumed) {
  Tracker tracker(live);
  co_await completer.task();
  resumed = true;
}

TEST(Task, DestroyingAWaitingTaskCancelsIt) {
  ManualScheduler scheduler;
  int live = 0;
  bool resumed = false;
  Completer<int> reply(scheduler);
  {
    Task<void> task = hold_and_wait(live, reply, resumed);
    EXPECT_EQ(live, 1);
  }
  EXPECT_EQ(live, 0);  // the frame and its locals are gone
  reply.complete(5);   // no one to resume; must not touch the destroyed frame
  scheduler.run_pending();
  EXPECT_FALSE(resumed);
}

TEST(Task, CancelAfterTheValueArrivedButBeforeTheResumeRan) {
  ManualScheduler scheduler;
  int live = 0;
  bool resumed = false;
  Completer<int> reply(scheduler);
  Task<void> task = hold_and_wait(live, reply, resumed);
  reply.complete(5);  // resume is now queued
  task.cancel();
  // Checked before the scheduler turns: cancel() destroys the frame at once, and the resume still
  // in the queue must then do nothing.
  EXPECT_EQ(live, 0);
  scheduler.run_pending();
  EXPECT_FALSE(resumed);
}

// Holds the other task by reference, so destroying this coroutine leaves `shared` running. It must
// still stop being the one that `shared` resumes at its end.
Task<void> await_shared(Task<void>& shared, bool& resumed) {
  co_await shared;
  resumed = true;
}

TEST(Task, CancelledAwaiterIsNotResumedByATaskOwnedElsewhere) {
  ManualScheduler scheduler;
  int live = 0;
  bool inner_resumed = false;
  bool outer_resumed = false;
  Completer<int> reply(scheduler);
  Task<void> inner = hold_and_wait(live, reply, inner_resumed);
  {
    // `outer` is destroyed at the end of this block while it waits on `inner`, which goes on
    // waiting for the reply.
    Task<void> outer = await_shared(inner, outer_resumed);
  }
  reply.complete(1);
  scheduler.run_pending();
  EXPECT_TRUE(inner_resumed);
  EXPECT_TRUE(inner.is_ready());
  EXPECT_FALSE(outer_resumed);
}

TEST(Task, DetachedTaskRunsToItsEndAndFreesItself) {
  ManualScheduler scheduler;
  int live = 0;
  bool resumed = false;
  Completer<int> reply(scheduler);
  // No task object is left to own the frame, so the frame must free itself at its end. The count
  // going from 1 to 0 shows that it does.
  start_detached(hold_and_wait(live, reply, resumed));
  EXPECT_EQ(live, 1);
  reply.complete(3);
  scheduler.run_pending();
  EXPECT_TRUE(resumed);
  EXPECT_EQ(live, 0);
}

// Both entries are measured from `start`, not from the previous wake, so the second would read
// 1030 ms if both sleeps ended on time.
Task<void> sleeper(Scheduler& scheduler, std::vector<std::chrono::milliseconds>& woke, int& live) {
  Tracker tracker(live);
  const TimePoint start = scheduler.now();
  co_await sleep_for(scheduler, 30ms);
  woke.push_back(std::chrono::duration_cast<std::chrono::milliseconds>(scheduler.now() - start));
  co_await sleep_for(scheduler, 1s);
  woke.push_back(std::chrono::duration_cast<std::chrono::milliseconds>(scheduler.now() - start));
}

TEST(Task, SleepResumesAtTheDeadlineAndCancellingCancelsTheTimer) {
  ManualScheduler scheduler;
  std::vector<std::chrono::milliseconds> woke;
  int live = 0;
  Task<void> task = sleeper(scheduler, woke, live);
  // 29 ms is one short of the 30 ms deadline; the next 1 ms reaches it exactly.
  scheduler.advance(29ms);
  EXPECT_TRUE(woke.empty());
  scheduler.advance(1ms);
  EXPECT_EQ(woke, (std::vector<std::chrono::milliseconds>{30ms}));
  // This is the timer of the 1 s sleep, set when the first sleep ended.
  EXPECT_EQ(scheduler.timer_count(), 1u);
  task.cancel();
  EXPECT_EQ(live, 0);
  EXPECT_EQ(scheduler.timer_count(), 0u);
  // Goes well past the 1 s deadline: a timer left behind would fire here and resume a destroyed
  // frame.
  scheduler.advance(10s);
  EXPECT_EQ(woke.size(), 1u);
}

// The reset destroys the TaskSet that holds this very coroutine. The frame must survive until the
// body ends, because the next statement still reads the `finished` reference from it.
Task<void> close_owner(std::optional<TaskSet>& owner, Completer<void> completer, bool& finished) {
  co_await completer.task();
  owner.reset();  // the window that owns this task goes away while the task runs
  finished = true;
}

TEST(Task, OwnerDestroyedFromInsideTheRunningTaskLetsItFinish) {
  ManualScheduler scheduler;
  std::optional<TaskSet> owner(std::in_place);
  Completer<void> go(scheduler);
  bool finished = false;
  // The coroutine gets a reference to the optional itself, not to the TaskSet inside, so it can
  // empty its own owner.
  owner->add(close_owner(owner, go, finished));
  EXPECT_EQ(owner->size(), 1u);
  go.complete();
  scheduler.run_pending();
  EXPECT_TRUE(finished);
  EXPECT_FALSE(owner.has_value());
}

TEST(Task, TaskSetCancelsUnfinishedTasksAndDropsFinishedOnes) {
  ManualScheduler scheduler;
  int live = 0;
  bool resumed = false;
  Completer<int> done(scheduler);
  Completer<int> never(scheduler);
  {
    TaskSet set;
    set.add(hold_and_wait(live, done, resumed));
    set.add(hold_and_wait(live, never, resumed));
    EXPECT_EQ(set.size(), 2u);
    done.complete(1);
    scheduler.run_pending();
    // The finished task left the set without a call on the set. The other one still waits and is
    // cancelled when the set is destroyed at the end of the block.
    EXPECT_EQ(set.size(), 1u);
    EXPECT_EQ(live, 1);
  }
  EXPECT_EQ(live, 0);
}

TEST(Completer, CompletedFromAnotherThreadResumesOnTheUiThread) {
  ManualScheduler scheduler;
  Completer<std::string> reply(scheduler);
  std::thread::id resumed_on;
  // The coroutine reaches its captures through the lambda object, so the lambda is a named local
  // that outlives the wait.
  auto wait = [&]() -> Task<std::string> {
    std::string text = co_await reply.task();
    resumed_on = std::this_thread::get_id();
    co_return text;
  };
  Task<std::string> task = wait();
  EXPECT_FALSE(reply.task().valid());  // one task per completer
  // The thread completes a copy of `reply`; copies share one state, so the waiting task gets the
  // value.
  std::thread core([reply] { reply.complete("from core"); });
  core.join();
  EXPECT_TRUE(reply.is_completed());
  // The value has arrived, but the resume waits for the thread that turns the scheduler.
  EXPECT_FALSE(task.is_ready());
  scheduler.run_pending();
  ASSERT_TRUE(task.is_ready());
  EXPECT_EQ(task.result(), "from core");
  EXPECT_EQ(resumed_on, std::this_thread::get_id());
}

TEST(Task, PostTaskStartsOnTheUiThreadAndKeepsTheLambdaAliveAcrossWaits) {
  ManualScheduler scheduler;
  Completer<int> reply(scheduler);
  std::thread::id ran_on;
  int got = 0;
  std::thread other([&] {
    // Captures by value are read after the wait: the lambda must still be alive then.
    post_task(scheduler, [&ran_on, &got, reply, bonus = std::string("+1")]() -> Task<void> {
      ran_on = std::this_thread::get_id();
      got = co_await reply.task();
      // "+1" has size 2, so 41 becomes 42; a damaged capture of another size would give 141.
      got += bonus.size() == 2 ? 1 : 100;
    });
  });
  other.join();
  // A default-constructed id stands for no thread, so the posted lambda has not started yet. The
  // first run_pending() takes it to its wait, the second one past it.
  EXPECT_EQ(ran_on, std::thread::id());
  scheduler.run_pending();
  EXPECT_EQ(ran_on, std::this_thread::get_id());
  reply.complete(41);
  scheduler.run_pending();
  EXPECT_EQ(got, 42);
}

}  // namespace
}  // namespace velmora::ui::runtime
