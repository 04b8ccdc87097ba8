// Sending and receiving on a WebSocket transport.
#include "service/transport/websocket.hpp"

#include "service/transport/deadline.hpp"
#include "velmora/log/log.hpp"

namespace service::transport {

namespace {

constexpr std::string_view kLogModule = "rvk_common::websocket";

}  // namespace

WebSocketTransport::WebSocketTransport(std::unique_ptr<WebSocketConnection> connection,
                                       asio::ip::tcp::endpoint peer_addr, std::uint64_t send_timeout_ms,
                                       velmora::async::Clock& clock)
    : connection_(std::move(connection)), peer_addr_(peer_addr), send_timeout_ms_(send_timeout_ms), clock_(&clock) {}

asio::awaitable<velmora::Result<void, IoError>> WebSocketTransport::send_bytes(std::span<const std::uint8_t> message) {
  if (send_timeout_ms_ == 0) co_return co_await connection_->write_binary(message);
  auto bounded = [](WebSocketConnection& connection,
                    std::span<const std::uint8_t> bytes) -> asio::awaitable<velmora::Result<bool, IoError>> {
    VELMORA_CO_TRY_VOID(co_await connection.write_binary(bytes));
    co_return true;
  };
  auto result = co_await with_deadline(*clock_, send_timeout_ms_, bounded(*connection_, message));
  if (!result) co_return velmora::err(std::move(result).error());
  co_return velmora::Result<void, IoError>{};
}

asio::awaitable<velmora::Result<void, IoError>> WebSocketTransport::send_raw(velmora::Bytes message) {
  co_return co_await send_message(message);
}

asio::awaitable<velmora::Result<void, IoError>> WebSocketTransport::send_message(std::span<const std::uint8_t> message) {
  if (!cipher_) co_return co_await send_bytes(message);
  cipher_->seal_into(message, connection_->prepare_binary(message.size() + kSealOverhead).data());
  co_return co_await send_prepared();
}

asio::awaitable<velmora::Result<void, IoError>> WebSocketTransport::send_prepared() {
  if (send_timeout_ms_ == 0) co_return co_await connection_->write_prepared();
  auto bounded = [](WebSocketConnection& connection) -> asio::awaitable<velmora::Result<bool, IoError>> {
    VELMORA_CO_TRY_VOID(co_await connection.write_prepared());
    co_return true;
  };
  auto result = co_await with_deadline(*clock_, send_timeout_ms_, bounded(*connection_));
  if (!result) co_return velmora::err(std::move(result).error());
  co_return velmora::Result<void, IoError>{};
}

asio::awaitable<velmora::Result<std::optional<velmora::Bytes>, IoError>> WebSocketTransport::next() {
  for (;;) {
    if (ended_) co_return std::optional<velmora::Bytes>{};
    auto read = co_await connection_->read();
    if (!read) {
      ended_ = true;
      if (read.error().closed) co_return std::optional<velmora::Bytes>{};
      VELMORA_LOG_ERROR(kLogModule, "{}", read.error().text);
      co_return velmora::err(io_error(IoErrorKind::Other, "WebSocket protocol error: " + read.error().text));
    }
    WebSocketConnection::Message& message = *read;
    if (message.kind == WebSocketConnection::Kind::Text) {
      if (cipher_)
        co_return velmora::err(
            io_error(IoErrorKind::InvalidData, "WebSocket text frame received after encryption was enabled"));
      co_return std::optional<velmora::Bytes>{std::move(message.payload)};
    }
    if (cipher_) {
      // Messages of 0 or 1 bytes cannot carry a seal: once sealed, they would reach the caller unauthenticated.
      if (message.payload.size() <= 1) continue;
      VELMORA_CO_TRY_VOID(decrypt_frame_with_counter(*cipher_, message.payload));
    }
    co_return std::optional<velmora::Bytes>{std::move(message.payload)};
  }
}

}  // namespace service::transport
