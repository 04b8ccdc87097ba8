// What happens to coroutines still waiting when their io_context or the primitive they wait on goes away.
#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>

#include <chrono>
#include <memory>
#include <optional>

#include "run.hpp"
#include "velmora/async/async.hpp"

namespace velmora::async {
namespace {

using namespace std::chrono_literals;
using boost::asio::awaitable;
using testing::drain;

// Holds `token` in its frame for as long as the coroutine exists.
template <class Wait>
awaitable<void> hold_while(std::shared_ptr<int> token, Wait wait) {
  co_await wait();
  (void)token;
}

TEST(TeardownTest, DestroyingTheIoContextDestroysCoroutinesStillWaiting) {
  auto token = std::make_shared<int>(0);
  // The primitives outlive the io_context, as a sender held elsewhere would.
  auto [tx, rx] = channel<int>(1);
  auto [btx, brx] = broadcast<int>(4);
  Notifier notifier;
  Mutex mutex;
  auto held = mutex.try_lock();
  RwLock rwlock;
  auto write_held = rwlock.try_write();
  ManualClock clock;
  {
    boost::asio::io_context context;
    auto ex = context.get_executor();
    spawn_detached(ex, hold_while(token, [&]() -> awaitable<void> { (void)co_await rx.recv(); }), "recv");
    spawn_detached(ex, hold_while(token, [&]() -> awaitable<void> { (void)co_await brx.recv(); }), "broadcast");
    spawn_detached(ex, hold_while(token, [&]() -> awaitable<void> { co_await notifier.wait(); }), "notifier");
    spawn_detached(ex, hold_while(token, [&]() -> awaitable<void> { auto g = co_await mutex.lock(); }), "mutex");
    spawn_detached(ex, hold_while(token, [&]() -> awaitable<void> { auto g = co_await rwlock.read(); }), "rwlock");
    spawn_detached(ex, hold_while(token, [&]() -> awaitable<void> { co_await clock.sleep_for(1h); }), "sleep");
    spawn_detached(ex, hold_while(token, [&]() -> awaitable<void> {
      (void)co_await select(rx.recv(), clock.sleep_for(1h));
    }), "select");
    drain(context);
    EXPECT_EQ(token.use_count(), 8) << "seven coroutines wait";
    EXPECT_EQ(clock.sleepers(), 2u);
  }
  EXPECT_EQ(token.use_count(), 1) << "their frames went with the io_context";
  EXPECT_EQ(clock.sleepers(), 0u);
  EXPECT_TRUE(tx.try_send(1)) << "nobody waits on the channel any more";
}

// A time limit on the real clock is a timer that holds its state: destroying the io_context under it destroys the
// waiting caller and the limited operation, and the timer's state with them.
TEST(TeardownTest, DestroyingTheIoContextEndsATimeLimitOnTheRealClock) {
  auto token = std::make_shared<int>(0);
  auto [tx, rx] = channel<int>(1);
  {
    boost::asio::io_context context;
    spawn_detached(context.get_executor(), hold_while(token, [&]() -> awaitable<void> {
      auto limited = timeout(real_clock(), 1h, hold_while(token, [&]() -> awaitable<void> { (void)co_await rx.recv(); }));
      (void)co_await std::move(limited);
    }), "timeout");
    drain(context);
    EXPECT_EQ(token.use_count(), 3) << "the caller and the operation wait";
  }
  EXPECT_EQ(token.use_count(), 1) << "both frames went with the io_context";
  EXPECT_TRUE(tx.try_send(1)) << "nobody waits on the channel any more";
}

// A thread keeps the registry of the io_context it waited on last; an io_context built where a destroyed one was
// (here: in the same storage, on the same thread) must still end its own waits.
TEST(TeardownTest, AnIoContextBuiltWhereAnotherWasEndsItsOwnWaits) {
  auto token = std::make_shared<int>(0);
  Notifier notifier;
  std::optional<boost::asio::io_context> context;
  const void* first_address = nullptr;
  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE(round);
    context.emplace();
    if (round == 0) first_address = &*context;
    ASSERT_EQ(first_address, static_cast<const void*>(&*context));
    spawn_detached(context->get_executor(),
                   hold_while(token, [&]() -> awaitable<void> { co_await notifier.wait(); }), "notifier");
    drain(*context);
    EXPECT_EQ(token.use_count(), 2);
    context.reset();
    EXPECT_EQ(token.use_count(), 1) << "the waiting frame went with its io_context";
  }
}

TEST(TeardownTest, APrimitiveDestroyedUnderWaitersEndsTheirWaits) {
  boost::asio::io_context context;
  int aborted = 0;
  auto count_abort = [&](auto wait) -> awaitable<void> {
    try {
      co_await wait();
    } catch (const boost::system::system_error& e) {
      if (e.code() == boost::asio::error::operation_aborted) ++aborted;
    }
  };
  auto notifier = std::make_unique<Notifier>();
  auto semaphore = std::make_unique<Semaphore>(0);
  auto clock = std::make_unique<ManualClock>();
  TaskSet<void> tasks(context);
  tasks.spawn(count_abort([&]() -> awaitable<void> { co_await notifier->wait(); }));
  tasks.spawn(count_abort([&]() -> awaitable<void> { auto p = co_await semaphore->acquire(); }));
  tasks.spawn(count_abort([&]() -> awaitable<void> { co_await clock->sleep_for(1s); }));
  drain(context);
  notifier.reset();
  semaphore.reset();
  clock.reset();
  drain(context);
  EXPECT_EQ(aborted, 3);
}

}  // namespace
}  // namespace velmora::async
