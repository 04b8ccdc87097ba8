// The deadline sweeper on the manual clock: each deadline is handed on once, at its time, in deadline order; a
// deadline taken out in time is never handed on; a deadline earlier than the one the sweeper sleeps until wakes it.
#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include <boost/asio/io_context.hpp>

#include "tarnwick/rpc/deadline_sweeper.hpp"
#include "velmora/async/clock.hpp"
#include "velmora/async/task.hpp"

namespace tarnwick::rpc {
namespace {

using namespace std::chrono_literals;
using Expired = std::vector<std::pair<std::string, velmora::async::Duration>>;

TEST(DeadlineSweeper, HandsEachDeadlineOnOnceAtItsTimeAndWakesForAnEarlierOne) {
  boost::asio::io_context io;
  velmora::async::ManualClock clock;
  clock.attach(io);
  DeadlineSweeper<std::string> sweeper;
  const auto t0 = clock.now();
  Expired expired;
  auto task = velmora::async::spawn(
      io, sweeper.run(clock, [&](const std::string& name) { expired.emplace_back(name, clock.now() - t0); }),
      "sweeper");
  sweeper.mark_running();
  io.poll();
  EXPECT_TRUE(sweeper.running());

  (void)sweeper.add(t0 + 30ms, "a");
  (void)sweeper.add(t0 + 10ms, "b");
  auto c = sweeper.add(t0 + 20ms, "c");
  io.poll();
  sweeper.remove(c);  // ended in time
  clock.advance(15ms);
  EXPECT_EQ(expired, (Expired{{"b", 10ms}}));

  // The sweeper sleeps until a's 30 ms; d's 20 ms comes first.
  (void)sweeper.add(t0 + 20ms, "d");
  clock.advance(10ms);
  EXPECT_EQ(expired, (Expired{{"b", 10ms}, {"d", 20ms}}));

  // b and d stay entered (their calls have not ended yet) and are not handed on again.
  clock.advance(10ms);
  clock.advance(1s);
  EXPECT_EQ(expired, (Expired{{"b", 10ms}, {"d", 20ms}, {"a", 30ms}}));

  // With nothing left to wait for, a new deadline still wakes it.
  (void)sweeper.add(clock.now() + 5ms, "e");
  clock.advance(5ms);
  ASSERT_EQ(expired.size(), 4u);
  EXPECT_EQ(expired.back(), (std::pair<std::string, velmora::async::Duration>{"e", 1040ms}));

  task.cancel();
  io.poll();
  clock.detach(io);
}

// A call that ends before the sweeper looks at its deadline leaves the sweeper sleeping until that deadline; the
// later deadlines entered meanwhile do not wake it, and still come at their time.
TEST(DeadlineSweeper, DeadlineTakenOutUnseenStillLetsLaterOnesExpireAtTheirTime) {
  boost::asio::io_context io;
  velmora::async::ManualClock clock;
  clock.attach(io);
  DeadlineSweeper<std::string> sweeper;
  const auto t0 = clock.now();
  Expired expired;
  auto task = velmora::async::spawn(
      io, sweeper.run(clock, [&](const std::string& name) { expired.emplace_back(name, clock.now() - t0); }),
      "sweeper");
  sweeper.mark_running();
  io.poll();

  sweeper.remove(sweeper.add(t0 + 10ms, "gone"));  // ended before the sweeper ran
  io.poll();
  (void)sweeper.add(t0 + 25ms, "later");
  (void)sweeper.add(t0 + 15ms, "sooner");
  io.poll();
  clock.advance(12ms);
  EXPECT_TRUE(expired.empty());
  clock.advance(3ms);
  EXPECT_EQ(expired, (Expired{{"sooner", 15ms}}));
  clock.advance(10ms);
  EXPECT_EQ(expired, (Expired{{"sooner", 15ms}, {"later", 25ms}}));

  // Once its stale deadline has passed with nothing entered, a new deadline wakes it again.
  sweeper.remove(sweeper.add(clock.now() + 5ms, "gone too"));
  io.poll();
  clock.advance(6ms);
  (void)sweeper.add(clock.now() + 7ms, "after");
  clock.advance(7ms);
  ASSERT_EQ(expired.size(), 3u);
  EXPECT_EQ(expired.back(), (std::pair<std::string, velmora::async::Duration>{"after", 38ms}));

  task.cancel();
  io.poll();
  clock.detach(io);
}

}  // namespace
}  // namespace tarnwick::rpc
