#pragma once
// The WebSocket connection of one kind of TCP stream (plain, or TLS through one of the backends), on Beast.

#include <cstring>
#include <memory>
#include <optional>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/stream_traits.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>

#include "service/transport/websocket.hpp"
#include "websocket_frame.hpp"

namespace service::transport::detail {

namespace beast = boost::beast;
namespace websocket = boost::beast::websocket;

// Room for a whole 64 KiB message and its frame header, so that a message goes out in one write (Beast masks the
// client's bytes in this buffer; its default of 4 KiB would cut every message into 4 KiB writes and TLS records).
inline constexpr std::size_t kWebSocketWriteBuffer = 64 * 1024 + 16;

template <class NextLayer>
class BeastConnection final : public WebSocketConnection {
 public:
  template <class... Args>
  explicit BeastConnection(Args&&... args) : ws_(std::forward<Args>(args)...) {
    ws_.write_buffer_bytes(kWebSocketWriteBuffer);
    ws_.control_callback([this](websocket::frame_type kind, beast::string_view) {
      if (kind == websocket::frame_type::close) peer_sent_close_ = true;
    });
  }

  // The control callback holds `this`.
  BeastConnection(const BeastConnection&) = delete;
  BeastConnection& operator=(const BeastConnection&) = delete;

  websocket::stream<NextLayer>& ws() { return ws_; }

  // A message of up to one write buffer goes out as one frame written here (see websocket_frame.hpp); a longer
  // one, or any message once the connection is closing, goes through the library, which cuts it into frames of
  // the write buffer's size (or reports the closed connection).
  asio::awaitable<velmora::Result<void, IoError>> write_binary(std::span<const std::uint8_t> message) override {
    if (write_failure_) co_return velmora::err(*write_failure_);
    if (!writes_own_frame(message.size())) co_return co_await library_write(message);
    MaskKey key;
    if (!new_mask_key(key)) co_return velmora::err(io_error(IoErrorKind::Other, "no random masking key"));
    mask_copy(message, room(message.size()).data(), key);
    co_return co_await write_frame(message.size(), key);
  }

  std::span<std::uint8_t> prepare_binary(std::size_t size) override {
    prepared_ = size;
    return room(size);
  }

  asio::awaitable<velmora::Result<void, IoError>> write_prepared() override {
    if (write_failure_) co_return velmora::err(*write_failure_);
    const std::span<std::uint8_t> message(send_.get() + kMaxClientFrameHeader, prepared_);
    velmora::Result<void, IoError> written;
    if (!writes_own_frame(message.size())) {
      written = co_await library_write(message);
    } else {
      MaskKey key;
      if (!new_mask_key(key)) co_return velmora::err(io_error(IoErrorKind::Other, "no random masking key"));
      mask_in_place(message, key);
      written = co_await write_frame(message.size(), key);
    }
    // The room stays for messages of the usual sizes; one rare large message does not keep its memory.
    if (send_capacity_ > kKeptSendRoom) {
      send_.reset();
      send_capacity_ = 0;
    }
    co_return written;
  }

  asio::awaitable<velmora::Result<Message, ReadError>> read() override {
    buffer_.clear();
    auto [ec, n] = co_await ws_.async_read(buffer_, asio::as_tuple(asio::use_awaitable));
    (void)n;
    // Once the peer's close frame is in, the stream has ended cleanly: a peer that drops the TCP connection
    // right after its close frame makes our reply or the socket's shutdown fail (ENOTCONN, EPIPE, reset), and
    // that failure is no reason to call the end an error.
    if (ec) co_return velmora::err(ReadError{ec == websocket::error::closed || peer_sent_close_, ec.message()});
    Message message;
    message.kind = ws_.got_text() ? Kind::Text : Kind::Binary;
    const auto data = buffer_.data();
    const auto* bytes = static_cast<const std::uint8_t*>(data.data());
    message.payload.assign(bytes, bytes + data.size());
    buffer_.clear();
    co_return std::move(message);
  }

  velmora::Result<asio::ip::tcp::endpoint, IoError> peer_address() const override {
    boost::system::error_code ec;
    auto endpoint = beast::get_lowest_layer(ws_).remote_endpoint(ec);
    if (ec) return velmora::err(os_error(ec));
    return endpoint;
  }

 private:
  static constexpr std::size_t kKeptSendRoom = 1024 * 1024;

  bool writes_own_frame(std::size_t size) const { return size <= kWebSocketWriteBuffer && ws_.is_open(); }

  // The send buffer's payload room for `size` bytes, after room for the longest header.
  std::span<std::uint8_t> room(std::size_t size) {
    const std::size_t needed = kMaxClientFrameHeader + size;
    if (needed > send_capacity_) {
      send_ = std::make_unique_for_overwrite<std::uint8_t[]>(needed);
      send_capacity_ = needed;
    }
    return {send_.get() + kMaxClientFrameHeader, size};
  }

  asio::awaitable<velmora::Result<void, IoError>> library_write(std::span<const std::uint8_t> message) {
    ws_.binary(true);
    auto [ec, n] = co_await ws_.async_write(asio::buffer(message.data(), message.size()),
                                            asio::as_tuple(asio::use_awaitable));
    (void)n;
    if (ec) co_return velmora::err(write_error(ec));
    co_return velmora::Result<void, IoError>{};
  }

  // The header before the masked payload in the send buffer, and both in one write.
  asio::awaitable<velmora::Result<void, IoError>> write_frame(std::size_t size, const MaskKey& key) {
    std::uint8_t* payload = send_.get() + kMaxClientFrameHeader;
    const std::size_t header = write_binary_frame_header(payload, size, key);
    auto [ec, n] = co_await asio::async_write(ws_.next_layer(), asio::buffer(payload - header, header + size),
                                              asio::as_tuple(asio::use_awaitable));
    (void)n;
    if (ec) {
      write_failure_ = write_error(ec);
      co_return velmora::err(*write_failure_);
    }
    co_return velmora::Result<void, IoError>{};
  }

  // The library's or the socket's text; a system error keeps its number, so that a write cut off by the send
  // time-out is told apart from other failures and reported as the time-out.
  static IoError write_error(const boost::system::error_code& ec) {
    IoError error = io_error(IoErrorKind::Other, ec.message());
    if (ec.category() == boost::system::system_category() || ec.category() == boost::system::generic_category())
      error.os_code = ec.value();
    return error;
  }

  websocket::stream<NextLayer> ws_;
  beast::flat_buffer buffer_;
  std::unique_ptr<std::uint8_t[]> send_;
  std::size_t send_capacity_ = 0;
  std::size_t prepared_ = 0;
  bool peer_sent_close_ = false;
  // The error of a frame of our own that did not go out whole: every later write fails with it, without touching
  // the socket, as the library's own writes do after a failed or cut-off one. The library knows nothing of these
  // writes and still calls the connection open. A frame cut off by the send time-out may have left its first
  // bytes on the wire, and a next frame would be read by the peer as the rest of that one's payload; after a
  // write the socket refused (the peer went away), the socket's readiness for writing was reported and taken, so
  // another wait for it would never end.
  std::optional<IoError> write_failure_;
};

}  // namespace service::transport::detail
