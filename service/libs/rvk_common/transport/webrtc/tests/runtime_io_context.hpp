#pragma once
// An io_context for a test whose calls hand their results back from the WebRTC I/O runtime.
//
// A runtime thread wakes the test's context by queueing the result under the context's lock and then signalling
// its condition variable after the unlock (Asio's scheduler does so). The woken test can return from its last call
// and destroy the context while that thread is still inside the signal. Before this context goes, every runtime
// thread is first made to finish the handler it is in: one task per thread, each held until all have arrived, so
// both threads are inside them at once and nothing they ran earlier is still running.

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>

#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>

#include "service/webrtc/io_runtime.hpp"

namespace service::webrtc::testing {

// Returns once every runtime thread has finished what it was running when called; fails the test when that takes
// longer than `limit` (a runtime thread stuck in a handler).
inline void wait_for_runtime_threads(std::chrono::steady_clock::duration limit = std::chrono::seconds(60)) {
  struct Gate {
    std::mutex mutex;
    std::condition_variable changed;
    int arrived = 0;
    bool open = false;
  };
  auto gate = std::make_shared<Gate>();
  for (int i = 0; i < kIoThreads; ++i) {
    auto strand = webrtc_io_executor();
    if (!strand) return;  // no runtime: no thread of it can be in a hand-off
    // Each task keeps its thread until the gate opens, so the next one can only start on another thread.
    boost::asio::post(*strand, [gate] {
      std::unique_lock lock(gate->mutex);
      ++gate->arrived;
      gate->changed.notify_all();
      gate->changed.wait(lock, [&] { return gate->open; });
    });
  }
  std::unique_lock lock(gate->mutex);
  const bool all = gate->changed.wait_for(lock, limit, [&] { return gate->arrived == kIoThreads; });
  gate->open = true;
  gate->changed.notify_all();
  if (!all) ADD_FAILURE() << "a WebRTC runtime thread did not finish its handler in time";
}

class RuntimeIoContext : public boost::asio::io_context {
 public:
  RuntimeIoContext() = default;
  RuntimeIoContext(const RuntimeIoContext&) = delete;
  RuntimeIoContext& operator=(const RuntimeIoContext&) = delete;
  ~RuntimeIoContext() { wait_for_runtime_threads(); }
};

}  // namespace service::webrtc::testing
