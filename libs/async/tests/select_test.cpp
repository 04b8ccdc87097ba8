/*
 * Checks racing two coroutines, joining two, and limiting one by time, on a hand-moved clock and
 * on the real one. Most tests spawn the combination as a task, move the manual clock, then run the
 * context until join() yields the outcome. That outcome has two layers: the task's own result
 * (failed or cancelled), and inside it what the combination returned. Flags passed by reference
 * record which branch was cancelled, so they and the clock are declared before the task that uses
 * them. Real-clock tests use limits of an hour where the limit must not fire and of 0 to 2 ms
 * where it must be able to.
 */
#include "velmora/async/select.hpp"

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <chrono>
#include <optional>
#include <stdexcept>
#include <string>

#include "run.hpp"
#include "velmora/async/channel.hpp"
#include "velmora/async/task.hpp"

namespace velmora::async {
namespace {

using namespace std::chrono_literals;
using boost::asio::awaitable;
using testing::run;

// Sleeps on the clock and records whether it ended by cancellation.
awaitable<std::string> sleeper(Clock& clock, Duration d, std::string name, bool& cancelled) {
  try {
    co_await clock.sleep_for(d);
  } catch (const boost::system::system_error& e) {
    // Only an abort counts as cancellation; any other error passes through with the flag
    // untouched.
    if (e.code() == boost::asio::error::operation_aborted) cancelled = true;
    // Rethrown so that the branch really ends by cancellation. Swallowed here, a cancelled sleeper
    // would go on to return its name like one that slept to the end.
    throw;
  }
  co_return name;
}

TEST(SelectTest, FirstToFinishWinsAndTheLoserIsCancelled) {
  struct Case {
    Duration a;
    Duration b;
    std::size_t winner;
  };
  // The cases let each side win once, and the last has a deadline that is already due when its
  // sleep starts.
  for (const Case& c : {Case{1s, 2s, 0}, Case{5s, 1s, 1}, Case{0s, 1h, 0}}) {
    boost::asio::io_context context;
    ManualClock clock;
    clock.attach(context);
    bool a_cancelled = false;
    bool b_cancelled = false;
    auto task = spawn(context, select(sleeper(clock, c.a, "a", a_cancelled), sleeper(clock, c.b, "b", b_cancelled)));
    // Goes as far as the later deadline, so a loser that was not cancelled would finish and leave
    // its flag false. With 1s and 2s, "a" ends at 1s and "b" has to be cancelled then, although
    // the clock moves on to 2s.
    clock.advance(std::max(c.a, c.b));
    auto outcome = run(context, task.join());
    ASSERT_TRUE(outcome);
    EXPECT_EQ(outcome->index(), c.winner);
    // Both alternatives are strings, so only the index tells them apart. A wrong winner makes
    // std::get throw here, since the index check above does not end the test.
    EXPECT_EQ(c.winner == 0 ? std::get<0>(*outcome) : std::get<1>(*outcome), c.winner == 0 ? "a" : "b");
    EXPECT_EQ(a_cancelled, c.winner == 1);
    EXPECT_EQ(b_cancelled, c.winner == 0);
    EXPECT_EQ(clock.sleepers(), 0u) << "the loser's sleep is gone";
  }
}

TEST(SelectTest, AnExceptionWinsLikeAValue) {
  boost::asio::io_context context;
  ManualClock clock;
  clock.attach(context);
  bool cancelled = false;
  // The clock is a parameter rather than a capture: a coroutine's frame keeps its parameters,
  // while captures stay in the lambda object and die with it.
  auto failing = [](Clock& c) -> awaitable<int> {
    co_await c.sleep_for(1s);
    throw std::runtime_error("broken");
  };
  auto task = spawn(context, select(failing(clock), sleeper(clock, 10s, "slow", cancelled)));
  clock.advance(1s);
  auto outcome = run(context, task.join());
  ASSERT_FALSE(outcome);
  // The exception does not escape from join(): the task turns it into an error with the code
  // failed and the exception's text.
  EXPECT_EQ(outcome.error().code, TaskErrc::failed);
  EXPECT_EQ(outcome.error().message, "broken");
  EXPECT_TRUE(cancelled);
}

TEST(SelectTest, CancellingTheCallerCancelsBothBranches) {
  boost::asio::io_context context;
  ManualClock clock;
  clock.attach(context);
  bool a_cancelled = false;
  bool b_cancelled = false;
  auto task = spawn(context, select(sleeper(clock, 1s, "a", a_cancelled), sleeper(clock, 2s, "b", b_cancelled)));
  // Lets both branches reach their sleep before the cancel; the count of 2 below proves that they
  // did.
  clock.run_until_idle();
  EXPECT_EQ(clock.sleepers(), 2u);
  task.cancel();
  // Delivers the cancellation, so the flags can be read before the task is joined.
  clock.run_until_idle();
  EXPECT_TRUE(a_cancelled);
  EXPECT_TRUE(b_cancelled);
  auto outcome = run(context, task.join());
  ASSERT_FALSE(outcome);
  EXPECT_EQ(outcome.error().code, TaskErrc::cancelled);
}

TEST(TimeoutTest, LimitPassedOrNot) {
  struct Case {
    Duration work;
    Duration limit;
    bool timed_out;
  };
  for (const Case& c : {Case{1s, 2s, false}, Case{3s, 2s, true}, Case{90s, 30s, true}}) {
    boost::asio::io_context context;
    ManualClock clock;
    clock.attach(context);
    bool work_cancelled = false;
    auto task = spawn(context, timeout(clock, c.limit, sleeper(clock, c.work, "done", work_cancelled)));
    // Reaches the later of the two times, so work that outlived its limit would show up as
    // finished. With 3s of work and a 2s limit, the work must be cancelled at 2s and not complete
    // at 3s.
    clock.advance(std::max(c.work, c.limit));
    auto outcome = run(context, task.join());
    ASSERT_TRUE(outcome);
    // The outer result says that the task ended normally, the inner one whether the limit passed:
    // a timeout is a value here, not a task failure.
    EXPECT_EQ(!*outcome, c.timed_out);
    if (*outcome) {
      EXPECT_EQ(**outcome, "done");
    }
    EXPECT_EQ(work_cancelled, c.timed_out);
  }
}

TEST(TimeoutTest, ReceiveWithATimeoutInALoopLosesNoItem) {
  // Items arrive at the same instants the timeouts fire; every one must still come out of the channel.
  boost::asio::io_context context;
  ManualClock clock;
  clock.attach(context);
  // Room for more than the 50 items sent, so try_send cannot fail for lack of space even if the
  // consumer lags.
  auto [tx, rx] = channel<int>(64);
  int timeouts = 0;
  std::vector<int> got;
  auto consumer = spawn(context, [](Clock& c, Receiver<int>& r, int& timed_out, std::vector<int>& out) -> awaitable<void> {
    for (;;) {
      // Three layers: no outer value means the limit passed, no inner value means the channel is
      // closed, and otherwise the item is inside both. A receive that loses to the limit must
      // leave its item in the channel for the next round.
      auto item = co_await timeout(c, 1s, r.recv());
      if (!item) {
        ++timed_out;
        continue;
      }
      if (!*item) co_return;  // closed
      out.push_back(**item);
    }
  }(clock, rx, timeouts, got));
  // The coroutine owns the only sender, so its end closes the channel, and that is what ends the
  // consumer's loop.
  auto producer = spawn(context, [](Clock& c, Sender<int> s) -> awaitable<void> {
    for (int i = 0; i < 50; ++i) {
      co_await c.sleep_for(1s);
      if (!s.try_send(i)) throw std::runtime_error("full");
    }
  }(clock, std::move(tx)));
  // The 50 sends take 50s; the rest leaves time for the close to reach the consumer.
  clock.advance(60s);
  auto done = run(context, consumer.join());
  EXPECT_TRUE(done);
  std::vector<int> expected(50);
  for (int i = 0; i < 50; ++i) expected[i] = i;
  EXPECT_EQ(got, expected);
  // Shows that limits did fire during the run; without that the test would prove nothing about the
  // race. The exact number depends on who wins at each shared instant, so it is not checked.
  EXPECT_GT(timeouts, 0);
}

// timeout() races sleep_until_or_cancelled: when the operation wins, the cancelled sleep ends with
// operation_aborted as a value, not by throwing it (the sleep records what it got; a throw records nothing).
TEST(TimeoutTest, TheLosingSleepEndsWithAnErrorValueOnEitherClock) {
  for (bool manual : {false, true}) {
    boost::asio::io_context context;
    ManualClock manual_clock;
    manual_clock.attach(context);
    Clock& clock = manual ? static_cast<Clock&>(manual_clock) : real_clock();
    std::optional<boost::system::error_code> slept;
    auto recorded = [](Clock& c, std::optional<boost::system::error_code>& out) -> awaitable<void> {
      // The assignment happens only if the await returns. A sleep that threw would leave the
      // optional empty, which the ASSERT on it detects.
      out = co_await c.sleep_until_or_cancelled(c.now() + 1h);
    };
    // Yields once first, so that the sleep has started when it loses.
    auto soon = []() -> awaitable<int> {
      // Gives up one turn by posting its own resumption, then wins at once, so the hour-long sleep
      // is never waited out on the real clock.
      co_await boost::asio::post(co_await boost::asio::this_coro::executor, boost::asio::use_awaitable);
      co_return 7;
    };
    auto outcome = run(context, select(soon(), recorded(clock, slept)));
    EXPECT_EQ(outcome.index(), 0u) << manual;
    ASSERT_TRUE(slept) << manual;
    EXPECT_EQ(*slept, boost::asio::error::operation_aborted) << manual;

    // A sleep that is not cancelled ends with an empty code once its deadline passed.
    slept.reset();
    auto task = spawn(context, [](Clock& c, std::optional<boost::system::error_code>& out) -> awaitable<void> {
      out = co_await c.sleep_until_or_cancelled(c.now() + 2ms);
    }(clock, slept));
    // Ends the sleep only in the manual round. In the real round the sleep does not depend on this
    // clock, and run() below waits out the 2ms.
    manual_clock.advance(2ms);
    EXPECT_TRUE(run(context, task.join())) << manual;
    ASSERT_TRUE(slept) << manual;
    // An error_code converts to false when it holds no error, so this asks for success, while the
    // line above asks that a code was recorded at all.
    EXPECT_FALSE(*slept) << manual;

    // The real clock's timeout: the operation's value, or TimedOut once the limit passed.
    if (!manual) {
      auto [tx, rx] = channel<int>(4);
      EXPECT_TRUE(tx.try_send(5));
      auto got = run(context, timeout(clock, 1h, rx.recv()));
      ASSERT_TRUE(got);
      ASSERT_TRUE(*got);
      EXPECT_EQ(**got, 5);
      // The only item was taken above and the sender is still alive, so this receive can neither
      // get a value nor see a close: only the limit can end it.
      auto none = run(context, timeout(clock, 2ms, rx.recv()));
      EXPECT_FALSE(none);
    }
  }
}

// Cancelling the coroutine that awaits timeout() still ends it by cancellation, not as TimedOut.
TEST(TimeoutTest, CancellingTheCallerIsNotATimeOut) {
  for (bool manual : {false, true}) {
    boost::asio::io_context context;
    ManualClock manual_clock;
    manual_clock.attach(context);
    Clock& clock = manual ? static_cast<Clock&>(manual_clock) : real_clock();
    bool work_cancelled = false;
    auto task = spawn(context, timeout(clock, 1h, sleeper(clock, 2h, "never", work_cancelled)));
    // Starts the task and brings it to its waits, so the cancel hits a running timeout() and not a
    // task that has yet to begin. Neither the 1h limit nor the 2h sleep can end by itself here.
    context.poll();
    task.cancel();
    auto outcome = run(context, task.join());
    ASSERT_FALSE(outcome) << manual;
    EXPECT_EQ(outcome.error().code, TaskErrc::cancelled) << manual;
    EXPECT_TRUE(work_cancelled) << manual;
  }
}

// On the real clock the limit is a timer of timeout()'s own rather than a sleep raced in a second branch; every
// outcome of the race stays as it was.
TEST(TimeoutTest, OnTheRealClockEachOutcomeOfTheRace) {
  // How the operation behaves. The last two react to being cancelled in their own way: one
  // replaces the abort with another exception, the other returns a value after all.
  enum class Op { ValueAfterATurn, ThrowsAfterATurn, WaitsForAnItem, ThrowsWhenCancelled, ValueAnywayWhenCancelled };
  struct Case {
    Op op;
    Duration limit;
    std::string outcome;
    bool op_cancelled;
  };
  // Once the limit has passed, an exception from the cancelled operation is dropped and reported
  // as a timeout, but a value it still returns is kept ("value 9"). The limit of 0ms must act like
  // any other that passed.
  for (const Case& c : {Case{Op::ValueAfterATurn, 1h, "value 7", false},
                        Case{Op::ThrowsAfterATurn, 1h, "threw broken", false},
                        Case{Op::WaitsForAnItem, 1ms, "timed out", true},
                        Case{Op::WaitsForAnItem, 0ms, "timed out", true},
                        Case{Op::ThrowsWhenCancelled, 1ms, "timed out", true},
                        Case{Op::ValueAnywayWhenCancelled, 1ms, "value 9", true}}) {
    boost::asio::io_context context;
    auto [tx, rx] = channel<int>(4);
    bool cancelled = false;
    auto op = [](Op kind, Receiver<int>& r, bool& was_cancelled) -> awaitable<int> {
      if (kind == Op::ValueAfterATurn || kind == Op::ThrowsAfterATurn) {
        co_await boost::asio::post(co_await boost::asio::this_coro::executor, boost::asio::use_awaitable);
        if (kind == Op::ThrowsAfterATurn) throw std::runtime_error("broken");
        co_return 7;
      }
      try {
        auto item = co_await r.recv();
        co_return item ? *item : -1;
      } catch (const boost::system::system_error& e) {
        was_cancelled = e.code() == boost::asio::error::operation_aborted;
        if (kind == Op::ThrowsWhenCancelled) throw std::runtime_error("cancelled recv");
        if (kind == Op::ValueAnywayWhenCancelled) co_return 9;
        throw;
      }
    };
    // Turns value, timeout and exception into one string so that the table can compare them.
    // Boost's system_error derives from std::runtime_error, so an abort that leaked out would show
    // as "threw ..." and fail the comparison.
    auto described = [](awaitable<Result<int, TimedOut>> limited) -> awaitable<std::string> {
      try {
        auto got = co_await std::move(limited);
        co_return got ? "value " + std::to_string(*got) : std::string("timed out");
      } catch (const std::runtime_error& e) {
        co_return std::string("threw ") + e.what();
      }
    };
    const std::string outcome = run(context, described(timeout(real_clock(), c.limit, op(c.op, rx, cancelled))));
    EXPECT_EQ(outcome, c.outcome) << static_cast<int>(c.op);
    EXPECT_EQ(cancelled, c.op_cancelled) << static_cast<int>(c.op);
    // A receive that lost took nothing: the next item is still there for the next receiver.
    EXPECT_TRUE(tx.try_send(3));
    // Taken without waiting: a cancelled receive still registered with the channel could have
    // swallowed the 3.
    auto next = rx.try_recv();
    ASSERT_TRUE(next) << static_cast<int>(c.op);
    EXPECT_EQ(*next, 3) << static_cast<int>(c.op);
  }
}

// The operation's end resumes the caller in that same turn: the limit's teardown adds no executor turn before the
// caller goes on (it is on the path of every connect's reply).
TEST(TimeoutTest, OnTheRealClockTheCallerResumesInTheTurnTheOperationEnds) {
  boost::asio::io_context context;
  auto [tx, rx] = channel<int>(4);
  std::optional<int> got;
  auto task = spawn(context, [](Receiver<int>& r, std::optional<int>& out) -> awaitable<void> {
    auto limited = co_await timeout(real_clock(), 1h, r.recv());
    if (limited && *limited) out = **limited;
  }(rx, got));
  // Brings the task to its pending receive, so that the send below has a waiter to resume.
  testing::drain(context);
  ASSERT_FALSE(got);
  ASSERT_TRUE(tx.try_send(5));  // posts the receiver's resumption: one turn
  // Runs exactly one handler. If the caller needed another turn after the operation's end, got
  // would still be empty on the next line.
  EXPECT_EQ(context.run_one(), 1u);
  EXPECT_EQ(got, std::optional<int>(5));
  EXPECT_TRUE(run(context, task.join()));
}

// Cancelling the caller while the operation ignores it and ends with a value: the value is returned, not lost.
TEST(TimeoutTest, OnTheRealClockAValueThatCameAfterTheCallersCancellationIsKept) {
  boost::asio::io_context context;
  auto [tx, rx] = channel<int>(4);
  bool cancelled = false;
  std::optional<int> got;
  auto task = spawn(context, [](Receiver<int>& r, bool& was_cancelled, std::optional<int>& out) -> awaitable<void> {
    // Swallows the cancellation and returns 11, so the value exists only after the caller was
    // cancelled.
    auto stubborn = [](Receiver<int>& rr, bool& c) -> awaitable<int> {
      try {
        (void)co_await rr.recv();
      } catch (const boost::system::system_error&) {
        c = true;
      }
      co_return 11;
    };
    auto limited = co_await timeout(real_clock(), 1h, stubborn(r, was_cancelled));
    if (limited) out = *limited;
  }(rx, cancelled, got));
  testing::drain(context);
  task.cancel();
  // The task counts as having ended normally although cancel() was called on it, because the value
  // went through.
  EXPECT_TRUE(run(context, task.join()));
  EXPECT_TRUE(cancelled);
  EXPECT_EQ(got, std::optional<int>(11));
}

// Items arrive while limits of the same length expire on the real clock; every one still comes out, in order.
TEST(TimeoutTest, OnTheRealClockReceiveWithATimeoutInALoopLosesNoItem) {
  boost::asio::io_context context;
  auto [tx, rx] = channel<int>(64);
  std::vector<int> got;
  auto consumer = spawn(context, [](Receiver<int>& r, std::vector<int>& out) -> awaitable<void> {
    for (;;) {
      auto item = co_await timeout(real_clock(), 1ms, r.recv());
      if (!item) continue;
      if (!*item) co_return;  // closed
      out.push_back(**item);
    }
  }(rx, got));
  auto producer = spawn(context, [](Sender<int> s) -> awaitable<void> {
    for (int i = 0; i < 40; ++i) {
      // Pauses grow from 0 to 1900us and start over at i = 20, so they fall on both sides of the
      // 1ms limit: i = 5 waits 500us, i = 15 waits 1500us, and i = 10 lands right on it.
      co_await real_clock().sleep_for(std::chrono::microseconds(100 * (i % 20)));
      if (!s.try_send(i)) throw std::runtime_error("full");
    }
  }(std::move(tx)));
  EXPECT_TRUE(run(context, consumer.join()));
  std::vector<int> expected(40);
  for (int i = 0; i < 40; ++i) expected[i] = i;
  EXPECT_EQ(got, expected);
}

// The result's positions follow the arguments, not the finishing order: with 5s and 1s the second
// branch ends first, yet "a" is still at index 0. Neither branch may be cancelled when both
// succeed.
TEST(JoinTest, BothValuesInOrderWhateverFinishesFirst) {
  for (const auto& [a, b] : {std::pair{1s, 2s}, std::pair{5s, 1s}, std::pair{0s, 0s}}) {
    boost::asio::io_context context;
    ManualClock clock;
    clock.attach(context);
    bool a_cancelled = false;
    bool b_cancelled = false;
    auto void_after = [](Clock& c, Duration d) -> awaitable<void> { co_await c.sleep_for(d); };
    auto task = spawn(context, join(sleeper(clock, a, "a", a_cancelled), void_after(clock, b)));
    clock.advance(std::max(a, b));
    auto outcome = run(context, task.join());
    ASSERT_TRUE(outcome);
    EXPECT_EQ(std::get<0>(*outcome), "a");
    EXPECT_FALSE(a_cancelled);
    EXPECT_FALSE(b_cancelled);
  }
}

TEST(JoinTest, AFailureCancelsTheOtherAndIsRethrown) {
  boost::asio::io_context context;
  ManualClock clock;
  clock.attach(context);
  bool cancelled = false;
  auto failing = [](Clock& c) -> awaitable<int> {
    co_await c.sleep_for(1s);
    throw std::runtime_error("connect failed");
  };
  // The failing branch comes second, so its error has to get through while the first is still
  // waiting.
  auto task = spawn(context, join(sleeper(clock, 1h, "accept", cancelled), failing(clock)));
  // Stops at the failure, far short of the 1h sleep, which can therefore end only by being
  // cancelled.
  clock.advance(1s);
  auto outcome = run(context, task.join());
  ASSERT_FALSE(outcome);
  EXPECT_EQ(outcome.error().code, TaskErrc::failed);
  EXPECT_EQ(outcome.error().message, "connect failed");
  EXPECT_TRUE(cancelled);
  EXPECT_EQ(clock.sleepers(), 0u);
}

TEST(JoinTest, CancellingTheCallerCancelsBoth) {
  boost::asio::io_context context;
  ManualClock clock;
  clock.attach(context);
  bool a_cancelled = false;
  bool b_cancelled = false;
  auto task = spawn(context, join(sleeper(clock, 1s, "a", a_cancelled), sleeper(clock, 2s, "b", b_cancelled)));
  // Both sleeps must be under way before the cancel, or the flags in sleeper() could not be set.
  clock.run_until_idle();
  task.cancel();
  clock.run_until_idle();
  auto outcome = run(context, task.join());
  ASSERT_FALSE(outcome);
  EXPECT_EQ(outcome.error().code, TaskErrc::cancelled);
  EXPECT_TRUE(a_cancelled);
  EXPECT_TRUE(b_cancelled);
}

}  // namespace
}  // namespace velmora::async
