/*
 * Carries whole messages over a WebRTC data channel: send() cuts a message into fragments, and
 * next() joins the fragments it reads back into one. Both wait for the link to open and then use
 * the raw channel that raw_channel() detaches and caches. Copies of a stream share one record with
 * the locks, send gate, receive buffer and reassembly, so a close through one copy ends the
 * connection for the others too. A send that breaks off inside a message closes the connection,
 * because the peer is left with a message that cannot be completed.
 */
#include "service/webrtc/webrtc_stream.hpp"

#include <algorithm>

#include "velmora/async/select.hpp"
#include "velmora/log/log.hpp"

namespace service::webrtc {

namespace {

constexpr std::string_view kLogTarget = "rvk_common::webrtc";
// One read window: a fragment (at most 60,001 bytes) always fits.
constexpr std::size_t kReadWindow = 65'536;
constexpr std::size_t kReceiveBufferSize = 262'144;

using transport::IoError;
using transport::IoErrorKind;
using transport::io_error;
using velmora::Result;

}  // namespace

// A null clock means the real one. A caller's clock is kept as a pointer, so it must outlive the
// record.
WebRtcStream::Shared::Shared(WebRtcStreamParts parts)
    : key(std::move(parts.key)),
      local_endpoint(std::move(parts.local_endpoint)),
      relay_only(parts.relay_only),
      peer_connection(std::move(parts.peer_connection)),
      data_channel(std::move(parts.data_channel)),
      link_state(std::move(parts.link_state)),
      local_candidates(std::move(parts.local_candidates)),
      send_timeout_ms(parts.send_timeout_ms),
      clock(parts.clock != nullptr ? parts.clock : &velmora::async::real_clock()) {}

WebRtcStream::WebRtcStream(WebRtcStreamParts parts) : shared_(std::make_shared<Shared>(std::move(parts))) {}

// Hands the close to the peer connection and returns without waiting. A permit passed in travels
// with the close instead of going back to the gate when the failed send returns; without a peer
// connection it is given back on return.
void WebRtcStream::close_in_background(std::optional<velmora::async::Semaphore::Permit> permit) {
  if (!shared_->peer_connection) return;
  std::shared_ptr<velmora::async::Semaphore::Permit> held;
  if (permit) {
    // The permit is of this stream's send gate, which lives in the record: the close may finish after the last
    // copy of the stream is gone, so what holds the permit holds the record too (and gives the permit back first).
    struct GateHold {
      // Declared ahead of the permit because members are destroyed in reverse order: the permit
      // goes back while the gate it belongs to still exists.
      std::shared_ptr<Shared> owner;
      velmora::async::Semaphore::Permit permit;
    };
    auto hold = std::make_shared<GateHold>(GateHold{shared_, std::move(*permit)});
    // An aliasing pointer: it points at the permit but shares ownership of the whole GateHold, so
    // the record lives as long as the close keeps this.
    held = std::shared_ptr<velmora::async::Semaphore::Permit>(hold, &hold->permit);
  }
  shared_->peer_connection->close_in_background(std::move(held));
}

boost::asio::awaitable<std::optional<std::string>> WebRtcStream::next_local_candidate() {
  // Held across the wait, so concurrent callers take turns and each candidate goes to one of them.
  // An absent or ended source gives nullopt.
  auto guard = co_await shared_->local_candidates_lock.lock();
  if (!shared_->local_candidates) co_return std::nullopt;
  auto text = co_await shared_->local_candidates->recv();
  if (!text) co_return std::nullopt;
  co_return std::move(*text);
}

LinkState WebRtcStream::link_state_now() const {
  std::lock_guard lock(shared_->link_state_lock);
  LinkStateReader reader(shared_->link_state);
  return reader.current();
}

// Returns at once if the link is already open and fails if it is closed or its state source ends.
// The lock covers just the copying of the reader; each caller then waits on its own copy, so a
// long wait blocks neither link_state_now() nor other waiters.
boost::asio::awaitable<Result<void, IoError>> WebRtcStream::wait_open() {
  std::optional<LinkStateReader> reader;
  {
    std::lock_guard lock(shared_->link_state_lock);
    reader.emplace(shared_->link_state);
  }
  for (;;) {
    const LinkState state = reader->current();
    if (state.kind == LinkState::Kind::Open) co_return Result<void, IoError>{};
    if (state.kind == LinkState::Kind::Closed) {
      co_return velmora::err(io_error(IoErrorKind::Other, "WebRTC connection closed: " + state.reason));
    }
    auto changed = co_await reader->changed();
    if (!changed) co_return velmora::err(io_error(IoErrorKind::Other, std::string(changed.error().message())));
  }
}

// Each lock is let go before the next is taken, so the raw channel's lock and the data channel's
// are never held together.
boost::asio::awaitable<Result<std::shared_ptr<RawDataChannel>, IoError>> WebRtcStream::raw_channel() {
  {
    auto guard = co_await shared_->raw_channel_lock.lock();
    if (shared_->raw_channel) co_return shared_->raw_channel;
  }
  std::shared_ptr<DataChannel> channel;
  {
    auto guard = co_await shared_->data_channel_lock.lock();
    channel = shared_->data_channel;
  }
  if (!channel) co_return velmora::err(io_error(IoErrorKind::Other, "WebRTC data channel is missing"));
  VELMORA_CO_TRY(auto raw, channel->detach());
  auto guard = co_await shared_->raw_channel_lock.lock();
  // Another caller may have stored a channel while the lock was free. The first one stored wins,
  // so all callers read and write through the same one.
  if (!shared_->raw_channel) shared_->raw_channel = std::move(raw);
  co_return shared_->raw_channel;
}

// Matters to send() and next() only until raw_channel() has cached a detached channel; a later
// replacement does not change that cached one.
boost::asio::awaitable<void> WebRtcStream::set_data_channel(std::shared_ptr<DataChannel> channel) {
  auto guard = co_await shared_->data_channel_lock.lock();
  shared_->data_channel = std::move(channel);
}

boost::asio::awaitable<std::shared_ptr<DataChannel>> WebRtcStream::data_channel() {
  auto guard = co_await shared_->data_channel_lock.lock();
  co_return shared_->data_channel;
}

// `partial` tells the caller whether a failure left the peer with the start of a message. Of three
// fragments, a failed first write leaves it false and the stream usable for another message; a
// failed second write sets it true. An oversized message is refused before anything is waited for
// or sent.
boost::asio::awaitable<Result<void, IoError>> WebRtcStream::write_fragments(std::span<const std::uint8_t> message,
                                                                           bool& partial) {
  partial = false;
  if (message.size() > kMaxFrameSize) co_return velmora::err(io_error(IoErrorKind::InvalidInput, "Overflow"));
  VELMORA_CO_TRY_VOID(co_await wait_open());
  VELMORA_CO_TRY(auto raw, co_await raw_channel());
  FragmentCursor cursor;
  velmora::Bytes fragment;
  bool written = false;
  for (;;) {
    const bool last = next_fragment(message, cursor, fragment);
    auto sent = co_await raw->write(fragment);
    if (!sent) {
      partial = written;
      co_return velmora::err(std::move(sent).error());
    }
    written = true;
    if (last) co_return Result<void, IoError>{};
  }
}

boost::asio::awaitable<Result<void, IoError>> WebRtcStream::send(std::span<const std::uint8_t> message) {
  // Copies of the record share it; keep it alive even if the caller drops its copy mid-send.
  auto keep = shared_;
  bool partial = false;
  // Zero means no time limit. The permit covers the whole message rather than single fragments,
  // and goes to the close if the write stopped partway.
  if (shared_->send_timeout_ms == 0) {
    auto permit = co_await shared_->send_gate.acquire();
    auto written = co_await write_fragments(message, partial);
    if (!written && partial) close_in_background(std::move(permit));
    co_return written;
  }

  auto& clock = *shared_->clock;
  // Each of the three waits gets the full limit, so with 5,000 ms a send may take up to about 15
  // s. The link is awaited before the gate, so a slow connect does not use up a permit.
  const auto limit = std::chrono::milliseconds(shared_->send_timeout_ms);
  auto opened = co_await velmora::async::timeout(clock, limit, wait_open());
  if (!opened) co_return velmora::err(io_error(IoErrorKind::TimedOut, "WebRTC connect timeout"));
  VELMORA_CO_TRY_VOID(std::move(*opened));

  auto permit = co_await velmora::async::timeout(clock, limit, shared_->send_gate.acquire());
  if (!permit) co_return velmora::err(io_error(IoErrorKind::TimedOut, "WebRTC send gate timeout"));

  auto written = co_await velmora::async::timeout(clock, limit, write_fragments(message, partial));
  // A time-out can cut the write off at any fragment, and `partial` is set only when a write
  // itself fails, so it cannot be relied on here and the connection is closed regardless.
  if (!written) {
    close_in_background(std::move(*permit));
    co_return velmora::err(io_error(IoErrorKind::TimedOut, "WebRTC send timeout"));
  }
  if (!*written && partial) close_in_background(std::move(*permit));
  co_return std::move(*written);
}

// Gives one whole message, nullopt once the channel has ended, or an error. The end and every
// error also close the connection, so a caller should stop reading after either. There is no time
// limit on the wait.
boost::asio::awaitable<Result<std::optional<velmora::Bytes>, IoError>> WebRtcStream::next() {
  auto keep = shared_;
  auto opened = co_await wait_open();
  if (!opened) {
    close_in_background();
    co_return velmora::err(io_error(IoErrorKind::Other, std::move(opened).error().message));
  }
  auto raw = co_await raw_channel();
  if (!raw) {
    close_in_background();
    co_return velmora::err(io_error(IoErrorKind::Other, std::move(raw).error().message));
  }

  // Held until a message is complete, so two callers cannot split its fragments between them; it
  // also guards the shared buffer and the reassembly.
  auto guard = co_await shared_->read_lock.lock();
  auto& buffer = shared_->receive_buffer;
  for (;;) {
    // The buffer starts out too small on the first read, grows once and is then reused by later
    // calls.
    if (buffer.size() < kReadWindow) buffer.resize(kReceiveBufferSize);
    auto read = co_await (*raw)->read(std::span(buffer).first(kReadWindow));
    if (!read) {
      shared_->reassembly.clear();
      close_in_background();
      co_return velmora::err(io_error(IoErrorKind::Other, "data channel read error: " + read.error().message));
    }
    const std::size_t n = *read;
    // A read of zero bytes is taken as the end, so a partly joined message is dropped rather than
    // returned.
    if (n == 0) {
      VELMORA_LOG_DEBUG(kLogTarget, "WebRTC data channel ended (reset or empty message)");
      shared_->reassembly.clear();
      close_in_background();
      co_return std::optional<velmora::Bytes>{};
    }
    shared_->bytes_received.fetch_add(n, std::memory_order_relaxed);
    // Checked before each push, so a frame limit changed between reads applies from the next
    // fragment on.
    if (shared_->reassembly.max_frame_size() != shared_->max_frame_size) {
      shared_->reassembly.set_max_frame_size(shared_->max_frame_size);
    }
    auto joined = shared_->reassembly.push(std::span(buffer).first(n));
    if (!joined) {
      close_in_background();
      co_return velmora::err(std::move(joined).error());
    }
    // No value yet means that more fragments are due, so the loop reads on.
    if (joined->has_value()) co_return std::move(*joined);
  }
}

void WebRtcStream::set_channel_binding(std::optional<std::array<std::uint8_t, 32>> digest) {
  std::lock_guard lock(shared_->channel_binding_lock);
  // Set under the lock, so whoever sees the flag true and then calls channel_binding() waits for
  // this call to finish and gets the digest. Passing nullopt clears both.
  shared_->channel_bound.store(digest.has_value(), std::memory_order_release);
  shared_->channel_binding = digest;
}

std::optional<std::array<std::uint8_t, 32>> WebRtcStream::channel_binding() const {
  std::lock_guard lock(shared_->channel_binding_lock);
  return shared_->channel_binding;
}

namespace {

class StreamChannel final : public transport::WebRtcChannel {
 public:
  explicit StreamChannel(WebRtcStream stream) : stream_(std::move(stream)) {}
  // A destructor cannot await, so the close is left to run in the background. It ends the
  // connection even if other copies of the stream remain.
  ~StreamChannel() override { stream_.close_in_background(); }

  // Takes the message by value because the stream's send() gets only a span: this coroutine's
  // frame keeps the bytes alive until the send is done.
  boost::asio::awaitable<Result<void, IoError>> send(velmora::Bytes message) override {
    co_return co_await stream_.send(message);
  }
  boost::asio::awaitable<Result<std::optional<velmora::Bytes>, IoError>> next() override {
    return stream_.next();
  }
  void set_channel_binding(std::optional<std::array<std::uint8_t, 32>> digest) override {
    stream_.set_channel_binding(digest);
  }

 private:
  WebRtcStream stream_;
};

}  // namespace

transport::Stream make_stream(WebRtcStream stream) {
  return transport::Stream(std::make_unique<StreamChannel>(std::move(stream)));
}

}  // namespace service::webrtc
