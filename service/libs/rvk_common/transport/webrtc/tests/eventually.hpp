#pragma once
// Waiting in a test for what another thread (the WebRTC I/O runtime) makes true.
#include <chrono>
#include <functional>
#include <thread>

namespace service::webrtc::testing {

// Polls `done` every millisecond until it holds (true) or `limit` has passed (false).
inline bool eventually(const std::function<bool()>& done, std::chrono::milliseconds limit = std::chrono::seconds(5)) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

}  // namespace service::webrtc::testing
