/*
 * Checks the manual and real clocks, plus the two helpers that turn seconds into a duration and
 * find the next tick. The manual-clock tests with several tasks attach the clock to an io_context,
 * spawn coroutines that sleep on it, then move time by hand and compare what the coroutines
 * recorded. No real time has to pass there, so an hour costs nothing and the order of wake-ups is
 * exact. The real-clock tests can only check bounds, since the system decides when a thread runs.
 */
#include "velmora/async/clock.hpp"

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>

#include <chrono>
#include <limits>
#include <string>
#include <vector>

#include "run.hpp"
#include "velmora/async/task.hpp"

namespace velmora::async {
namespace {

using namespace std::chrono_literals;
using boost::asio::awaitable;
using testing::run;

// The name is taken by value so it lives in the coroutine frame across the sleep; the clock and
// the log are references and must outlive the task.
awaitable<void> sleep_then_log(Clock& clock, Duration d, std::string name, std::vector<std::string>& log) {
  co_await clock.sleep_for(d);
  log.push_back(name);
}

TEST(ManualClockTest, SleepsFireInDeadlineOrderThenRegistrationOrder) {
  boost::asio::io_context context;
  ManualClock clock;
  clock.attach(context);
  std::vector<std::string> log;
  TaskSet<void> tasks(context);
  tasks.spawn(sleep_then_log(clock, 30s, "c30", log));
  tasks.spawn(sleep_then_log(clock, 10s, "a10", log));
  tasks.spawn(sleep_then_log(clock, 20s, "b20-first", log));
  tasks.spawn(sleep_then_log(clock, 20s, "b20-second", log));
  // Brings all four tasks to their sleep before time moves, so the count and the nearest deadline
  // below are settled.
  clock.run_until_idle();
  EXPECT_EQ(clock.sleepers(), 4u);
  EXPECT_EQ(clock.next_deadline(), clock.now() + 10s);

  struct Step {
    Duration advance;
    std::vector<std::string> expected;
  };
  // The log accumulates, so each step lists everything so far. The steps end at 9 s, 10 s, 25 s
  // and 3625 s: the third passes only the two 20 s deadlines, which fire in spawn order.
  for (const Step& step : {Step{9s, {}}, Step{1s, {"a10"}}, Step{15s, {"a10", "b20-first", "b20-second"}},
                           Step{1h, {"a10", "b20-first", "b20-second", "c30"}}}) {
    clock.advance(step.advance);
    EXPECT_EQ(log, step.expected);
  }
  EXPECT_EQ(clock.sleepers(), 0u);
}

TEST(ManualClockTest, OneAdvanceRunsARepeatingScheduleToItsEnd) {
  boost::asio::io_context context;
  ManualClock clock;
  clock.attach(context);
  const MonoTime start = clock.now();
  std::vector<Duration> ticks;
  // The lambda captures nothing: its closure dies with this statement while the coroutine runs on,
  // so all state comes in as parameters.
  auto ticker = spawn(context, [](Clock& c, MonoTime t0, std::vector<Duration>& out) -> awaitable<void> {
    for (;;) {
      co_await c.sleep_for(30s);
      out.push_back(c.now() - t0);
    }
  }(clock, start, ticks));
  // Time has to stop at each deadline on the way. The loop sets its next sleep from now(), so a
  // straight jump to the end would record 3600 s as the first tick. The 120th tick falls exactly
  // on the hour and still counts.
  clock.advance(1h);
  ASSERT_EQ(ticks.size(), 120u) << "a 30 s rule runs 120 times in an hour";
  for (std::size_t i = 0; i < ticks.size(); ++i) EXPECT_EQ(ticks[i], 30s * static_cast<int>(i + 1));
  EXPECT_EQ(clock.now() - start, 1h);
  ticker.reset();
  clock.run_until_idle();
  EXPECT_EQ(clock.sleepers(), 0u) << "cancelling the task removed its sleep";
}

TEST(ManualClockTest, WallTimeMovesWithAdvanceAndCanJump) {
  ManualClock clock;
  const WallTime wall = clock.wall_now();
  clock.advance(90s);
  EXPECT_EQ(clock.wall_now() - wall, 90s);
  const MonoTime mono = clock.now();
  // Counted from the reading before the advance, so the calendar goes back 24 h and 90 s from
  // where it stands.
  clock.set_wall(wall - 24h);
  EXPECT_EQ(clock.now(), mono) << "a calendar jump leaves monotonic time alone";
  EXPECT_EQ(clock.wall_now(), wall - 24h);
}

TEST(ManualClockTest, APassedDeadlineYieldsOnceInsteadOfWaiting) {
  boost::asio::io_context context;
  ManualClock clock;
  bool done = false;
  run(context, [](Clock& c, bool& flag) -> awaitable<void> {
    // Nothing moves this clock, so a sleep that waited for its deadline would never end. The two
    // calls cover a deadline equal to now and one already behind it.
    co_await c.sleep_for(0s);
    co_await c.sleep_until(c.now() - 1s);
    flag = true;
  }(clock, done));
  EXPECT_TRUE(done);
  EXPECT_EQ(clock.sleepers(), 0u);
}

TEST(RealClockTest, SleepWaitsAtLeastItsDuration) {
  boost::asio::io_context context;
  Clock& clock = real_clock();
  const MonoTime start = clock.now();
  run(context, clock.sleep_for(5ms));
  EXPECT_GE(clock.now() - start, 5ms);
}

// The coarse read is the same clock, a little behind: never ahead of now(), and behind it by far less than a
// second (a tick of a few milliseconds, more while the kernel skipped ticks on idle CPUs). Another epoch or unit
// would be off by hours or a factor.
TEST(RealClockTest, CoarseTimeIsTheMonotonicClockALittleBehind) {
  Clock& clock = real_clock();
  // A pause between the reads cannot fail either check: it only makes the later reading larger.
  for (int i = 0; i < 1000; ++i) {
    const MonoTime before = clock.now();
    const MonoTime coarse = clock.coarse_now();
    const MonoTime after = clock.now();
    ASSERT_LE(coarse, after);
    ASSERT_GE(coarse, before - 250ms);
  }
  ManualClock manual;
  EXPECT_EQ(manual.coarse_now(), manual.now());
}

// Likewise the coarse calendar time against the calendar clock.
TEST(RealClockTest, CoarseWallTimeIsTheCalendarClockALittleBehind) {
  Clock& clock = real_clock();
  for (int i = 0; i < 1000; ++i) {
    const WallTime before = clock.wall_now();
    const WallTime coarse = clock.coarse_wall_now();
    const WallTime after = clock.wall_now();
    ASSERT_LE(coarse, after);
    ASSERT_GE(coarse, before - 250ms);
  }
  ManualClock manual;
  // Moves the calendar off its initial offset, so the coarse reading must follow set_wall too.
  manual.set_wall(manual.wall_now() + std::chrono::hours(5));
  EXPECT_EQ(manual.coarse_wall_now(), manual.wall_now());
}

TEST(DurationFromSeconds, FractionsAndTheEdgesOfTheRange) {
  using namespace std::chrono;
  EXPECT_EQ(duration_from_seconds(1.5), duration_cast<Duration>(milliseconds(1500)));
  EXPECT_EQ(duration_from_seconds(0.01), duration_cast<Duration>(milliseconds(10)));
  EXPECT_EQ(duration_from_seconds(0), Duration::zero());
  EXPECT_EQ(duration_from_seconds(-3), Duration::zero());
  // NaN compares false with every number, so a plain range check can let it through.
  EXPECT_EQ(duration_from_seconds(std::numeric_limits<double>::quiet_NaN()), Duration::zero());
  // Too large values saturate; converting an out-of-range double to an integer is undefined.
  EXPECT_EQ(duration_from_seconds(1e300), Duration::max());
  EXPECT_EQ(duration_from_seconds(std::numeric_limits<double>::infinity()), Duration::max());
}


TEST(NextTick, TheFirstWholeMultipleOfThePeriodAfterThePoint) {
  struct Case {
    Duration after;
    Duration period;
    Duration expected;
  };
  // The result is strictly later, so 1 s gives 2 s, and multiples count from the clock's zero, so
  // 7 s with period 5 s gives 10 s. Negative points need rounding down: -1500 ms lies in the
  // period starting at -2 s, so the next tick is -1 s, where truncation would give 0.
  for (const Case& c : {Case{0s, 1s, 1s}, Case{1ms, 1s, 1s}, Case{999ms, 1s, 1s}, Case{1s, 1s, 2s},
                        Case{86400s + 250ms, 1s, 86401s}, Case{7s, 5s, 10s}, Case{10s, 5s, 15s},
                        Case{-1ms, 1s, 0s}, Case{-1s, 1s, 0s}, Case{-1500ms, 1s, -1s}, Case{3ms, 2ms, 4ms}}) {
    EXPECT_EQ(next_tick(MonoTime(c.after), c.period), MonoTime(c.expected))
        << "after " << c.after.count() << " ns, period " << c.period.count() << " ns";
  }
}

// Loops that started at different moments, each running every second, wake at the same instants from their second
// round on: one wake-up a second for all of them.
TEST(NextTick, LoopsStartedApartWakeTogether) {
  boost::asio::io_context context;
  ManualClock clock;
  clock.attach(context);
  // Sized up front because the loops keep references to the elements.
  std::vector<std::vector<MonoTime>> woken(3);
  TaskSet<void> tasks(context);
  auto loop = [](Clock& c, std::vector<MonoTime>& out) -> awaitable<void> {
    for (int i = 0; i < 3; ++i) {
      co_await c.sleep_until_next_tick(1s);
      out.push_back(c.now());
    }
  };
  for (auto& out : woken) {
    tasks.spawn(loop(clock, out));
    clock.run_until_idle();
    clock.advance(300ms);
  }
  // Takes back the three 300 ms advances to get the moment the first loop started. One expected
  // list fits all loops only if no whole second passes within those 900 ms.
  const MonoTime start = clock.now() - 900ms;
  clock.advance(5s);
  const std::vector<MonoTime> expected{next_tick(start, 1s), next_tick(start, 1s) + 1s, next_tick(start, 1s) + 2s};
  for (const auto& out : woken) EXPECT_EQ(out, expected);
}

}  // namespace
}  // namespace velmora::async
