#pragma once
// The owned, type-erased bidirectional byte stream under a framed stream: a plain TCP socket, or a tunnel
// through a proxy. One task uses it at a time; dropping it closes the connection.

#include <cstdint>
#include <memory>
#include <optional>
#include <span>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "service/transport/io_error.hpp"
#include "velmora/base/result.hpp"

namespace service::transport {

namespace asio = boost::asio;

class ByteStream {
 public:
  virtual ~ByteStream() = default;
  // Reads at least one byte into `into`; 0 means end of input. Cancellation yields an error of kind Other.
  virtual asio::awaitable<velmora::Result<size_t, IoError>> read_some(std::span<uint8_t> into) = 0;
  // Writes some of `from`; a result of 0 means the stream accepted nothing.
  virtual asio::awaitable<velmora::Result<size_t, IoError>> write_some(std::span<const uint8_t> from) = 0;
};

// Writes every byte of `bytes`; a write that accepts nothing fails with WriteZero "failed to write whole buffer".
asio::awaitable<velmora::Result<void, IoError>> write_all(ByteStream& stream, std::span<const uint8_t> bytes);
// Fills `into` exactly; the end of input first fails with InvalidData `on_end`.
asio::awaitable<velmora::Result<void, IoError>> read_exact(ByteStream& stream, std::span<uint8_t> into,
                                                           const char* on_end);

class TcpByteStream final : public ByteStream {
 public:
  explicit TcpByteStream(asio::ip::tcp::socket socket) : socket_(std::move(socket)) {}
  asio::awaitable<velmora::Result<size_t, IoError>> read_some(std::span<uint8_t> into) override;
  asio::awaitable<velmora::Result<size_t, IoError>> write_some(std::span<const uint8_t> from) override;
  asio::ip::tcp::socket& socket() { return socket_; }

 private:
  asio::ip::tcp::socket socket_;
  // The error of a read or a write the socket refused (the peer went away, the connection was reset): every
  // later read or write, in that direction, fails with it without touching the socket. The socket's readiness
  // was reported and taken by the refused operation, so another wait for it would never end.
  std::optional<IoError> read_failure_;
  std::optional<IoError> write_failure_;
};

}  // namespace service::transport
