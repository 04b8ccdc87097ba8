// The coroutine runner: values and exceptions come back, a coroutine that cannot finish or takes too long fails
// the test instead of hanging it or reading a value that was never made.
#include "velmora/testing/run_coro.hpp"

#include <gtest/gtest.h>

#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>
#include <stdexcept>
#include <string>
#include <vector>

#include "velmora/async/clock.hpp"
#include "velmora/async/task.hpp"

namespace velmora::testing {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

asio::awaitable<void> yield() { co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable); }

asio::awaitable<int> answer() {
  co_await yield();
  co_return 42;
}

asio::awaitable<std::string> failing() {
  co_await yield();
  throw std::runtime_error("broken on purpose");
}

TEST(RunCoro, ValuesAndVoidComeBackOnEitherContext) {
  asio::io_context io;
  EXPECT_EQ(run_coro(io, answer()), 42);
  EXPECT_EQ(run_coro(answer()), 42);
  bool ran = false;
  run_coro(io, [&]() -> asio::awaitable<void> {
    co_await yield();
    ran = true;
  }());
  EXPECT_TRUE(ran);
  // The same context runs again after an earlier run ran out of work.
  EXPECT_EQ(run_coro(io, answer()), 42);
}

TEST(RunCoro, ExceptionsAreRethrown) {
  asio::io_context io;
  EXPECT_THROW(
      {
        try {
          run_coro(io, failing());
        } catch (const std::runtime_error& e) {
          EXPECT_STREQ(e.what(), "broken on purpose");
          throw;
        }
      },
      std::runtime_error);
  EXPECT_THROW(run_coro([]() -> asio::awaitable<void> {
                 co_await yield();
                 throw std::logic_error("void too");
               }()),
               std::logic_error);
}

TEST(RunCoro, OtherWorkRunsUntilIdleOrStaysQueued) {
  for (const AfterDone after : {AfterDone::RunUntilIdle, AfterDone::Stop}) {
    asio::io_context io;
    int other_steps = 0;
    auto other = [&]() -> asio::awaitable<void> {
      for (int i = 0; i < 5; ++i) {
        co_await yield();
        ++other_steps;
      }
    };
    asio::co_spawn(io, other(), [](std::exception_ptr) {});
    EXPECT_EQ(run_coro(io, answer(), {.after_done = after}), 42);
    if (after == AfterDone::RunUntilIdle) {
      EXPECT_EQ(other_steps, 5);
    } else {
      EXPECT_LT(other_steps, 5);
      io.restart();
      io.run();
      EXPECT_EQ(other_steps, 5);
    }
  }
}

// The context stopped while the coroutine waited: it can never finish there, so the runner fails at once rather
// than waiting for its limit, and cancels it.
TEST(RunCoro, AContextStoppedUnderTheCoroutineFailsAtOnce) {
  asio::io_context io;
  async::ManualClock clock;
  bool cancelled = false;
  auto sleeper = [&]() -> asio::awaitable<void> {
    asio::post(io, [&] { io.stop(); });
    try {
      co_await clock.sleep_for(1h);
    } catch (const boost::system::system_error&) {
      cancelled = true;
      throw;
    }
  };
  const auto start = std::chrono::steady_clock::now();
  EXPECT_THROW(run_coro(io, sleeper()), RunCoroStalled);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 10s) << "no waiting for the limit";
  EXPECT_TRUE(cancelled);
}

// A sleep on a manual clock nobody advances keeps the context busy forever: the limit ends it, and the sleep is
// cancelled rather than left waiting on the test's locals.
TEST(RunCoro, ACoroutineStillRunningAtTheLimitIsCancelled) {
  asio::io_context io;
  async::ManualClock clock;
  bool cancelled = false;
  auto sleeper = [&]() -> asio::awaitable<int> {
    try {
      co_await clock.sleep_for(1h);
    } catch (const boost::system::system_error&) {
      cancelled = true;
      throw;
    }
    co_return 1;
  };
  EXPECT_THROW(run_coro(io, sleeper(), {.limit = 50ms}), RunCoroTimedOut);
  EXPECT_TRUE(cancelled);
  EXPECT_EQ(clock.sleepers(), 0u);

  // Finished, but other work never ends: that fails too, after the coroutine's own value was made.
  // The clock is the coroutine's parameter: a lambda's capture would die with the lambda, before the task runs.
  auto background =
      async::spawn(io, [](async::ManualClock& c) -> asio::awaitable<void> { co_await c.sleep_for(1h); }(clock));
  EXPECT_THROW(run_coro(io, answer(), {.limit = 50ms}), RunCoroTimedOut);
  EXPECT_EQ(run_coro(io, answer(), {.limit = 50ms, .after_done = AfterDone::Stop}), 42);
  background.reset();
  io.restart();
  io.run();
}

// With when_idle the manual clock moves only once nothing else can run: a chain of sleeps, and a second coroutine
// that must finish its work before the clock may pass it, go through in no real time and in a fixed order.
TEST(RunCoro, WhenIdleDrivesAManualClockThroughItsSchedule) {
  for (const bool attached : {false, true}) {
    asio::io_context io;
    async::ManualClock clock;
    if (attached) clock.attach(io);
    std::vector<std::string> order;
    auto worker = [&]() -> asio::awaitable<void> {
      for (int i = 0; i < 3; ++i) co_await yield();
      order.push_back("worker done");
    };
    const auto start_real = std::chrono::steady_clock::now();
    const auto start = clock.now();
    const int slept = run_coro(
        io,
        [&]() -> asio::awaitable<int> {
          asio::co_spawn(io, worker(), asio::detached);
          co_await clock.sleep_for(1h);
          order.push_back("1h");
          co_await clock.sleep_for(30s);
          order.push_back("1h30s");
          co_return static_cast<int>(std::chrono::duration_cast<std::chrono::seconds>(clock.now() - start).count());
        }(),
        {.when_idle = advance_when_idle(clock)});
    EXPECT_EQ(slept, 3630);
    EXPECT_EQ(order, (std::vector<std::string>{"worker done", "1h", "1h30s"}));
    EXPECT_LT(std::chrono::steady_clock::now() - start_real, 10s);
    if (attached) clock.detach(io);
  }
  // Nothing on the clock and nothing else to run: the runner still sees that the coroutine cannot finish.
  asio::io_context io;
  async::ManualClock clock;
  auto never = [&]() -> asio::awaitable<void> {
    asio::post(io, [&] { io.stop(); });
    co_await clock.sleep_for(1h);
  };
  EXPECT_THROW(run_coro(io, never(), {.when_idle = [] { return false; }}), RunCoroStalled);
}

}  // namespace
}  // namespace velmora::testing
