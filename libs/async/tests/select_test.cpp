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
    if (e.code() == boost::asio::error::operation_aborted) cancelled = true;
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
  for (const Case& c : {Case{1s, 2s, 0}, Case{5s, 1s, 1}, Case{0s, 1h, 0}}) {
    boost::asio::io_context context;
    ManualClock clock;
    clock.attach(context);
    bool a_cancelled = false;
    bool b_cancelled = false;
    auto task = spawn(context, select(sleeper(clock, c.a, "a", a_cancelled), sleeper(clock, c.b, "b", b_cancelled)));
    clock.advance(std::max(c.a, c.b));
    auto outcome = run(context, task.join());
    ASSERT_TRUE(outcome);
    EXPECT_EQ(outcome->index(), c.winner);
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
  auto failing = [](Clock& c) -> awaitable<int> {
    co_await c.sleep_for(1s);
    throw std::runtime_error("broken");
  };
  auto task = spawn(context, select(failing(clock), sleeper(clock, 10s, "slow", cancelled)));
  clock.advance(1s);
  auto outcome = run(context, task.join());
  ASSERT_FALSE(outcome);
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
  clock.run_until_idle();
  EXPECT_EQ(clock.sleepers(), 2u);
  task.cancel();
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
    clock.advance(std::max(c.work, c.limit));
    auto outcome = run(context, task.join());
    ASSERT_TRUE(outcome);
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
  auto [tx, rx] = channel<int>(64);
  int timeouts = 0;
  std::vector<int> got;
  auto consumer = spawn(context, [](Clock& c, Receiver<int>& r, int& timed_out, std::vector<int>& out) -> awaitable<void> {
    for (;;) {
      auto item = co_await timeout(c, 1s, r.recv());
      if (!item) {
        ++timed_out;
        continue;
      }
      if (!*item) co_return;  // closed
      out.push_back(**item);
    }
  }(clock, rx, timeouts, got));
  auto producer = spawn(context, [](Clock& c, Sender<int> s) -> awaitable<void> {
    for (int i = 0; i < 50; ++i) {
      co_await c.sleep_for(1s);
      if (!s.try_send(i)) throw std::runtime_error("full");
    }
  }(clock, std::move(tx)));
  clock.advance(60s);
  auto done = run(context, consumer.join());
  EXPECT_TRUE(done);
  std::vector<int> expected(50);
  for (int i = 0; i < 50; ++i) expected[i] = i;
  EXPECT_EQ(got, expected);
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
      out = co_await c.sleep_until_or_cancelled(c.now() + 1h);
    };
    // Yields once first, so that the sleep has started when it loses.
    auto soon = []() -> awaitable<int> {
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
    manual_clock.advance(2ms);
    EXPECT_TRUE(run(context, task.join())) << manual;
    ASSERT_TRUE(slept) << manual;
    EXPECT_FALSE(*slept) << manual;

    // The real clock's timeout: the operation's value, or TimedOut once the limit passed.
    if (!manual) {
      auto [tx, rx] = channel<int>(4);
      EXPECT_TRUE(tx.try_send(5));
      auto got = run(context, timeout(clock, 1h, rx.recv()));
      ASSERT_TRUE(got);
      ASSERT_TRUE(*got);
      EXPECT_EQ(**got, 5);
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
    context.poll();
    task.cancel();
    auto outcome = run(context, task.join());
    ASSERT_FALSE(outcome) << manual;
    EXPECT_EQ(outcome.error().code, TaskErrc::cancelled) << manual;
    EXPECT_TRUE(work_cancelled) << manual;
  }
}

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
  auto task = spawn(context, join(sleeper(clock, 1h, "accept", cancelled), failing(clock)));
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
