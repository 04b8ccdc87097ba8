// Mutex, semaphore and read-write lock.
#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>

#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "run.hpp"
#include "velmora/async/rwlock.hpp"
#include "velmora/async/semaphore.hpp"
#include "velmora/async/task.hpp"

namespace velmora::async {
namespace {

using boost::asio::awaitable;
using testing::drain;
using testing::run;

// With zero permits the first try_acquire already comes back empty, so the loop body never runs;
// with three, the fourth call ends the loop.
TEST(SemaphoreTest, TryAcquireCountsPermits) {
  struct Case {
    std::size_t permits;
    std::size_t granted;
  };
  for (const Case& c : {Case{0, 0}, Case{1, 1}, Case{3, 3}}) {
    Semaphore semaphore(c.permits);
    std::vector<Semaphore::Permit> held;
    while (auto permit = semaphore.try_acquire()) held.push_back(std::move(*permit));
    EXPECT_EQ(held.size(), c.granted);
    EXPECT_EQ(semaphore.available(), 0u);
    held.clear();
    EXPECT_EQ(semaphore.available(), c.permits) << "destroyed permits come back";
  }
}

TEST(MutexTest, WaitersGetTheLockInArrivalOrderAndTryLockFailsWhileHeld) {
  boost::asio::io_context context;
  Mutex mutex;
  std::vector<int> order;
  // Holding the lock from outside any coroutine forces every task below to queue instead of
  // getting it at once.
  auto held = mutex.try_lock();
  ASSERT_TRUE(held);
  EXPECT_FALSE(mutex.try_lock());
  TaskSet<void> tasks(context);
  for (int i = 0; i < 3; ++i) {
    // The lambda captures nothing because the closure is a temporary that is gone before the
    // coroutine resumes. Parameters live in the coroutine frame instead; the id goes by value
    // since the loop variable changes.
    tasks.spawn([](Mutex& m, std::vector<int>& out, int id) -> awaitable<void> {
      auto guard = co_await m.lock();
      out.push_back(id);
    }(mutex, order, i));
  }
  // Brings each task to its lock() call, so the queue is 0, 1, 2 before the lock is released.
  drain(context);
  EXPECT_TRUE(order.empty());
  // One unlock serves all three waiters: each guard is destroyed when its coroutine ends, which
  // passes the lock on.
  held->unlock();
  drain(context);
  EXPECT_EQ(order, (std::vector<int>{0, 1, 2}));
  EXPECT_FALSE(mutex.is_locked());
}

TEST(MutexTest, CancelledWaiterDoesNotKeepTheLock) {
  boost::asio::io_context context;
  Mutex mutex;
  auto held = mutex.try_lock();
  bool second_got_it = false;
  // Both handles are kept in variables because destroying a handle cancels its task.
  auto first = spawn(context, [](Mutex& m) -> awaitable<void> { auto g = co_await m.lock(); }(mutex));
  auto second = spawn(context, [](Mutex& m, bool& got) -> awaitable<void> {
    auto g = co_await m.lock();
    got = true;
  }(mutex, second_got_it));
  drain(context);
  // The first waiter is cancelled in the same moment the lock is handed to it.
  first.reset();
  // The context is not run between the reset and this unlock, so the first waiter's coroutine has
  // had no chance to react to its cancellation when the lock is released.
  held->unlock();
  drain(context);
  EXPECT_TRUE(second_got_it) << "the lock went on to the next waiter";
  EXPECT_FALSE(mutex.is_locked());
}

TEST(MutexTest, GuardsMutualExclusionAcrossThreads) {
  constexpr int kThreads = 4;
  constexpr int kRounds = 2000;
  Mutex mutex;
  // Plain ints on purpose: only the mutex keeps the threads' accesses apart and makes one holder's
  // writes visible to the next.
  int inside = 0;
  int counter = 0;
  // Each thread's io_context outlives every thread: an unlock on one thread may still be posting to another's.
  std::vector<std::unique_ptr<boost::asio::io_context>> contexts;
  for (int t = 0; t < kThreads; ++t) contexts.push_back(std::make_unique<boost::asio::io_context>());
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    // The index is captured by value because the loop changes it while earlier threads are still
    // starting.
    threads.emplace_back([&, t] {
      boost::asio::io_context& own = *contexts[t];
      run(own, [](Mutex& m, int& in, int& count) -> awaitable<void> {
        for (int i = 0; i < kRounds; ++i) {
          // The guard lives for one round, so the lock is released and contended for again 2000
          // times per thread.
          auto guard = co_await m.lock();
          // A second holder inside at the same time would raise the count to 2.
          if (++in != 1) throw std::runtime_error("two holders");
          ++count;
          --in;
        }
      }(mutex, inside, counter));
    });
  }
  for (auto& thread : threads) thread.join();
  // 4 threads times 2000 rounds gives 8000; a lost increment would leave less.
  EXPECT_EQ(counter, kThreads * kRounds);
}

TEST(RwLockTest, ReadersShareWritersExcludeAndAWaitingWriterHoldsBackLaterReaders) {
  boost::asio::io_context context;
  RwLock lock;
  auto r1 = lock.try_read();
  auto r2 = lock.try_read();
  ASSERT_TRUE(r1 && r2) << "readers share";
  EXPECT_FALSE(lock.try_write());

  std::vector<std::string> events;
  TaskSet<void> tasks(context);
  tasks.spawn([](RwLock& l, std::vector<std::string>& out) -> awaitable<void> {
    auto w = co_await l.write();
    out.push_back("writer");
  }(lock, events));
  // The writer must be queued before the next try_read, which would otherwise succeed alongside
  // the two readers.
  drain(context);
  EXPECT_FALSE(lock.try_read()) << "a queued writer holds back new readers";
  tasks.spawn([](RwLock& l, std::vector<std::string>& out) -> awaitable<void> {
    auto r = co_await l.read();
    out.push_back("late reader");
  }(lock, events));
  drain(context);
  EXPECT_TRUE(events.empty());
  r1->unlock();
  drain(context);
  EXPECT_TRUE(events.empty()) << "one reader still holds";
  r2->unlock();
  drain(context);
  // The writer's guard ends with its coroutine, and that release lets the late reader in.
  EXPECT_EQ(events, (std::vector<std::string>{"writer", "late reader"}));
}

TEST(RwLockTest, ReadersQueuedBehindACancelledWriterGoAhead) {
  boost::asio::io_context context;
  RwLock lock;
  auto reader = lock.try_read();
  auto writer = spawn(context, [](RwLock& l) -> awaitable<void> { auto w = co_await l.write(); }(lock));
  drain(context);
  bool read = false;
  auto late = spawn(context, [](RwLock& l, bool& done) -> awaitable<void> {
    auto r = co_await l.read();
    done = true;
  }(lock, read));
  drain(context);
  EXPECT_FALSE(read);
  // The first reader never unlocks, so only the writer's leaving the queue can let the late reader
  // through.
  writer.reset();
  drain(context);
  EXPECT_TRUE(read) << "with the writer gone, the reader shares with the current one";
}

}  // namespace
}  // namespace velmora::async
