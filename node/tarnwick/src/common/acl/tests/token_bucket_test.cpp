// Token buckets on a manual clock: the initial fill, refills in whole tokens with the fraction carried between ticks,
// the cap, waiting takes, takes above the capacity, and the named table with its clean-up.

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>

#include "tarnwick/acl/token_bucket.hpp"
#include "velmora/async/clock.hpp"
#include "velmora/log/capture.hpp"
#include "velmora/testing/run_coro.hpp"

namespace {

using namespace tarnwick::acl;
using std::chrono::milliseconds;
using std::chrono::seconds;

struct Fixture {
  boost::asio::io_context io;
  velmora::async::ManualClock clock;
  Fixture() { clock.attach(io); }
  ~Fixture() { clock.detach(io); }
  TokenBucketPtr bucket(std::uint64_t capacity, std::uint64_t rate,
                        velmora::async::Duration interval = milliseconds(10)) {
    return TokenBucket::create({capacity, rate, interval}, io.get_executor(), clock);
  }
};

TEST(TokenBucket, StartsFullAndRefillsByTruncatedTicks) {
  Fixture f;
  auto b = f.bucket(100, 8196);
  EXPECT_TRUE(b->try_take(100));
  EXPECT_FALSE(b->try_take(1));
  EXPECT_TRUE(b->try_take(0));
  f.clock.advance(milliseconds(10));
  EXPECT_EQ(b->available(), 81u);  // 81.96: whole tokens only, the 0.96 waits for the next tick
  f.clock.advance(milliseconds(10));
  EXPECT_EQ(b->available(), 100u);  // capped
  f.clock.advance(seconds(60));
  EXPECT_EQ(b->available(), 100u);
  EXPECT_FALSE(b->try_take(101));
}

// A rate below one token per tick used to add nothing on any tick, and every rate lost the fraction of each tick
// (8196 per second gave 8100): the fraction is carried, so each bucket earns its rate exactly.
TEST(TokenBucket, FractionsOfATokenCarryFromTickToTick) {
  struct Case {
    std::uint64_t rate;
    velmora::async::Duration interval;
    velmora::async::Duration elapsed;
    std::uint64_t expected;
  };
  const Case cases[] = {
      {1, milliseconds(10), milliseconds(990), 0},   // 99 ticks of 0.01 token
      {1, milliseconds(10), seconds(1), 1},          // the 100th completes the token
      {1, milliseconds(10), seconds(10), 10},
      {1, seconds(3), seconds(9), 9},                // ticks far apart add several tokens at once
      {99, milliseconds(10), seconds(1), 99},
      {150, milliseconds(10), seconds(1), 150},      // 1.5 per tick: 1, 2, 1, 2, ...
      {150, milliseconds(10), milliseconds(30), 4},  // 4.5 so far
      {8196, milliseconds(10), seconds(1), 8196},
      {8196, milliseconds(10), milliseconds(20), 163},  // 163.92, not twice 81
  };
  for (const Case& c : cases) {
    Fixture f;
    auto b = f.bucket(100000, c.rate, c.interval);
    ASSERT_TRUE(b->try_take(100000));
    f.clock.advance(c.elapsed);
    EXPECT_EQ(b->available(), c.expected) << "rate " << c.rate << " after " << c.elapsed.count() << " ns";
  }

  // One token per second from an emptied one-token bucket: it comes back on the tick that completes the second,
  // not before, and again a second after each take.
  Fixture f;
  auto one = f.bucket(1, 1);
  ASSERT_TRUE(one->try_take(1));
  for (int round = 0; round < 3; ++round) {
    f.clock.advance(milliseconds(990));
    EXPECT_FALSE(one->try_take(1)) << "round " << round;
    f.clock.advance(milliseconds(10));
    EXPECT_TRUE(one->try_take(1)) << "round " << round;
  }

  auto empty = f.bucket(0, 1000);
  EXPECT_FALSE(empty->try_take(1));
  EXPECT_TRUE(empty->try_take(0));
}

TEST(TokenBucket, TakeWaitsForRefillsAndATakeAboveCapacityEmptiesAFullBucket) {
  Fixture f;
  auto b = f.bucket(8196, 8196);
  velmora::testing::run_coro(
      f.io,
      [](velmora::async::ManualClock& clock, TokenBucketPtr bucket) -> boost::asio::awaitable<void> {
        const auto start = clock.now();
        co_await bucket->take(8000);
        EXPECT_EQ(clock.now(), start);
        co_await bucket->take(1000);  // 196 left: 81.96 per tick, 10 ticks
        EXPECT_EQ(clock.now() - start, milliseconds(100));
        co_await bucket->take(20000);  // more than the bucket ever holds: waits until it is full, takes all
        EXPECT_EQ(bucket->available(), 0u);
        EXPECT_GE(clock.now() - start, seconds(1));
      }(f.clock, b),
      {.after_done = velmora::testing::AfterDone::Stop, .when_idle = velmora::testing::advance_when_idle(f.clock)});
}

TEST(TokenBucketManager, SharesBucketsByNameAndPrunesUnusedOnes) {
  Fixture f;
  velmora::log::ScopedLogCapture logs;
  TokenBucketManager manager(f.clock);
  auto first = manager.token_bucket_for_name(f.io.get_executor(), "instance:recv", {8196, 8196, milliseconds(10)});
  auto second = manager.token_bucket_for_name(f.io.get_executor(), "instance:recv", {1, 1, milliseconds(10)});
  EXPECT_EQ(first, second);
  EXPECT_EQ(second->config().capacity, 8196u);
  auto other = manager.token_bucket_for_name(f.io.get_executor(), "net:recv", {9000, 9000, milliseconds(10)});
  EXPECT_NE(other, first);
  EXPECT_EQ(manager.size(), 2u);
  other.reset();
  f.clock.advance(seconds(5));  // the first pass ran at the first bucket; this one finds "net:recv" unused
  f.clock.advance(seconds(5));
  EXPECT_EQ(manager.size(), 1u);
  EXPECT_TRUE(logs.contains(velmora::log::Level::Info, "Retained buckets: 1 (1 dropped)"));
  first.reset();
  second.reset();
  EXPECT_EQ(manager.prune_idle_buckets(), 0u);
  auto fresh = manager.token_bucket_for_name(f.io.get_executor(), "instance:recv", {50, 50, milliseconds(10)});
  EXPECT_EQ(fresh->config().capacity, 50u);
  EXPECT_EQ(fresh->available(), 50u);
}

}  // namespace
