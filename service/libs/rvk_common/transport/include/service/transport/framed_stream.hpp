#pragma once
// A message stream over one TCP connection (direct or tunnelled through a proxy): frames of the frame codec in
// both directions, sealed with the session cipher once one is installed.

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "service/transport/byte_buffer.hpp"
#include "service/transport/byte_stream.hpp"
#include "service/transport/bytes_codec.hpp"
#include "service/transport/io_error.hpp"
#include "service/transport/session_cipher.hpp"
#include "velmora/async/clock.hpp"
#include "velmora/base/result.hpp"

namespace service::transport {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

// An unconnected TCP socket of the local address's family with SO_REUSEPORT and SO_REUSEADDR set (failures of
// either ignored), bound to `local`. A bind failure closes the socket and is returned.
velmora::Result<tcp::socket, IoError> new_reusable_socket(const asio::any_io_executor& executor,
                                                          const tcp::endpoint& local);

class FramedStream {
 public:
  static constexpr size_t kBufferCapacity = 8192;

  // Wraps an established connection: default codec, no cipher, send timeout 0. The send timeout runs on `clock`,
  // which must outlive the stream.
  FramedStream(std::unique_ptr<ByteStream> connection, tcp::endpoint local_address,
               velmora::async::Clock& clock = velmora::async::real_clock());
  FramedStream(FramedStream&&) noexcept = default;
  FramedStream& operator=(FramedStream&&) noexcept = default;

  // Resolves `remote` ("host:port", an IPv6 literal in brackets) and tries each address in the resolver's order
  // within `timeout_ms` each, from `local` or the unspecified address of the remote's family. Fails with the
  // resolver's error, or "Failed to connect to <remote>" when no address connects. The time limits run on `clock`,
  // which the stream keeps for its send timeout.
  static asio::awaitable<velmora::Result<FramedStream, IoError>> connect(
      std::string remote, std::optional<tcp::endpoint> local, uint64_t timeout_ms,
      velmora::async::Clock& clock = velmora::async::real_clock());

  // The next plain frame; nullopt at end of stream. After a failure the next call answers end of stream once.
  asio::awaitable<velmora::Result<std::optional<velmora::Bytes>, IoError>> next_frame();

  // Seals the message when a cipher is installed, then sends it as one frame.
  asio::awaitable<velmora::Result<void, IoError>> send_raw(velmora::Bytes message);
  // The same for a message the caller keeps: sealing and framing write into the output buffer, so nothing of the
  // caller's bytes is needed once the call returns.
  asio::awaitable<velmora::Result<void, IoError>> send_message(std::span<const uint8_t> message);
  // Sends one frame as given, bounded by the send timeout (0: unbounded).
  asio::awaitable<velmora::Result<void, IoError>> send_bytes(std::span<const uint8_t> frame);

  const tcp::endpoint& local_address() const { return local_address_; }
  uint64_t send_timeout_ms() const { return send_timeout_ms_; }
  void set_send_timeout_ms(uint64_t ms) { send_timeout_ms_ = ms; }

  const std::optional<SessionCipher>& cipher() const { return cipher_; }
  // Replaces the cipher; the old one's keys are wiped when it is destroyed here.
  void set_cipher(SessionCipher cipher) { cipher_.emplace(std::move(cipher)); }

  BytesCodec& codec() { return codec_; }

 private:
  velmora::Result<void, IoError> append_frame(std::span<const uint8_t> payload, bool seal);
  asio::awaitable<velmora::Result<void, IoError>> send_frame(std::span<const uint8_t> payload, bool seal);
  asio::awaitable<velmora::Result<void, IoError>> send_frame_unbounded(std::span<const uint8_t> payload, bool seal);
  asio::awaitable<velmora::Result<void, IoError>> flush();
  asio::awaitable<velmora::Result<std::optional<velmora::Bytes>, IoError>> read_frame();
  asio::awaitable<velmora::Result<std::optional<velmora::Bytes>, IoError>> read_large_payload();

  std::unique_ptr<ByteStream> connection_;
  velmora::async::Clock* clock_;  // not owned
  BytesCodec codec_;
  ByteBuffer read_buffer_{kBufferCapacity};
  ByteBuffer write_buffer_{kBufferCapacity};
  tcp::endpoint local_address_;
  std::optional<SessionCipher> cipher_;
  uint64_t send_timeout_ms_ = 0;
  bool end_of_input_ = false;
  bool may_hold_frame_ = false;
  bool failed_ = false;
};

}  // namespace service::transport
