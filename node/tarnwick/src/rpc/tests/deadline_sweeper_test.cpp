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

}  // namespace
}  // namespace tarnwick::rpc
