// The core's posting thread and the notices a core thread posts itself: every message of one posting thread reaches
// the UI in the order it was posted, whichever way it went, and a flush waits for both.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

#include "velmora/platform/parlane/poster.hpp"

namespace velmora::platform::parlane {
namespace {

// What the UI's post function saw: each message's number and the thread that handed it on.
struct Received {
  int32_t number;
  std::thread::id thread;
};
std::mutex received_mutex;
std::vector<Received> received;

// Runs inside the post function before the message is recorded, when set.
std::function<void(int32_t)> before_record;

bool record(int64_t, WireCObject* message) {
  if (before_record) before_record(message->value.as_int32);
  std::lock_guard lock(received_mutex);
  received.push_back(Received{message->type == WireCObject_kInt32 ? message->value.as_int32 : -1,
                              std::this_thread::get_id()});
  return true;
}

std::vector<Received> take_received() {
  std::lock_guard lock(received_mutex);
  return std::exchange(received, {});
}

class PosterTest : public ::testing::Test {
 protected:
  void SetUp() override {
    take_received();
    before_record = nullptr;
    poster.set_post_function(&record);
  }
  Poster poster;
};

TEST_F(PosterTest, AnIdlePosterLetsTheCallerPostItsNoticeItselfAndAQueuedOneWaitsForWhatCameFirst) {
  poster.post_from_caller(7, CoreValue(int32_t{1}));
  // Handed on before the call returned, on this thread.
  std::vector<Received> direct = take_received();
  ASSERT_EQ(direct.size(), 1u);
  EXPECT_EQ(direct[0].number, 1);
  EXPECT_EQ(direct[0].thread, std::this_thread::get_id());

  // Held messages go first: the caller's notice queues behind them and the posting thread hands both on.
  poster.hold(true);
  poster.post(7, CoreValue(int32_t{2}));
  poster.post_from_caller(7, CoreValue(int32_t{3}));
  EXPECT_TRUE(take_received().empty());
  EXPECT_FALSE(poster.flush(std::chrono::milliseconds(20)));
  poster.hold(false);
  ASSERT_TRUE(poster.flush(std::chrono::seconds(10)));
  std::vector<Received> queued = take_received();
  ASSERT_EQ(queued.size(), 2u);
  EXPECT_EQ(queued[0].number, 2);
  EXPECT_EQ(queued[1].number, 3);
  EXPECT_NE(queued[1].thread, std::this_thread::get_id());
}

TEST_F(PosterTest, EachThreadsMessagesArriveInOrderWhileTheOtherWayIsBusy) {
  // Two threads each post numbers in their own range, every other one by the caller: while one thread's notice is
  // handed on by the caller, the other's queued messages must wait, and the other way round.
  constexpr int32_t kEach = 20000;
  std::vector<std::thread> threads;
  for (int32_t base : {0, 1000000}) {
    threads.emplace_back([this, base] {
      for (int32_t i = 0; i < kEach; ++i) {
        if (i % 2 == 0) {
          poster.post(1, CoreValue(base + i));
        } else {
          poster.post_from_caller(1, CoreValue(base + i));
        }
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
  ASSERT_TRUE(poster.flush(std::chrono::seconds(30)));
  std::vector<Received> all = take_received();
  ASSERT_EQ(all.size(), 2u * kEach);
  int32_t next[2] = {0, 1000000};
  for (const Received& message : all) {
    const int k = message.number >= 1000000 ? 1 : 0;
    ASSERT_EQ(message.number, next[k]) << "out of order";
    ++next[k];
  }
}

TEST_F(PosterTest, AMessageQueuedWhileTheCallerHandsItsNoticeOnComesAfterIt) {
  // While the caller's notice is inside the post function, another thread queues a message: the posting thread
  // must not hand it on before the notice is through (given a generous while to do so wrongly).
  std::mutex mutex;
  std::condition_variable changed;
  bool queued = false;
  bool other_arrived = false;
  std::thread other;
  before_record = [&](int32_t number) {
    if (number == 2) {
      std::lock_guard lock(mutex);
      other_arrived = true;
      changed.notify_all();
      return;
    }
    other = std::thread([&] {
      poster.post(1, CoreValue(int32_t{2}));
      std::lock_guard lock(mutex);
      queued = true;
      changed.notify_all();
    });
    std::unique_lock lock(mutex);
    changed.wait(lock, [&] { return queued; });
    EXPECT_FALSE(changed.wait_for(lock, std::chrono::milliseconds(200), [&] { return other_arrived; }));
  };
  poster.post_from_caller(1, CoreValue(int32_t{1}));
  other.join();
  ASSERT_TRUE(poster.flush(std::chrono::seconds(10)));
  before_record = nullptr;
  std::vector<Received> all = take_received();
  ASSERT_EQ(all.size(), 2u);
  EXPECT_EQ(all[0].number, 1);
  EXPECT_EQ(all[1].number, 2);
}

}  // namespace
}  // namespace velmora::platform::parlane
