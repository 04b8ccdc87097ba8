#include "service/transport/framed_stream.hpp"

#include <sys/socket.h>

#include <algorithm>
#include <cstring>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/socket_base.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "service/transport/address.hpp"
#include "service/transport/deadline.hpp"
#include "velmora/base/result.hpp"

namespace service::transport {

namespace {

constexpr auto use_tuple = asio::as_tuple(asio::use_awaitable);

using reuse_port = asio::detail::socket_option::boolean<SOL_SOCKET, SO_REUSEPORT>;

asio::awaitable<velmora::Result<void, IoError>> connect_socket(tcp::socket& socket, tcp::endpoint target) {
  auto [ec] = co_await socket.async_connect(target, use_tuple);
  if (ec) co_return velmora::err(os_error(ec));
  co_return velmora::Result<void, IoError>{};
}

}  // namespace

asio::awaitable<velmora::Result<size_t, IoError>> TcpByteStream::read_some(std::span<uint8_t> into) {
  if (read_failure_) co_return velmora::err(*read_failure_);
  auto [ec, n] = co_await socket_.async_read_some(asio::buffer(into.data(), into.size()), use_tuple);
  if (ec == asio::error::eof) co_return size_t{0};
  if (ec == asio::error::operation_aborted) co_return velmora::err(os_error(ec));  // a wait given up (time limit)
  if (ec) {
    read_failure_ = os_error(ec);
    co_return velmora::err(*read_failure_);
  }
  co_return n;
}

asio::awaitable<velmora::Result<size_t, IoError>> TcpByteStream::write_some(std::span<const uint8_t> from) {
  if (write_failure_) co_return velmora::err(*write_failure_);
  auto [ec, n] = co_await socket_.async_write_some(asio::buffer(from.data(), from.size()), use_tuple);
  if (ec == asio::error::operation_aborted) co_return velmora::err(os_error(ec));  // a wait given up (time limit)
  if (ec) {
    write_failure_ = os_error(ec);
    co_return velmora::err(*write_failure_);
  }
  co_return n;
}

velmora::Result<tcp::socket, IoError> new_reusable_socket(const asio::any_io_executor& executor,
                                                          const tcp::endpoint& local) {
  tcp::socket socket(executor);
  boost::system::error_code ec;
  socket.open(local.protocol(), ec);
  if (ec) return velmora::err(os_error(ec));
  boost::system::error_code ignored;
  socket.set_option(reuse_port(true), ignored);
  socket.set_option(asio::socket_base::reuse_address(true), ignored);
  socket.bind(local, ec);
  if (ec) {
    socket.close(ignored);
    return velmora::err(os_error(ec));
  }
  return socket;
}

FramedStream::FramedStream(std::unique_ptr<ByteStream> connection, tcp::endpoint local_address,
                           velmora::async::Clock& clock)
    : connection_(std::move(connection)), clock_(&clock), local_address_(local_address) {
  // Payloads of at least a buffer's size are read straight into their own buffer (read_large_payload), so the
  // input buffer only ever needs room for smaller ones.
  codec_.reservation_limit = kBufferCapacity;
}

asio::awaitable<velmora::Result<FramedStream, IoError>> FramedStream::connect(std::string remote,
                                                                              std::optional<tcp::endpoint> local,
                                                                              uint64_t timeout_ms,
                                                                              velmora::async::Clock& clock) {
  auto executor = co_await asio::this_coro::executor;
  auto address = split_host_port(remote);
  if (!address) {
    const auto colon = remote.rfind(':');
    const bool bad_port = colon != std::string::npos && !parse_port(std::string_view(remote).substr(colon + 1));
    co_return velmora::err(
        io_error(IoErrorKind::InvalidInput, bad_port ? "invalid port value" : "invalid socket address"));
  }
  tcp::resolver resolver(executor);
  auto [resolve_ec, results] = co_await resolver.async_resolve(address->host, std::to_string(address->port),
                                                               tcp::resolver::numeric_service, use_tuple);
  if (resolve_ec) co_return velmora::err(os_error(resolve_ec));

  for (const auto& entry : results) {
    tcp::endpoint target = entry.endpoint();
    tcp::endpoint from = local ? *local
                               : (target.address().is_v6() ? tcp::endpoint(tcp::v6(), 0) : tcp::endpoint(tcp::v4(), 0));
    auto socket = new_reusable_socket(executor, from);
    if (!socket) continue;
    // A refused or timed-out address moves on to the next one; the socket closes at the end of the iteration.
    if (!co_await with_deadline(clock, timeout_ms, connect_socket(*socket, target))) continue;
    boost::system::error_code ignored;
    socket->set_option(tcp::no_delay(true), ignored);
    boost::system::error_code local_ec;
    auto local_address = socket->local_endpoint(local_ec);
    if (local_ec) co_return velmora::err(os_error(local_ec));
    co_return FramedStream(std::make_unique<TcpByteStream>(std::move(*socket)), local_address, clock);
  }
  co_return velmora::err(io_error(IoErrorKind::Other, "Failed to connect to " + remote));
}

asio::awaitable<velmora::Result<std::optional<velmora::Bytes>, IoError>> FramedStream::read_frame() {
  if (failed_) {
    failed_ = false;
    may_hold_frame_ = false;
    co_return std::optional<velmora::Bytes>{};
  }
  for (;;) {
    if (may_hold_frame_) {
      auto decoded = codec_.decode(read_buffer_);
      if (!decoded) {
        failed_ = true;
        co_return velmora::err(std::move(decoded).error());
      }
      if (decoded->has_value()) co_return std::move(*decoded);
      if (codec_.pending_length() >= kBufferCapacity && !end_of_input_) co_return co_await read_large_payload();
      if (end_of_input_) {
        if (read_buffer_.empty() && !codec_.payload_pending()) co_return std::optional<velmora::Bytes>{};
        failed_ = true;
        co_return velmora::err(io_error(IoErrorKind::Other, "bytes remaining on stream"));
      }
      may_hold_frame_ = false;
    }
    auto room = read_buffer_.prepare(1);
    auto n = co_await connection_->read_some(room);
    if (!n) {
      failed_ = true;
      co_return velmora::err(std::move(n).error());
    }
    if (*n == 0) {
      if (end_of_input_) co_return std::optional<velmora::Bytes>{};
      end_of_input_ = true;
    }
    read_buffer_.commit(*n);
    may_hold_frame_ = true;
  }
}

// A large payload is read from the connection into the buffer handed to the caller, with no copy through the input
// buffer. Reads ask for the rest of this payload only, so nothing of the next frame is taken. The buffer grows by
// at most the codec's reservation step ahead of the bytes received: a peer that announces a huge frame and sends
// little of it gets no room for the whole announced length.
asio::awaitable<velmora::Result<std::optional<velmora::Bytes>, IoError>> FramedStream::read_large_payload() {
  const size_t length = codec_.pending_length();
  size_t have = read_buffer_.size();
  velmora::Bytes payload(std::min(length, have + BytesCodec::kMaxReservation));
  if (have) std::memcpy(payload.data(), read_buffer_.data(), have);
  read_buffer_.clear();
  while (have < length) {
    if (have == payload.size()) payload.resize(std::min(length, have + BytesCodec::kMaxReservation));
    auto n = co_await connection_->read_some(std::span<uint8_t>(payload.data() + have, payload.size() - have));
    if (!n) {
      // The bytes of this payload received so far go back to the input buffer, where the codec's pending length
      // still counts them: a later call that reads on completes the same frame.
      read_buffer_.append(payload.data(), have);
      failed_ = true;
      co_return velmora::err(std::move(n).error());
    }
    if (*n == 0) {
      end_of_input_ = true;
      failed_ = true;
      co_return velmora::err(io_error(IoErrorKind::Other, "bytes remaining on stream"));
    }
    have += *n;
  }
  codec_.take_pending();
  may_hold_frame_ = false;
  co_return std::optional<velmora::Bytes>{std::move(payload)};
}

asio::awaitable<velmora::Result<std::optional<velmora::Bytes>, IoError>> FramedStream::next_frame() {
  for (;;) {
    auto frame = co_await read_frame();
    if (!frame || !frame->has_value() || !cipher_) co_return frame;
    velmora::Bytes& bytes = **frame;
    // Frames of 0 or 1 bytes cannot carry a seal, so they would reach the caller unauthenticated: they are
    // skipped instead of delivered (our own sender never produces them once a cipher is installed).
    if (bytes.size() <= 1) continue;
    auto opened = decrypt_frame_with_counter(*cipher_, bytes);
    if (!opened) co_return velmora::err(std::move(opened).error());
    co_return frame;
  }
}

asio::awaitable<velmora::Result<void, IoError>> FramedStream::flush() {
  while (!write_buffer_.empty()) {
    auto n = co_await connection_->write_some(write_buffer_.span());
    if (!n) co_return velmora::err(std::move(n).error());
    if (*n == 0) co_return velmora::err(io_error(IoErrorKind::WriteZero, "failed to write frame to transport"));
    write_buffer_.consume(*n);
  }
  co_return velmora::Result<void, IoError>{};
}

// Appends one frame to the output buffer: the payload as given, or sealed straight into its place after the header.
velmora::Result<void, IoError> FramedStream::append_frame(std::span<const uint8_t> payload, bool seal) {
  if (!seal) return codec_.encode(payload, write_buffer_);
  const size_t length = payload.size() + kSealOverhead;
  if (length > BytesCodec::kMaxFrameLength) return velmora::err(io_error(IoErrorKind::InvalidInput, "Overflow"));
  uint8_t header[4];
  const size_t header_size = BytesCodec::write_header(length, header);
  auto room = write_buffer_.prepare(header_size + length);
  std::memcpy(room.data(), header, header_size);
  cipher_->seal_into(payload, room.data() + header_size);
  write_buffer_.commit(header_size + length);
  return {};
}

asio::awaitable<velmora::Result<void, IoError>> FramedStream::send_frame_unbounded(std::span<const uint8_t> payload,
                                                                                   bool seal) {
  if (write_buffer_.size() >= kBufferCapacity) {
    VELMORA_CO_TRY_VOID(co_await flush());
  }
  VELMORA_CO_TRY_VOID(append_frame(payload, seal));
  co_return co_await flush();
}

asio::awaitable<velmora::Result<void, IoError>> FramedStream::send_frame(std::span<const uint8_t> payload, bool seal) {
  if (send_timeout_ms_ == 0) co_return co_await send_frame_unbounded(payload, seal);
  auto bounded = [this, payload, seal]() -> asio::awaitable<velmora::Result<bool, IoError>> {
    VELMORA_CO_TRY_VOID(co_await send_frame_unbounded(payload, seal));
    co_return true;
  };
  auto result = co_await with_deadline(*clock_, send_timeout_ms_, bounded());
  if (!result) co_return velmora::err(std::move(result).error());
  co_return velmora::Result<void, IoError>{};
}

asio::awaitable<velmora::Result<void, IoError>> FramedStream::send_bytes(std::span<const uint8_t> frame) {
  co_return co_await send_frame(frame, false);
}

asio::awaitable<velmora::Result<void, IoError>> FramedStream::send_raw(velmora::Bytes message) {
  co_return co_await send_frame(message, cipher_.has_value());
}

asio::awaitable<velmora::Result<void, IoError>> FramedStream::send_message(std::span<const uint8_t> message) {
  co_return co_await send_frame(message, cipher_.has_value());
}

}  // namespace service::transport
