// run_with_spin must behave like io_context::run() for everything a caller sees: what runs, when it returns, how a
// stop and an exception end it; the spin only changes how the thread waits.
#include <gtest/gtest.h>

#include <sys/resource.h>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <stdexcept>
#include <thread>
#include <vector>

#include "velmora/async/run_loop.hpp"

namespace velmora::async {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

// Both forms: the plain run (no spin) and a spin much longer than the gaps between handlers.
class RunWithSpin : public ::testing::TestWithParam<std::chrono::nanoseconds> {};

TEST_P(RunWithSpin, RunsEveryHandlerInOrderAndReturnsWhenOutOfWork) {
  asio::io_context io(1);
  std::vector<int> order;
  for (int i = 0; i < 5; ++i) {
    asio::post(io, [&, i] {
      order.push_back(i);
      if (i == 2) asio::post(io, [&] { order.push_back(10); });
    });
  }
  run_with_spin(io, GetParam());
  EXPECT_EQ(order, (std::vector<int>{0, 1, 2, 3, 4, 10}));
  EXPECT_TRUE(io.stopped());
}

TEST_P(RunWithSpin, WaitsForATimerBeyondTheSpinAndForWorkFromAnotherThread) {
  asio::io_context io(1);
  auto guard = asio::make_work_guard(io);
  asio::steady_timer timer(io, 30ms);
  std::atomic<bool> fired{false}, posted{false};
  timer.async_wait([&](const boost::system::error_code& ec) { fired = !ec; });
  // Taken before the other thread starts its 80 ms: taken after, a loaded machine could delay it past the start
  // of that sleep and the loop would seem to return early.
  const auto start = std::chrono::steady_clock::now();
  // Posted long after the timer, while the loop sleeps: the post must wake it.
  std::thread other([&] {
    std::this_thread::sleep_for(80ms);
    asio::post(io, [&] {
      posted = true;
      guard.reset();
    });
  });
  run_with_spin(io, GetParam());
  other.join();
  EXPECT_TRUE(fired.load());
  EXPECT_TRUE(posted.load());
  EXPECT_GE(std::chrono::steady_clock::now() - start, 80ms);
}

TEST_P(RunWithSpin, EndsAtStopAndLeavesTheRestQueued) {
  asio::io_context io(1);
  auto guard = asio::make_work_guard(io);
  int after = 0;
  asio::post(io, [&] { io.stop(); });
  asio::post(io, [&] { ++after; });
  run_with_spin(io, GetParam());
  EXPECT_EQ(after, 0);
  io.restart();
  io.poll();
  EXPECT_EQ(after, 1);
}

TEST_P(RunWithSpin, AHandlersExceptionLeavesTheLoopAndTheLoopCanBeEnteredAgain) {
  asio::io_context io(1);
  int later = 0;
  asio::post(io, [] { throw std::runtime_error("handler failed"); });
  asio::post(io, [&] { ++later; });
  EXPECT_THROW(run_with_spin(io, GetParam()), std::runtime_error);
  EXPECT_EQ(later, 0);
  run_with_spin(io, GetParam());
  EXPECT_EQ(later, 1);
}

INSTANTIATE_TEST_SUITE_P(Spins, RunWithSpin,
                         ::testing::Values(std::chrono::nanoseconds(0), std::chrono::nanoseconds(20ms)),
                         [](const auto& spin) { return spin.param.count() == 0 ? "NoSpin" : "Spin20ms"; });

TEST(RunWithSpinTest, SeveralThreadsShareOneContext) {
  asio::io_context io(4);
  std::atomic<int> done{0};
  constexpr int kHandlers = 2000;
  {
    auto guard = asio::make_work_guard(io);
    std::vector<std::thread> threads;
    for (int t = 0; t < 3; ++t) threads.emplace_back([&] { run_with_spin(io, 50us); });
    for (int i = 0; i < kHandlers; ++i) asio::post(io, [&] { done.fetch_add(1); });
    guard.reset();
    for (auto& t : threads) t.join();
  }
  EXPECT_EQ(done.load(), kHandlers);
}

// What the runner thread spent: its CPU time and how often it went to sleep (a wait in the reactor is a voluntary
// context switch; giving the CPU away with sched_yield is not).
struct ThreadCost {
  std::chrono::microseconds cpu{0};
  long sleeps = 0;
};

ThreadCost this_thread_cost() {
  rusage usage{};
  getrusage(RUSAGE_THREAD, &usage);
  const auto us = [](const timeval& t) { return std::chrono::seconds(t.tv_sec) + std::chrono::microseconds(t.tv_usec); };
  return {std::chrono::duration_cast<std::chrono::microseconds>(us(usage.ru_utime) + us(usage.ru_stime)),
          usage.ru_nvcsw};
}

// Runs `io` with `spin` on a thread of its own while this thread posts `posts` handlers `gap` apart; what the
// runner spent.
ThreadCost cost_of_posts(std::chrono::nanoseconds spin, int posts, std::chrono::microseconds gap) {
  asio::io_context io(1);
  auto guard = asio::make_work_guard(io);
  ThreadCost start, end;
  std::atomic<int> ran{0};
  std::thread runner([&] {
    start = this_thread_cost();
    run_with_spin(io, spin);
    end = this_thread_cost();
  });
  for (int i = 0; i < posts; ++i) {
    std::this_thread::sleep_for(gap);
    asio::post(io, [&] { ran.fetch_add(1); });
  }
  asio::post(io, [&] { guard.reset(); });
  runner.join();
  EXPECT_EQ(ran.load(), posts);
  return {end.cpu - start.cpu, end.sleeps - start.sleeps};
}

TEST(RunWithSpinTest, SparseWorkIsNotFollowedByPolling) {
  // Each handler comes long after the window of the one before: a thread that polled for the window after each
  // of them would spend about 20 x 3 ms here; the short probe after each costs an eighth of that.
  const ThreadCost cost = cost_of_posts(3ms, 20, 8ms);
  EXPECT_LT(cost.cpu, 20ms) << "the runner polled between sparse handlers";
}

TEST(RunWithSpinTest, WorkArrivingWithinTheWindowKeepsTheThreadPolling) {
  // Handlers 100 us apart, well inside a 5 ms window: once the streak is seen the thread stays awake and finds
  // each of them without going to sleep (a loaded machine may delay the poster past the window now and then).
  constexpr int kPosts = 2000;
  const ThreadCost cost = cost_of_posts(5ms, kPosts, 100us);
  EXPECT_LT(cost.sleeps, kPosts / 4) << "the runner slept between handlers that came within the window";
}

// Pairs of handlers: the first of each pair sends a "request" (`expect`: it says so), the second, its "answer",
// comes `gap` later: longer than the short probe, well inside the window. A long pause before each pair ends any
// streak, so only the call can keep the runner awake. How often the runner went to sleep.
long sleeps_of_request_pairs(bool expect) {
  constexpr auto kSpin = 20ms;
  constexpr auto kGap = 6ms;  // the probe is kSpin / 8 = 2.5 ms
  constexpr int kPairs = 10;
  asio::io_context io(1);
  auto guard = asio::make_work_guard(io);
  ThreadCost start, end;
  std::atomic<int> ran{0};
  std::thread runner([&] {
    start = this_thread_cost();
    run_with_spin(io, kSpin);
    end = this_thread_cost();
  });
  for (int i = 0; i < kPairs; ++i) {
    std::this_thread::sleep_for(3 * kSpin);
    asio::post(io, [&] {
      if (expect) expect_answer_soon();
      ran.fetch_add(1);
    });
    std::this_thread::sleep_for(kGap);
    asio::post(io, [&] { ran.fetch_add(1); });
  }
  asio::post(io, [&] { guard.reset(); });
  runner.join();
  EXPECT_EQ(ran.load(), 2 * kPairs);
  return end.sleeps - start.sleeps;
}

TEST(RunWithSpinTest, AnExpectedAnswerFindsTheRunnerAwake) {
  // Without the call each handler of a pair wakes a sleeping runner (20 sleeps); with it, only the first (10).
  // The margin is for a loaded machine that delays the poster past the window now and then.
  const long with_call = sleeps_of_request_pairs(true);
  const long without = sleeps_of_request_pairs(false);
  EXPECT_LE(with_call, 14) << "the runner slept before the answer it was told to expect";
  EXPECT_GE(without, 16) << "the runner polled after sparse work nobody expected an answer to";
}

// Work that runs back to back (handlers ready together, and what they post) shares one pass; work that the runner
// had to wait for (a timer) comes in a later one. Outside a counting runner there is no pass, and a runner that
// ends gives the thread back the pass around it.
TEST(RunWithSpinTest, PassesSeparateWorkThatWasWaitedForFromWorkThatRanBackToBack) {
  EXPECT_EQ(work_pass(), 0u);
  asio::io_context io(1);
  std::uint64_t first = 0, second = 0, posted = 0, timed = 0;
  asio::steady_timer timer(io);
  asio::post(io, [&] {
    first = work_pass();
    asio::post(io, [&] {
      posted = work_pass();
      // Armed by the pass's last handler, so the pass is over long before it fires (its few microseconds of
      // remaining work would have to be held up for the whole 20 ms).
      timer.expires_after(20ms);
      timer.async_wait([&](const boost::system::error_code&) { timed = work_pass(); });
    });
  });
  asio::post(io, [&] { second = work_pass(); });
  run_with_spin(io, 50us);
  EXPECT_NE(first, 0u);
  EXPECT_EQ(second, first);
  EXPECT_EQ(posted, first);
  EXPECT_GT(timed, first);
  EXPECT_EQ(work_pass(), 0u);

  CountedPasses outer;
  const std::uint64_t before = work_pass();
  EXPECT_NE(before, 0u);
  {
    CountedPasses inner;
    EXPECT_GT(work_pass(), before);
    inner.next();
    EXPECT_GT(work_pass(), before);
  }
  EXPECT_EQ(work_pass(), before);
  outer.next();
  EXPECT_GT(work_pass(), before);
}

// A plain run counts no passes: work there cannot tell a burst from lone items.
TEST(RunWithSpinTest, ARunWithoutSpinCountsNoPasses) {
  asio::io_context io(1);
  std::uint64_t seen = 1;
  asio::post(io, [&] { seen = work_pass(); });
  run_with_spin(io, std::chrono::nanoseconds::zero());
  EXPECT_EQ(seen, 0u);
}

}  // namespace
}  // namespace velmora::async
