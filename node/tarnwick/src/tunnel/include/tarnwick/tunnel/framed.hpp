#pragma once
// Length-prefixed framing of the stream tunnels (TCP and unix sockets).
//
// Frame on the wire, back to back:
//   0-3   u32 L, little-endian: the number of bytes after these four (16 <= L <= the kind's limit)
//   4-19  PeerManagerHeader
//   20..  payload
// In memory a frame is exactly a ZCPacket of kind TCP (the prefix is that kind's head room).
//
// The reader checks the prefix as soon as its four bytes are there, before any body byte; it cuts each frame
// off its read buffer without copying. The writer queues frames and writes up to 64 at a time with one vectored
// send (sendmsg, MSG_NOSIGNAL).

#include <sys/socket.h>

#include <array>
#include <cerrno>
#include <deque>
#include <memory>
#include <tuple>
#include <utility>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/system/system_error.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "tarnwick/tunnel/tunnel.hpp"
#include "velmora/base/byte_order.hpp"
#include "velmora/log/log.hpp"

namespace tarnwick::tunnel {

inline constexpr std::size_t kTcpFrameLimit = 2000;
inline constexpr std::size_t kUnixFrameLimit = 4096;
inline constexpr std::size_t kMaxFramesPerWrite = 64;
inline constexpr std::string_view kFramedTarget = "tarnwick::tunnel::common";

// Writes the length prefix into the first four bytes of a TCP-kind packet of at least four bytes.
inline void write_frame_prefix(ZCPacket& framed) {
  velmora::store_le32(framed.inner().data(), static_cast<std::uint32_t>(framed.size() - 4));
}

// Encodes one packet as a frame: re-kinds it to TCP (four bytes of head room) and writes the length prefix.
// Fails with "packet too short" when fewer than four bytes are left.
inline TunnelResult<ByteBuf> encode_frame(ZCPacket packet) {
  ZCPacket framed = std::move(packet).convert_type(ZCPacketType::TCP);
  if (framed.size() < 4) return velmora::err(invalid_packet("packet too short"));
  write_frame_prefix(framed);
  return std::move(framed).into_inner();
}

template <class Socket>
class FramedReader final : public ZCPacketStream {
 public:
  FramedReader(std::shared_ptr<Socket> socket, std::size_t limit, std::size_t initial_capacity)
      : socket_(std::move(socket)), buf_(initial_capacity), limit_(limit) {}

  // A frame that is already whole in the read buffer, cut off without reading or waiting. None whenever next()
  // has more to do: the frame is incomplete, its prefix is out of range, or the reader has failed.
  std::optional<ZCPacket> try_next() override {
    if (failure_ || buf_.size() < 4) return std::nullopt;
    std::size_t body = buffered_body_length();
    if (body > limit_ || body < 16 || buf_.size() < body + 4) return std::nullopt;
    return ZCPacket(buf_.split_to(body + 4), ZCPacketType::TCP);
  }

  bool holds_packet() const override {
    if (failure_ || buf_.size() < 4) return false;
    const std::size_t body = buffered_body_length();
    return body <= limit_ && body >= 16 && buf_.size() >= body + 4;
  }

  asio::awaitable<StreamItem> next() override {
    for (;;) {
      if (failure_) {
        velmora::log::event(velmora::log::Level::Warn, kFramedTarget,
                            "poll_next on a failed FramedReader, " + debug_string(*failure_));
        co_return std::nullopt;
      }
      if (buf_.size() >= 4) {
        std::size_t body = buffered_body_length();
        if (body > limit_) {
          failure_ = invalid_packet("body too long");
          co_return StreamItem(velmora::err(*failure_));
        }
        if (body < 16) {
          failure_ = invalid_packet("body too short");
          co_return StreamItem(velmora::err(*failure_));
        }
        if (buf_.size() >= body + 4) co_return StreamItem(ZCPacket(buf_.split_to(body + 4), ZCPacketType::TCP));
      }
      // Fresh read room comes in chunks of 16 frames, so one receive can take in many frames; frames cut off a
      // chunk share it until the last of them is gone.
      if (buf_.capacity() < limit_ && buf_.spare() < 2 * limit_) buf_.reserve(2 * limit_, 16 * limit_);
      if (buf_.spare() == 0) buf_.reserve(64);
      auto room = buf_.spare_room();
      boost::system::error_code ec;
      std::size_t n = 0;
      bool done = false;
      if (read_now_) {
        // The socket told of an error or of its end last time. It stays readable, so no new readiness comes, and
        // the runtime, which saw the last read drain the socket, would wait for one for good: this read asks the
        // socket itself, and only a socket with nothing to say is waited on.
        read_now_ = false;
        std::tie(ec, n) = read_without_waiting(room.data(), room.size());
        done = ec != asio::error::would_block && ec != asio::error::try_again;
      }
      if (!done) {
        auto [waited_ec, waited_n] = co_await socket_->async_read_some(asio::buffer(room.data(), room.size()),
                                                                       asio::as_tuple(asio::use_awaitable));
        ec = waited_ec;
        n = waited_n;
      }
      if (ec == asio::error::operation_aborted) {
        // A wait given up by its caller (a time limit, a lost race, a task ended) ends cancelled, as every other
        // wait does: read as a broken socket it would pass for an error of the stream and win over the time limit.
        // Only a socket closed under the read is the stream's error.
        auto state = co_await asio::this_coro::cancellation_state;
        if (state.cancelled() != asio::cancellation_type::none) throw boost::system::system_error(ec);
      }
      if (ec == asio::error::eof || (!ec && n == 0)) {
        read_now_ = true;
        co_return std::nullopt;
      }
      if (ec) {
        read_now_ = true;
        co_return StreamItem(velmora::err(io_error(ec)));
      }
      buf_.commit(n);
    }
  }

 private:
  // L of the frame at the front of the buffer (at least four bytes buffered).
  std::size_t buffered_body_length() const { return velmora::load_le32(buf_.data()); }

  // One read from the socket that does not wait: the bytes read (0: the peer closed) or the error, would_block
  // when the socket has nothing yet (and for a stream without a descriptor, which is always waited on).
  std::pair<boost::system::error_code, std::size_t> read_without_waiting(std::uint8_t* into, std::size_t size) {
    if constexpr (requires(Socket& s) { s.native_handle(); }) {
      for (;;) {
        const ssize_t got = ::recv(socket_->native_handle(), into, size, MSG_DONTWAIT);
        if (got >= 0) return {boost::system::error_code(), static_cast<std::size_t>(got)};
        if (errno != EINTR) return {boost::system::error_code(errno, asio::error::get_system_category()), 0};
      }
    } else {
      return {asio::error::would_block, 0};
    }
  }

  std::optional<TunnelError> failure_;
  std::shared_ptr<Socket> socket_;
  ByteBuf buf_;
  std::size_t limit_;
  // The last read ended in an error or the end of the stream: the next one asks the socket before waiting.
  bool read_now_ = false;
};

template <class Socket>
class FramedWriter final : public ZCPacketSink {
 public:
  explicit FramedWriter(std::shared_ptr<Socket> socket) : socket_(std::move(socket)) {}
  ~FramedWriter() override {
    if (shut_on_drop_) {
      boost::system::error_code ignored;
      socket_->shutdown(Socket::shutdown_send, ignored);
    }
  }

  // Fewer than 64 frames queued: ready at once, as wait_ready() would report (with its trace event).
  bool ready_now() override {
    if (queue_.size() >= kMaxFramesPerWrite) return false;
    if (velmora::log::level_enabled(velmora::log::Level::Trace)) {
      velmora::log::event(velmora::log::Level::Trace, kFramedTarget, "ready to send",
                          {{"bufs_cnt", std::to_string(queue_.size())}});
    }
    return true;
  }

  asio::awaitable<VoidResult> wait_ready() override {
    if (ready_now()) co_return VoidResult{};
    co_return co_await flush();
  }

  VoidResult push(ZCPacket packet) override {
    ZCPacket framed = std::move(packet).convert_type(ZCPacketType::TCP);
    if (framed.size() < 4) return velmora::err(invalid_packet("packet too short"));
    write_frame_prefix(framed);
    queue_.push_back(std::move(framed).into_inner());
    return {};
  }

  // One non-blocking send of the frame while nothing is queued: whole, or its rest queued (a full socket may take
  // part of a frame), or refused when the socket takes nothing now.
  TunnelResult<WriteNow> write_now(ZCPacket& packet) override {
    if constexpr (requires(Socket& s) { s.native_handle(); }) {
      if (!queue_.empty()) return WriteNow::Refused;
      packet = std::move(packet).convert_type(ZCPacketType::TCP);
      if (packet.size() < 4) return velmora::err(invalid_packet("packet too short"));
      write_frame_prefix(packet);
      const ByteBuf& frame = packet.inner();
      ssize_t n = -1;
      do {
        n = ::send(socket_->native_handle(), frame.data(), frame.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
      } while (n < 0 && errno == EINTR);
      if (n < 0) {
        if (errno == EAGAIN || errno == EWOULDBLOCK) return WriteNow::Refused;
        return velmora::err(io_error(boost::system::error_code(errno, asio::error::get_system_category())));
      }
      if (static_cast<std::size_t>(n) < frame.size()) {
        queue_.push_back(std::move(packet).into_inner());
        front_written_ = static_cast<std::size_t>(n);
        return WriteNow::Queued;
      }
      if (velmora::log::level_enabled(velmora::log::Level::Trace)) {
        velmora::log::event(velmora::log::Level::Trace, kFramedTarget, "flushed", {{"remaining", "0"}});
      }
      return WriteNow::Written;
    } else {
      (void)packet;
      return WriteNow::Refused;
    }
  }

  asio::awaitable<VoidResult> flush() override {
    while (!queue_.empty()) {
      std::array<asio::const_buffer, kMaxFramesPerWrite> bufs;
      std::size_t count = 0;
      std::size_t skip = front_written_;
      for (auto it = queue_.begin(); it != queue_.end() && count < kMaxFramesPerWrite; ++it, skip = 0) {
        if (it->size() > skip) bufs[count++] = asio::const_buffer(it->data() + skip, it->size() - skip);
      }
      if (count == 0) {
        queue_.clear();
        front_written_ = 0;
        break;
      }
      auto [ec, n] = co_await socket_->async_write_some(
          std::span<const asio::const_buffer>(bufs.data(), count), asio::as_tuple(asio::use_awaitable));
      if (ec) co_return velmora::err(io_error(ec));
      if (n == 0) co_return velmora::err(write_zero_error());
      advance(n);
    }
    if (velmora::log::level_enabled(velmora::log::Level::Trace)) {
      velmora::log::event(velmora::log::Level::Trace, kFramedTarget, "flushed", {{"remaining", "0"}});
    }
    co_return VoidResult{};
  }

  asio::awaitable<VoidResult> close() override {
    auto flushed = co_await flush();
    if (!flushed) co_return flushed;
    boost::system::error_code ec;
    socket_->shutdown(Socket::shutdown_send, ec);
    if (ec && ec != asio::error::not_connected) co_return velmora::err(io_error(ec));
    shut_on_drop_ = false;
    co_return VoidResult{};
  }

  std::size_t queued_frames() const { return queue_.size(); }

 private:
  void advance(std::size_t n) {
    while (n > 0 && !queue_.empty()) {
      std::size_t left = queue_.front().size() - front_written_;
      if (n >= left) {
        n -= left;
        queue_.pop_front();
        front_written_ = 0;
      } else {
        front_written_ += n;
        n = 0;
      }
    }
  }

  std::deque<ByteBuf> queue_;
  std::size_t front_written_ = 0;
  std::shared_ptr<Socket> socket_;
  bool shut_on_drop_ = true;
};

// The stream tunnel over a connected socket: a reader with the kind's frame limit (also its first read-buffer
// size) and a writer, each holding one share of the socket.
template <class Socket>
TunnelPtr make_framed_tunnel(Socket socket, std::size_t limit, TunnelInfo info) {
  auto shared = std::make_shared<Socket>(std::move(socket));
  return std::make_unique<TunnelWrapper>(std::make_unique<FramedReader<Socket>>(shared, limit, limit),
                                         std::make_unique<FramedWriter<Socket>>(shared), std::move(info));
}

}  // namespace tarnwick::tunnel
