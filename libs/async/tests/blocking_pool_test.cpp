#include "velmora/async/blocking_pool.hpp"
#include "velmora/async/abandonable_call.hpp"

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/thread_pool.hpp>
#include <netdb.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <future>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "run.hpp"
#include "velmora/async/clock.hpp"
#include "velmora/async/select.hpp"
#include "velmora/async/task.hpp"

namespace velmora::async {
namespace {

using boost::asio::awaitable;
using testing::run;

TEST(BlockingPoolTest, ReturnsTheResultFromAnotherThreadAndRethrows) {
  boost::asio::io_context context;
  BlockingPool pool(2);
  const auto caller = std::this_thread::get_id();
  auto ran_on = run(context, pool.run([] { return std::this_thread::get_id(); }));
  EXPECT_NE(ran_on, caller);
  EXPECT_THROW(run(context, pool.run([]() -> int { throw std::runtime_error("disk full"); })), std::runtime_error);
  int touched = 0;
  run(context, pool.run([&] { touched = 1; }));
  EXPECT_EQ(touched, 1);
}

TEST(BlockingPoolTest, ABlockedCallDoesNotStallTheIoContext) {
  boost::asio::io_context context;
  BlockingPool pool(1);
  std::promise<void> release;
  auto released = release.get_future();
  auto blocked = spawn(context, pool.run([&] {
    released.wait();
    return 5;
  }));
  // Meanwhile another coroutine on the same io_context runs to its end and lets the blocking call go.
  run(context, [](std::promise<void>& p) -> awaitable<void> {
    p.set_value();
    co_return;
  }(release));
  auto outcome = run(context, blocked.join());
  ASSERT_TRUE(outcome);
  EXPECT_EQ(*outcome, 5);
}

TEST(BlockingPoolTest, AnAbandonedCallFreesItsCallerAndIsNotRunWhileStillQueued) {
  boost::asio::io_context context;
  BlockingPool pool(1);
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  std::atomic<int> started{0};
  auto blocked = [&started, released] {
    ++started;
    released.wait();
    return 1;
  };
  // The first call holds the pool's only thread; the second waits in its queue. Both callers give up after 50 ms.
  auto give_up = [](BlockingPool& p, decltype(blocked) call) -> awaitable<bool> {
    auto r = co_await timeout(real_clock(), std::chrono::milliseconds(50), run_abandonable(p, call));
    co_return !r.has_value();
  };
  auto start = std::chrono::steady_clock::now();
  auto first = spawn(context, give_up(pool, blocked));
  auto second = spawn(context, give_up(pool, blocked));
  auto first_gave_up = run(context, first.join());
  auto second_gave_up = run(context, second.join());
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(2));
  ASSERT_TRUE(first_gave_up && second_gave_up);
  EXPECT_TRUE(*first_gave_up);
  EXPECT_TRUE(*second_gave_up);
  release.set_value();
  // A caller that waits gets the value; the queued call of the caller that gave up never ran.
  EXPECT_EQ(run(context, run_abandonable(pool, [] { return 7; })), std::optional<int>(7));
  EXPECT_EQ(started.load(), 1);
}

// A pool that may grow: while its two threads are held by calls that block, further calls each get a thread of
// their own, up to the pool's maximum; the next one then waits for a thread, and a pool that may not grow keeps
// its threads. Callers give up after 50 ms, as the lookups' callers do.
TEST(BlockingPoolTest, CallsThatHoldEveryThreadLetThePoolGrowUpToItsMaximum) {
  struct Case {
    std::size_t threads, max_threads;
    int blocked_calls;
    bool next_call_runs;
    std::size_t threads_after;
  };
  const Case cases[] = {{2, 4, 2, true, 3}, {2, 4, 4, false, 4}, {2, 0, 2, false, 2}, {1, 3, 2, true, 3}};
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.threads << " to " << c.max_threads << ", " << c.blocked_calls << " blocked");
    boost::asio::io_context context;
    BlockingPool pool(c.threads, c.max_threads);
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    std::atomic<int> started{0};
    auto give_up = [](BlockingPool& p, std::function<int()> call) -> awaitable<bool> {
      auto r = co_await timeout(real_clock(), std::chrono::milliseconds(50), run_abandonable(p, std::move(call)));
      co_return !r.has_value();
    };
    std::vector<TaskHandle<bool>> blocked;
    for (int i = 0; i < c.blocked_calls; ++i) {
      blocked.push_back(spawn(context, give_up(pool, [&started, released] {
        ++started;
        released.wait();
        return 1;
      })));
    }
    for (auto& b : blocked) {
      auto gave_up = run(context, b.join());
      ASSERT_TRUE(gave_up);
      EXPECT_TRUE(*gave_up);
    }
    std::atomic<bool> ran{false};
    auto next = run(context, give_up(pool, [&ran] {
      ran = true;
      return 2;
    }));
    EXPECT_EQ(next, !c.next_call_runs);
    EXPECT_EQ(ran.load(), c.next_call_runs);
    EXPECT_EQ(started.load(), c.blocked_calls);
    EXPECT_EQ(pool.thread_count(), c.threads_after);
    release.set_value();
    EXPECT_EQ(run(context, run_abandonable(pool, [] { return 7; })), std::optional<int>(7));
  }
}

TEST(BlockingPoolTest, ResolvesLocalhostThroughGetaddrinfo) {
  boost::asio::io_context context;
  BlockingPool pool;
  int status = run(context, pool.run([] {
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* result = nullptr;
    int rc = ::getaddrinfo("localhost", "80", &hints, &result);
    if (result != nullptr) ::freeaddrinfo(result);
    return rc;
  }));
  EXPECT_EQ(status, 0);
}

// An io_context stopped and destroyed while its coroutines' calls still run (a network instance's, at its stop) must
// not have those calls post into it once freed: its destruction waits for them, the one running and the one queued
// behind it, and destroys their coroutines without resuming them.
TEST(BlockingPoolTest, AnIoContextDestroyedWhileItsCallsRunWaitsForThemAndDropsTheirCoroutines) {
  BlockingPool pool(1);
  auto frames = std::make_shared<int>(0);
  std::atomic<int> calls_ended{0};
  std::atomic<int> resumed{0};
  std::promise<void> started;
  {
    boost::asio::io_context context;
    auto awaiting = [&](std::shared_ptr<int> frame, bool first) -> awaitable<void> {
      co_await pool.run([&, first] {
        if (first) started.set_value();
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        calls_ended.fetch_add(1);
      });
      resumed.fetch_add(1);
      (void)frame;
    };
    spawn_detached(context.get_executor(), awaiting(frames, true), "running call");
    spawn_detached(context.get_executor(), awaiting(frames, false), "queued call");
    context.poll();  // both coroutines start and wait on their calls
    started.get_future().wait();
    context.stop();
    EXPECT_EQ(frames.use_count(), 3);
  }
  EXPECT_EQ(calls_ended.load(), 2) << "the io_context's destruction returned before its calls had ended";
  EXPECT_EQ(resumed.load(), 0);
  EXPECT_EQ(frames.use_count(), 1) << "the waiting coroutines went with the io_context";
}

// With a relay executor, a caller's context holds nothing of the call: the context of a caller that gave up is
// destroyed while the call still blocks (an instance that stops while the name server leaves its lookup
// unanswered), and the call's late result is dropped on the relay.
TEST(BlockingPoolTest, ARelayedCallLetsItsCancelledCallersContextBeDestroyedWhileItStillRuns) {
  BlockingPool pool(1);
  boost::asio::thread_pool relay(1);
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  std::promise<void> entered;
  std::future<void> call_entered = entered.get_future();
  std::promise<void> destroyed;
  std::future<void> context_destroyed = destroyed.get_future();
  std::atomic<bool> call_ended{false};
  // A context that waited for the call would wait forever: let it go after 3 s so that the check below fails.
  std::thread releaser([&] {
    (void)context_destroyed.wait_for(std::chrono::seconds(3));
    release.set_value();
  });
  std::chrono::steady_clock::duration destruction{};
  {
    auto context = std::make_unique<boost::asio::io_context>();
    auto call = [&entered, released, &call_ended] {
      entered.set_value();
      released.wait();
      call_ended = true;
      return 1;
    };
    auto give_up = [](BlockingPool& p, boost::asio::any_io_executor r, decltype(call) c) -> awaitable<bool> {
      auto out = co_await timeout(real_clock(), std::chrono::milliseconds(50), run_abandonable(p, r, std::move(c)));
      co_return !out.has_value();
    };
    EXPECT_TRUE(run(*context, give_up(pool, relay.get_executor(), call)));
    call_entered.wait();
    const auto start = std::chrono::steady_clock::now();
    context.reset();
    destruction = std::chrono::steady_clock::now() - start;
    destroyed.set_value();
  }
  releaser.join();
  EXPECT_LT(destruction, std::chrono::seconds(1)) << "the caller's context waited for the call it had given up";
  relay.join();  // the handing over of the late result ends on the relay
  EXPECT_TRUE(call_ended.load());
}

std::size_t threads_of_this_process() {
  std::size_t n = 0;
  for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator("/proc/self/task")) ++n;
  return n;
}

// Waits up to `limit` for check() to hold; returns whether it did.
template <class Check>
bool holds_within(std::chrono::milliseconds limit, Check check) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!check()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

// Threads added for a burst of blocked calls end once they have been idle for the pool's idle limit, so the
// process's thread count comes back to what it was; the base threads stay, and the pool grows again later.
TEST(BlockingPoolTest, ThreadsAddedForBlockedCallsEndOnceIdleAndTheBaseThreadsStay) {
  const auto idle_limit = std::chrono::milliseconds(200);
  BlockingPool pool(2, 8, idle_limit);
  const std::size_t baseline = threads_of_this_process();
  for (int burst : {6, 3}) {
    SCOPED_TRACE(::testing::Message() << burst << " blocked calls");
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    std::atomic<int> started{0};
    std::thread driver([&] {
      boost::asio::io_context context;
      std::vector<TaskHandle<int>> calls;
      for (int i = 0; i < burst; ++i) {
        calls.push_back(spawn(context, pool.run([&started, released] {
          ++started;
          released.wait();
          return 1;
        })));
      }
      for (auto& c : calls) {
        auto outcome = run(context, c.join());
        ASSERT_TRUE(outcome);
        EXPECT_EQ(*outcome, 1);
      }
    });
    const bool all_started = holds_within(std::chrono::seconds(10), [&] { return started.load() == burst; });
    EXPECT_TRUE(all_started) << started.load() << " calls started";
    EXPECT_EQ(pool.thread_count(), static_cast<std::size_t>(burst));
    release.set_value();
    driver.join();
    EXPECT_TRUE(holds_within(std::chrono::seconds(10), [&] { return pool.thread_count() == 2; }))
        << pool.thread_count() << " pool threads";
    // At most the baseline: a thread of an earlier test that was still ending when it was taken may be gone too.
    EXPECT_TRUE(holds_within(std::chrono::seconds(10), [&] { return threads_of_this_process() <= baseline; }))
        << threads_of_this_process() << " threads, " << baseline << " before the calls";
  }
  // Well past the idle limit the base threads still run calls.
  std::this_thread::sleep_for(3 * idle_limit);
  EXPECT_EQ(pool.thread_count(), 2u);
  EXPECT_LE(threads_of_this_process(), baseline);
  boost::asio::io_context context;
  EXPECT_EQ(run(context, pool.run([] { return 7; })), 7);
}

}  // namespace
}  // namespace velmora::async
