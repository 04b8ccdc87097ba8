#pragma once
// A byte stream with a read buffer in front of it, for handshakes that read a reply line by line and then hand the
// connection on: bytes the peer sent after the reply stay in the buffer and are delivered as stream data first.
// Writes go straight through (the framed stream above it keeps its own output buffer and flushes every frame).

#include <cstddef>
#include <memory>
#include <string>

#include "service/transport/byte_buffer.hpp"
#include "service/transport/byte_stream.hpp"

namespace service::transport {

class BufferedStream final : public ByteStream {
 public:
  static constexpr size_t kCapacity = 8192;

  explicit BufferedStream(std::unique_ptr<ByteStream> inner);

  asio::awaitable<velmora::Result<size_t, IoError>> read_some(std::span<uint8_t> into) override;
  asio::awaitable<velmora::Result<size_t, IoError>> write_some(std::span<const uint8_t> from) override;

  // Appends bytes up to and including the next LF to `line` and returns how many were appended (0 at end of
  // input). A line that would take `line` past `limit` bytes is cut there, so a peer that never sends LF cannot
  // make the text grow without end; the caller sees the length and refuses it.
  asio::awaitable<velmora::Result<size_t, IoError>> read_line(std::string& line, size_t limit);

  // Bytes received and not yet read.
  size_t buffered() const { return buffer_.size(); }
  ByteStream& inner() { return *inner_; }

 private:
  asio::awaitable<velmora::Result<size_t, IoError>> fill();

  std::unique_ptr<ByteStream> inner_;
  ByteBuffer buffer_{kCapacity};
};

}  // namespace service::transport
