#pragma once
// How a set-up stream reaches its caller, and the process-wide session cache that lets repeated set-ups for the
// same offer share one peer connection.
//
// A set-up runs on the WebRTC I/O runtime and returns a `SetupHandoff`. `new_on_io_runtime` takes the stream out of
// it; when nobody does (the caller stopped waiting), dropping the hand-off closes the peer connection on the
// runtime and marks the stream abandoned, unless another caller took the same stream through the cache meanwhile.

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>

#include <boost/asio/awaitable.hpp>

#include "service/transport/io_error.hpp"
#include "service/webrtc/webrtc_stream.hpp"
#include "velmora/async/semaphore.hpp"

namespace service::webrtc {

// The stream a set-up returns; counts as one holder of it until it is taken or dropped.
class SetupHandoff {
 public:
  SetupHandoff() = default;
  explicit SetupHandoff(WebRtcStream stream);
  SetupHandoff(SetupHandoff&& other) noexcept : stream_(std::exchange(other.stream_, std::nullopt)) {}
  // The hand-off held before is dropped (with the drop rule).
  SetupHandoff& operator=(SetupHandoff&& other) noexcept;
  SetupHandoff(const SetupHandoff&) = delete;
  ~SetupHandoff();

  bool empty() const { return !stream_; }
  // Marks the stream handed off and takes it out; the hand-off is empty afterwards.
  std::optional<WebRtcStream> take();

 private:
  std::optional<WebRtcStream> stream_;
};

// The process's cache from "offer:<key>" / "answer:<key>" to streams, behind an asynchronous mutex.
class SessionCache {
 public:
  using Entries = std::unordered_map<std::string, WebRtcStream>;
  struct Locked {
    velmora::async::MutexGuard guard;
    Entries& entries;
  };
  boost::asio::awaitable<Locked> lock();

 private:
  velmora::async::Mutex mutex_;
  Entries entries_;
};

SessionCache& webrtc_session_cache();

// "offer:" or "answer:" followed by the session key.
std::string cache_key(bool offering, std::string_view session_key);

// A cached stream may serve a new set-up only when its relay_only matches and it was neither abandoned nor is it
// disconnected or Closed.
bool is_reusable(const WebRtcStream& stream, bool relay_only);

// Removes every entry whose stream holds this peer connection (logging each key); the caller holds the lock.
void remove_peer_entries(SessionCache::Entries& entries, const PeerConnection* peer);

// The set-up itself, run on the I/O runtime.
using SetupTask =
    std::function<boost::asio::awaitable<velmora::Result<SetupHandoff, transport::IoError>>(std::string endpoint)>;

// Runs the set-up on the I/O runtime and waits for it from the caller's executor. A caller in another network
// namespace than the runtime's is refused (its sockets would be made in the runtime's).
boost::asio::awaitable<velmora::Result<WebRtcStream, transport::IoError>> new_on_io_runtime(std::string endpoint,
                                                                                           SetupTask setup);

}  // namespace service::webrtc
