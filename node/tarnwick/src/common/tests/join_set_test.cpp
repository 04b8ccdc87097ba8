// The shared task set and its reaper, on the manual clock.
#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>

#include <stdexcept>

#include "tarnwick/common/join_set.hpp"
#include "velmora/log/capture.hpp"

namespace tarnwick::common {
namespace {

using namespace std::chrono_literals;
using velmora::async::ManualClock;

boost::asio::awaitable<void> finish_after(ManualClock& clock, std::chrono::milliseconds d, int* done) {
  co_await clock.sleep_for(d);
  ++*done;
}

boost::asio::awaitable<void> fail_after(ManualClock& clock, std::chrono::milliseconds d) {
  co_await clock.sleep_for(d);
  throw std::runtime_error("task failed on purpose");
}

struct Fixture {
  boost::asio::io_context io;
  ManualClock clock;
  Fixture() { clock.attach(io); }
  ~Fixture() { clock.detach(io); }
  void settle() {
    io.restart();
    io.poll();
  }
};

TEST(JoinSet, ADroppedSetEndsTheReaperAndCancelsItsTasks) {
  Fixture f;
  velmora::log::ScopedLogCapture capture;
  int done = 0;
  auto set = std::make_shared<JoinSet>(f.io.get_executor());
  set->spawn(finish_after(f.clock, 10s, &done), "slow");
  join_joinset_background(f.io.get_executor(), set, "DroppedAtOnce", f.clock);
  set.reset();
  f.settle();
  f.clock.advance(20s);
  EXPECT_EQ(done, 0);
  ASSERT_EQ(capture.count("joinset task exit"), 1u);
  for (const auto& r : capture.records()) {
    if (r.message == "joinset task exit") {
      EXPECT_EQ(r.field("o"), "DroppedAtOnce");
    }
  }
  EXPECT_EQ(f.clock.sleepers(), 0u);  // the reaper sleeps no more
}

TEST(JoinSet, FinishedTasksAreTakenOutAsTheyFinishAndFailuresDoNotDisturbTheRest) {
  Fixture f;
  velmora::log::ScopedLogCapture capture;
  int done = 0;
  auto set = std::make_shared<JoinSet>(f.io.get_executor());
  for (int i = 1; i <= 4; ++i) set->spawn(finish_after(f.clock, std::chrono::milliseconds(1500 + 500 * i), &done));
  set->spawn(fail_after(f.clock, 1600ms), "failing");
  set->spawn(finish_after(f.clock, 60s, &done), "long");
  join_joinset_background(f.io.get_executor(), set, "Busy", f.clock);
  f.settle();
  EXPECT_EQ(set->size(), 6u);

  // Inside the first window (1 s .. 6 s) each task is taken out as it finishes, not at the window's end.
  f.clock.advance(1700ms);
  EXPECT_EQ(set->size(), 5u);  // the failed task is gone
  f.clock.advance(400ms);      // 2.1 s: the first finished at 2.0 s
  EXPECT_EQ(done, 1);
  EXPECT_EQ(set->size(), 4u);
  f.clock.advance(500ms);  // 2.6 s: the second
  EXPECT_EQ(done, 2);
  EXPECT_EQ(set->size(), 3u);
  f.clock.advance(1000ms);  // 3.6 s: two more
  EXPECT_EQ(done, 4);
  EXPECT_EQ(set->size(), 1u);
  f.clock.advance(10s);  // later windows keep running while the long task does
  EXPECT_EQ(set->size(), 1u);
  EXPECT_EQ(capture.count("joinset task exit"), 0u);

  set.reset();  // the long task is cancelled with the set
  f.clock.advance(70s);
  EXPECT_EQ(done, 4);
  EXPECT_EQ(capture.count("joinset task exit"), 1u);
}

TEST(JoinSet, AnEmptySetKeepsTheReaperRunningWhileHeld) {
  Fixture f;
  velmora::log::ScopedLogCapture capture;
  auto set = std::make_shared<JoinSet>(f.io.get_executor());
  join_joinset_background(f.io.get_executor(), set, "Idle", f.clock);
  f.settle();
  for (int i = 0; i < 30; ++i) f.clock.advance(1s);
  EXPECT_EQ(capture.count("joinset task exit"), 0u);
  EXPECT_EQ(f.clock.sleepers(), 1u);
  EXPECT_TRUE(capture.contains("join_joinset_background"));
  set.reset();
  f.clock.advance(2s);
  EXPECT_EQ(capture.count("joinset task exit"), 1u);
}

}  // namespace
}  // namespace tarnwick::common
