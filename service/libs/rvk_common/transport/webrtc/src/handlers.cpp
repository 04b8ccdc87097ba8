/*
 * Reacts to a peer connection's events: state changes, incoming data channels and local ICE
 * candidates. The first acceptable channel goes to the stream, and its opening is reported as an
 * open link; a failed or closed connection is reported as a closed link, after which the channel
 * is closed and the peer's cache entries are removed. Stream and peer are locked from weak
 * pointers on use, and the steps for one that is gone are skipped.
 */
#include "service/webrtc/handlers.hpp"

#include <array>

#include "service/webrtc/io_runtime.hpp"
#include "service/webrtc/local_candidate.hpp"
#include "service/webrtc/session.hpp"
#include "velmora/async/task.hpp"
#include "velmora/base/debug_quote.hpp"
#include "velmora/log/log.hpp"

namespace service::webrtc {

namespace {

constexpr std::string_view kLogTarget = "rvk_common::webrtc";
// Indexed by the numeric value of PeerState, so the order here must follow that enum.
constexpr std::array<std::string_view, 7> kStateNames = {"Unspecified", "new",    "connecting", "connected",
                                                         "disconnected", "failed", "closed"};

boost::asio::awaitable<void> close_rejected(std::shared_ptr<ReportedDataChannel> channel) {
  auto closed = co_await channel->close();
  if (!closed) VELMORA_LOG_DEBUG(kLogTarget, "failed to close rejected data channel: {}", closed.error().message);
}

// The remote peer names its channels, and the name only has to be UTF-8: one holding a line break or another
// control character is logged in its quoted debug form, so it cannot split its line into a forged one. Every
// other name is logged as it stands.
std::string loggable_label(const std::string& label) {
  for (const unsigned char c : label) {
    if (c < 0x20 || c == 0x7F) return velmora::quote_debug(label);
  }
  return label;
}

// The channel is closed once it opens. The callback belongs to the channel itself, so it holds it
// weakly: a shared pointer there would keep the channel alive through its own callback.
void reject(const std::shared_ptr<ReportedDataChannel>& channel) {
  std::weak_ptr<ReportedDataChannel> weak = channel;
  channel->on_open([weak] {
    auto held = weak.lock();
    auto executor = webrtc_io_executor();
    if (held && executor) velmora::async::spawn_detached(*executor, close_rejected(std::move(held)), "webrtc-reject");
  });
}

}  // namespace

std::string_view peer_state_name(PeerState state) { return kStateNames[static_cast<std::size_t>(state)]; }

// Disconnected only sets a flag, which a later Connected clears again. Failed and Closed are final
// and go on to the teardown below the switch.
boost::asio::awaitable<void> PeerStateHandler::on_state(PeerState state) {
  VELMORA_LOG_DEBUG(kLogTarget, "WebRTC session peer connection state: {}", peer_state_name(state));
  auto stream = stream_.lock();
  switch (state) {
    case PeerState::Connected:
      if (stream) stream->disconnected().store(false);
      co_return;
    case PeerState::Disconnected:
      if (stream) stream->disconnected().store(true);
      co_return;
    case PeerState::Failed:
    case PeerState::Closed:
      break;
    default:
      co_return;
  }
  // Stored before the first co_await, so the closed state is visible without waiting for the
  // channel to close.
  writer_.store(LinkState::closed(std::string(peer_state_name(state))));
  VELMORA_LOG_DEBUG(kLogTarget, "WebRTC session closing due to {}", peer_state_name(state));
  if (stream) {
    if (auto channel = co_await stream->data_channel()) (void)co_await channel->close();
    VELMORA_LOG_DEBUG(kLogTarget, "WebRTC session stream closed");
  }
  if (auto peer = peer_.lock()) {
    peer->ignore_local_candidates();
    // The cache is locked only now, so the lock is not held while the channel closes. The shared
    // pointer above keeps the peer alive while its raw pointer is used.
    auto locked = co_await webrtc_session_cache().lock();
    remove_peer_entries(locked.entries, peer.get());
  }
}

std::function<void()> channel_open_handler(LinkStateWriter writer) {
  // Copies of a std::function copy its captures; through the shared optional they all use the same
  // writer. The first call reports open and drops the writer, later calls do nothing.
  auto held = std::make_shared<std::optional<LinkStateWriter>>(std::move(writer));
  return [held] {
    if (!*held) return;
    (*held)->store(LinkState::open());
    held->reset();
  };
}

std::function<void()> bootstrap_open_handler(LinkStateWriter writer) {
  auto open = channel_open_handler(std::move(writer));
  return [open] {
    VELMORA_LOG_DEBUG(kLogTarget, "Local data channel bootstrap open.");
    open();
  };
}

boost::asio::awaitable<void> IncomingChannelHandler::on_channel(std::shared_ptr<ReportedDataChannel> channel) {
  const std::string label = loggable_label(channel->label());
  const bool acceptable = channel->ordered() && !channel->max_packet_lifetime() && !channel->max_retransmits();
  if (!acceptable) {
    VELMORA_LOG_WARN(kLogTarget, "Rejecting WebRTC data channel {}: not ordered and fully reliable", label);
    reject(channel);
    co_return;
  }
  // Asked after the reliability check, so a channel refused there does not use up the single
  // place. The exchange lets just one of two concurrent calls see false.
  if (accepted_->exchange(true)) {
    VELMORA_LOG_WARN(kLogTarget, "Ignoring extra WebRTC data channel {}", label);
    reject(channel);
    co_return;
  }
  VELMORA_LOG_DEBUG(kLogTarget, "Remote data channel {} ready", label);
  // The stream gets the channel before the open handler is set, so this handler cannot report the
  // link open while the stream still lacks its channel.
  if (auto stream = stream_.lock()) co_await stream->set_data_channel(channel);
  channel->on_open(channel_open_handler(writer_));
}

// No value marks the end of the candidates and drops the queue; whatever comes later is ignored. A
// candidate that holds an error or cannot be serialized is logged and skipped, and the queue stays
// for the next one.
void LocalCandidateHandler::on_candidate(std::optional<velmora::Result<std::string, transport::IoError>> candidate) {
  if (!candidate) {
    queue_.reset();
    return;
  }
  if (!queue_) return;
  if (!*candidate) {
    VELMORA_LOG_WARN(kLogTarget, "failed to convert local ICE candidate to JSON: {}", candidate->error().message);
    return;
  }
  auto json = local_candidate_json(**candidate);
  if (!json) {
    VELMORA_LOG_WARN(kLogTarget, "failed to serialize local ICE candidate: {}", json.error().message);
    return;
  }
  (void)queue_->send(std::move(*json));
}

}  // namespace service::webrtc
