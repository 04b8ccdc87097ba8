// The serial queue as a scheduler: jobs in order on its own thread, delayed jobs once due, cancelled ones never.

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <memory>
#include <mutex>
#include <thread>

#include "velmora/host/app/serial_queue.hpp"

namespace velmora::host {
namespace {

using namespace std::chrono_literals;

TEST(SerialQueue, RunsJobsInOrderOnItsOwnThreadAndDelayedOnesWhenDue) {
  SerialQueue queue("test.serial");
  std::mutex order_mutex;
  std::vector<std::string> order;
  auto record = [&](std::string what) {
    std::lock_guard lock(order_mutex);
    order.push_back(std::move(what));
  };
  std::promise<std::thread::id> thread;
  queue.post([&] { thread.set_value(std::this_thread::get_id()); });
  EXPECT_NE(thread.get_future().get(), std::this_thread::get_id());

  std::promise<void> done;
  const auto start = queue.now();
  queue.post_after(40ms, [&] {
    record("late");
    done.set_value();
  });
  auto cancelled = queue.post_after(20ms, [&] { record("cancelled"); });
  queue.post_after(10ms, [&] { record("early"); });
  for (int i = 0; i < 3; ++i) queue.post([&, i] { record("job" + std::to_string(i)); });
  EXPECT_TRUE(cancelled.cancel());
  done.get_future().wait();
  EXPECT_GE(queue.now() - start, 40ms);
  std::lock_guard lock(order_mutex);
  EXPECT_EQ(order, (std::vector<std::string>{"job0", "job1", "job2", "early", "late"}));
}

TEST(SerialQueue, KnowsItsOwnThread) {
  SerialQueue queue("test.serial");
  EXPECT_FALSE(queue.is_ui_thread());
  std::promise<bool> on_queue;
  queue.post([&] { on_queue.set_value(queue.is_ui_thread()); });
  EXPECT_TRUE(on_queue.get_future().get());
}

// A job posted from another thread may be the queue's last: once it ran, its owner destroys the queue at once, even
// while the posting call is still returning (ThreadSanitizer's build tells when that call still touches the queue).
TEST(SerialQueue, AQueueMayBeDestroyedAsSoonAsAJobPostedFromAnotherThreadRan) {
  for (int round = 0; round < 200; ++round) {
    auto queue = std::make_unique<SerialQueue>("test.serial");
    std::promise<void> ran;
    std::thread poster([&] { queue->post([&] { ran.set_value(); }); });
    ran.get_future().wait();
    queue.reset();
    poster.join();
  }
}

}  // namespace
}  // namespace velmora::host
