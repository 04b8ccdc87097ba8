#pragma once
// The WebSocket connection of one kind of TCP stream (plain, or TLS through one of the backends), on Beast.

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/stream_traits.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>

#include "service/transport/websocket.hpp"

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

  asio::awaitable<velmora::Result<void, IoError>> write_binary(std::span<const std::uint8_t> message) override {
    ws_.binary(true);
    auto [ec, n] = co_await ws_.async_write(asio::buffer(message.data(), message.size()),
                                            asio::as_tuple(asio::use_awaitable));
    (void)n;
    if (ec) co_return velmora::err(io_error(IoErrorKind::Other, ec.message()));
    co_return velmora::Result<void, IoError>{};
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
  websocket::stream<NextLayer> ws_;
  beast::flat_buffer buffer_;
  bool peer_sent_close_ = false;
};

}  // namespace service::transport::detail
