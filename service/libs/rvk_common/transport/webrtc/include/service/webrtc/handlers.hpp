#pragma once
// The handlers a set-up installs on each peer connection and its data channels: state changes, data channels the
// remote side opens, the open event of the channel in use, and gathered local candidates. The stack calls them on
// the WebRTC I/O runtime. They hold the stream weakly: the peer connection holds them.

#include <atomic>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "service/transport/io_error.hpp"
#include "service/webrtc/link_state.hpp"
#include "service/webrtc/webrtc_stream.hpp"
#include "velmora/async/channel.hpp"
#include "velmora/base/result.hpp"

namespace service::webrtc {

enum class PeerState { Unspecified, New, Connecting, Connected, Disconnected, Failed, Closed };

// "Unspecified", "new", "connecting", "connected", "disconnected", "failed", "closed".
std::string_view peer_state_name(PeerState state);

class PeerStateHandler {
 public:
  PeerStateHandler(WeakWebRtcStream stream, LinkStateWriter writer, std::weak_ptr<PeerConnection> peer)
      : stream_(std::move(stream)), writer_(std::move(writer)), peer_(std::move(peer)) {}
  boost::asio::awaitable<void> on_state(PeerState state);

 private:
  WeakWebRtcStream stream_;
  LinkStateWriter writer_;
  std::weak_ptr<PeerConnection> peer_;
};

// Stores Open in the link state once the channel opened, then gives up its writer.
std::function<void()> channel_open_handler(LinkStateWriter writer);
std::function<void()> bootstrap_open_handler(LinkStateWriter writer);

class IncomingChannelHandler {
 public:
  IncomingChannelHandler(WeakWebRtcStream stream, LinkStateWriter writer)
      : stream_(std::move(stream)), writer_(std::move(writer)) {}
  // The first ordered, fully reliable channel becomes the stream's; every other one is closed once it opens.
  boost::asio::awaitable<void> on_channel(std::shared_ptr<ReportedDataChannel> channel);

 private:
  WeakWebRtcStream stream_;
  LinkStateWriter writer_;
  std::shared_ptr<std::atomic<bool>> accepted_ = std::make_shared<std::atomic<bool>>(false);
};

class LocalCandidateHandler {
 public:
  explicit LocalCandidateHandler(velmora::async::UnboundedSender<std::string> queue) : queue_(std::move(queue)) {}
  // A gathered candidate's SDP attribute text (after "candidate:"), the stack's failure to produce it, or nullopt
  // when gathering is complete (which ends the queue).
  void on_candidate(std::optional<velmora::Result<std::string, transport::IoError>> candidate);

 private:
  std::optional<velmora::async::UnboundedSender<std::string>> queue_;
};

}  // namespace service::webrtc
