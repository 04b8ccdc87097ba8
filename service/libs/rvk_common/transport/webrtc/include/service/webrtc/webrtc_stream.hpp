#pragma once
// The record behind a WebRTC `Stream`: one ordered, reliable data channel of a peer connection, its link state,
// and the message layer on top (fragments, the send gate, the three send phases, reassembly). Copies share all
// parts. send() and next() run on the caller's executor; the stack's own work runs on the WebRTC I/O runtime.

#include <array>
#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "service/transport/io_error.hpp"
#include "service/transport/stream.hpp"
#include "service/transport/webrtc_channel.hpp"
#include "service/webrtc/data_channel.hpp"
#include "service/webrtc/fragments.hpp"
#include "service/webrtc/link_state.hpp"
#include "velmora/async/channel.hpp"
#include "velmora/async/clock.hpp"
#include "velmora/async/semaphore.hpp"
#include "velmora/base/bytes.hpp"

namespace service::webrtc {

// Who holds a freshly set-up stream: copies returned by a set-up and not yet taken, whether a caller took it,
// and whether it was closed because nobody did (such a stream is never reused).
struct Handoff {
  std::atomic<std::uint64_t> holders{0};
  std::atomic<bool> handed_off{false};
  std::atomic<bool> abandoned{false};
};

struct WebRtcStreamParts {
  std::string key{};  // the session key: the offer's fingerprint value
  std::string local_endpoint{};
  bool relay_only = false;
  std::shared_ptr<PeerConnection> peer_connection{};
  std::shared_ptr<DataChannel> data_channel{};
  LinkStateReader link_state;
  std::optional<velmora::async::Receiver<std::string>> local_candidates{};  // JSON texts for the peer
  std::uint64_t send_timeout_ms = 0;  // each send phase's limit; 0: none
  velmora::async::Clock* clock = nullptr;  // for the send limits; the machine's clock when null
};

class WebRtcStream {
 public:
  explicit WebRtcStream(WebRtcStreamParts parts);

  // Sends one message as fragments, one message at a time.
  boost::asio::awaitable<velmora::Result<void, transport::IoError>> send(std::span<const std::uint8_t> message);
  // The next whole message; nullopt at the end of the stream (the channel was reset or sent an empty message).
  boost::asio::awaitable<velmora::Result<std::optional<velmora::Bytes>, transport::IoError>> next();

  // Succeeds once the link is Open.
  boost::asio::awaitable<velmora::Result<void, transport::IoError>> wait_open();
  // The detached channel, detached at the first call and reused.
  boost::asio::awaitable<velmora::Result<std::shared_ptr<RawDataChannel>, transport::IoError>> raw_channel();
  // Writes the message's fragments; `partial` tells, on failure, whether some were written.
  boost::asio::awaitable<velmora::Result<void, transport::IoError>> write_fragments(
      std::span<const std::uint8_t> message, bool& partial);

  // Replaces the data channel (a remote channel accepted after the stream was made).
  boost::asio::awaitable<void> set_data_channel(std::shared_ptr<DataChannel> channel);
  boost::asio::awaitable<std::shared_ptr<DataChannel>> data_channel();

  std::uint64_t bytes_received() const { return shared_->bytes_received.load(std::memory_order_relaxed); }
  std::size_t max_frame_size() const { return shared_->max_frame_size; }
  void set_max_frame_size(std::size_t size) { shared_->max_frame_size = size; }
  std::uint64_t send_timeout_ms() const { return shared_->send_timeout_ms; }
  const std::shared_ptr<PeerConnection>& peer_connection() const { return shared_->peer_connection; }
  const std::string& key() const { return shared_->key; }
  const std::string& local_endpoint() const { return shared_->local_endpoint; }
  bool relay_only() const { return shared_->relay_only; }
  Handoff& handoff() const { return shared_->handoff; }
  // Set while the peer connection reports "disconnected".
  std::atomic<bool>& disconnected() const { return shared_->disconnected; }
  // The next local candidate's JSON text for the peer; nullopt once gathering is complete (or there is no queue).
  boost::asio::awaitable<std::optional<std::string>> next_local_candidate();
  // Set once by the set-up when its local description is made.
  void set_identity(std::string key, std::string local_endpoint) {
    shared_->key = std::move(key);
    shared_->local_endpoint = std::move(local_endpoint);
  }
  // True for the first caller only: the offering side applies one answer.
  bool take_answer_slot() { return !shared_->answer_applied.exchange(true); }
  // An answer the peer connection refused was not applied: the next one may be.
  void give_back_answer_slot() { shared_->answer_applied.store(false); }
  // The link state now, without waiting.
  LinkState link_state_now() const;

  // The channel-binding digest of key-exchange version 0, replaced by each installation; `channel_bound` tells
  // whether one is present.
  void set_channel_binding(std::optional<std::array<std::uint8_t, 32>> digest);
  std::optional<std::array<std::uint8_t, 32>> channel_binding() const;
  bool channel_bound() const { return shared_->channel_bound.load(std::memory_order_acquire); }

  // Starts the close of the peer connection on the WebRTC I/O runtime and returns at once.
  void close_in_background(std::optional<velmora::async::Semaphore::Permit> permit = std::nullopt);

 private:
  friend class WeakWebRtcStream;
  struct Shared {
    explicit Shared(WebRtcStreamParts parts);
    std::string key;
    std::string local_endpoint;
    bool relay_only = false;
    std::shared_ptr<PeerConnection> peer_connection;
    Handoff handoff;
    std::atomic<bool> disconnected{false};
    std::atomic<bool> answer_applied{false};
    velmora::async::Mutex data_channel_lock;
    std::shared_ptr<DataChannel> data_channel;
    std::mutex link_state_lock;  // each wait takes its own copy of the reader under it
    LinkStateReader link_state;
    velmora::async::Mutex local_candidates_lock;
    std::optional<velmora::async::Receiver<std::string>> local_candidates;
    velmora::async::Mutex raw_channel_lock;
    std::shared_ptr<RawDataChannel> raw_channel;
    velmora::async::Semaphore send_gate{1};
    velmora::async::Mutex read_lock;  // guards the two buffers
    Reassembler reassembly;
    velmora::Bytes receive_buffer;
    std::atomic<std::uint64_t> bytes_received{0};
    std::size_t max_frame_size = kMaxFrameSize;
    std::uint64_t send_timeout_ms = 0;
    velmora::async::Clock* clock;
    mutable std::mutex channel_binding_lock;
    std::optional<std::array<std::uint8_t, 32>> channel_binding;
    std::atomic<bool> channel_bound{false};
  };

  explicit WebRtcStream(std::shared_ptr<Shared> shared) : shared_(std::move(shared)) {}
  std::shared_ptr<Shared> shared_;
};

// A reference that does not keep the stream (nor its peer connection) alive: the handlers of a peer connection
// hold one, since the connection holds the handlers.
class WeakWebRtcStream {
 public:
  explicit WeakWebRtcStream(const WebRtcStream& stream) : shared_(stream.shared_) {}
  std::optional<WebRtcStream> lock() const {
    auto shared = shared_.lock();
    if (!shared) return std::nullopt;
    return WebRtcStream(std::move(shared));
  }

 private:
  std::weak_ptr<WebRtcStream::Shared> shared_;
};

// A `Stream` of the WebRTC kind over a copy of the record. Dropping the stream starts the background close of
// the peer connection.
transport::Stream make_stream(WebRtcStream stream);

}  // namespace service::webrtc
