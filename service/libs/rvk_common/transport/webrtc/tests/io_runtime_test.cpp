// The WebRTC I/O runtime: two threads named "webrtc-io", built once; background closes run there and keep the
// send permit until the close has finished.
#include "service/webrtc/io_runtime.hpp"

#include <pthread.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <thread>

#include "velmora/async/notifier.hpp"
#include "velmora/async/task.hpp"
#include "velmora/log/capture.hpp"

#include "eventually.hpp"

namespace service::webrtc {
namespace {

using namespace std::chrono_literals;

// The buffer starts zeroed and Linux thread names take at most 16 bytes with their terminator, so
// a failed call yields an empty name and no name is cut short.
std::string current_thread_name() {
  char name[32] = {};
  ::pthread_getname_np(::pthread_self(), name, sizeof name);
  return name;
}

// Linux lists each thread of the process as a directory whose comm file holds its name and a
// newline; getline drops the newline, so the comparison is exact. A thread that ends during the
// walk reads as an empty name and does not match.
std::size_t threads_named(const std::string& wanted) {
  std::size_t count = 0;
  for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
    std::ifstream comm(task.path() / "comm");
    std::string name;
    std::getline(comm, name);
    if (name == wanted) ++count;
  }
  return count;
}

// Polls a condition that another thread makes true, for at most `limit`.
using testing::eventually;

// A connection whose close parks until the test notifies `release`, which holds open the time
// between start and finish. It then reports an error, so the failure path of a background close is
// exercised as well.
class SlowPeer final : public PeerConnection {
 public:
  boost::asio::awaitable<velmora::Result<void, transport::IoError>> close() override {
    closed_on = current_thread_name();
    // Set after `closed_on`: a test that has seen `started` true can read that plain string
    // without a lock.
    started = true;
    co_await release.wait();
    finished = true;
    co_return velmora::err(transport::io_error(transport::IoErrorKind::Other, "already gone"));
  }
  void ignore_local_candidates() override {}
  std::string closed_on;
  std::atomic<bool> started{false};
  std::atomic<bool> finished{false};
  velmora::async::Notifier release;
};

TEST(WebRtcIoRuntime, TwoNamedThreadsBuiltOnce) {
  for (int i = 0; i < 3; ++i) {
    auto executor = webrtc_io_executor();
    ASSERT_TRUE(executor);
    std::promise<std::string> name;
    auto future = name.get_future();
    // The promise goes in as a parameter, not a capture: the lambda object is gone after this
    // statement, while the coroutine may still be running.
    velmora::async::spawn_detached(
        *executor,
        [](std::promise<std::string>& out) -> boost::asio::awaitable<void> {
          out.set_value(current_thread_name());
          co_return;
        }(name),
        "name");
    ASSERT_EQ(future.wait_for(5s), std::future_status::ready);
    EXPECT_EQ(future.get(), kIoThreadName);
  }
  // Three requests were served by now, so a runtime built anew for each would show up here as
  // extra threads.
  EXPECT_EQ(threads_named(kIoThreadName), static_cast<std::size_t>(kIoThreads));
}

TEST(WebRtcIoRuntime, BackgroundCloseHoldsThePermitUntilDone) {
  velmora::log::ScopedLogCapture capture;
  velmora::async::Semaphore gate(1);
  auto peer = std::make_shared<SlowPeer>();
  auto permit = gate.try_acquire();
  ASSERT_TRUE(permit);
  // The permit moves into the shared pointer and the test keeps no copy, so the gate's count can
  // return to 1 only when the closing side lets go.
  peer->close_in_background(std::make_shared<velmora::async::Semaphore::Permit>(std::move(*permit)));
  ASSERT_TRUE(eventually([&] { return peer->started.load(); }));
  EXPECT_EQ(peer->closed_on, kIoThreadName);
  EXPECT_EQ(gate.available(), 0u) << "the close is not finished yet";
  peer->release.notify_one();
  ASSERT_TRUE(eventually([&] { return gate.available() == 1; }));
  // `finished` is set just before the close returns, so a permit given back early would be caught
  // here.
  EXPECT_TRUE(peer->finished);
  EXPECT_TRUE(eventually([&] { return capture.count("WebRTC close failed: already gone") == 1; }));

  // Without a permit the close runs all the same; the caller keeps no reference.
  auto second = std::make_shared<SlowPeer>();
  std::weak_ptr<SlowPeer> watch = second;
  second->close_in_background(nullptr);
  ASSERT_TRUE(eventually([&] { return second->started.load(); }));
  // The notification needs `second`, so it comes before the reset; after that only the task's own
  // reference can keep the peer alive.
  second->release.notify_one();
  second.reset();
  EXPECT_TRUE(eventually([&] { return watch.expired(); })) << "the task drops the connection when done";
}

}  // namespace
}  // namespace service::webrtc
