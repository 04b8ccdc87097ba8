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

#include <array>
#include <deque>
#include <memory>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "tunnel/log.hpp"
#include "tunnel/tunnel.hpp"

namespace tarnwick::tunnel {

inline constexpr std::size_t kTcpFrameLimit = 2000;
inline constexpr std::size_t kUnixFrameLimit = 4096;
inline constexpr std::size_t kMaxFramesPerWrite = 64;
inline constexpr std::string_view kFramedTarget = "tarnwick::tunnel::common";

// Encodes one packet as a frame: re-kinds it to TCP (four bytes of head room) and writes the length prefix.
// Fails with "packet too short" when fewer than four bytes are left.
inline TunnelResult<ByteBuf> encode_frame(ZCPacket packet) {
  ZCPacket framed = std::move(packet).convert_type(ZCPacketType::TCP);
  if (framed.size() < 4) return velmora::err(invalid_packet("packet too short"));
  auto len = static_cast<std::uint32_t>(framed.size() - 4);
  std::uint8_t* p = framed.bytes().data();
  p[0] = std::uint8_t(len);
  p[1] = std::uint8_t(len >> 8);
  p[2] = std::uint8_t(len >> 16);
  p[3] = std::uint8_t(len >> 24);
  return std::move(framed).into_inner();
}

template <class Socket>
class FramedReader final : public ZCPacketStream {
 public:
  FramedReader(std::shared_ptr<Socket> socket, std::size_t limit, std::size_t initial_capacity)
      : socket_(std::move(socket)), buf_(initial_capacity), limit_(limit) {}

  asio::awaitable<StreamItem> next() override {
    for (;;) {
      if (failure_) {
        log(LogLevel::Warn, kFramedTarget, "poll_next on a failed FramedReader, " + debug_string(*failure_));
        co_return std::nullopt;
      }
      if (buf_.size() >= 4) {
        const std::uint8_t* p = buf_.data();
        std::size_t body = std::size_t(p[0]) | (std::size_t(p[1]) << 8) | (std::size_t(p[2]) << 16) |
                           (std::size_t(p[3]) << 24);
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
      auto [ec, n] = co_await socket_->async_read_some(asio::buffer(room.data(), room.size()),
                                                       asio::as_tuple(asio::use_awaitable));
      if (ec == asio::error::eof) co_return std::nullopt;
      if (ec) co_return StreamItem(velmora::err(io_error(ec)));
      if (n == 0) co_return std::nullopt;
      buf_.commit(n);
    }
  }

 private:
  std::optional<TunnelError> failure_;
  std::shared_ptr<Socket> socket_;
  ByteBuf buf_;
  std::size_t limit_;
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

  asio::awaitable<VoidResult> wait_ready() override {
    if (queue_.size() < kMaxFramesPerWrite) {
      if (log_enabled(LogLevel::Trace)) {
        log(LogLevel::Trace, kFramedTarget, "ready to send", {{"bufs_cnt", std::to_string(queue_.size())}});
      }
      co_return VoidResult{};
    }
    co_return co_await flush();
  }

  VoidResult push(ZCPacket packet) override {
    auto frame = encode_frame(std::move(packet));
    if (!frame) return velmora::err(std::move(frame).error());
    queue_.push_back(std::move(frame).value());
    return {};
  }

  asio::awaitable<VoidResult> flush() override {
    while (!queue_.empty()) {
      std::array<asio::const_buffer, kMaxFramesPerWrite> bufs;
      std::size_t count = 0;
      for (std::size_t i = 0; i < queue_.size() && count < kMaxFramesPerWrite; ++i) {
        std::size_t skip = i == 0 ? front_written_ : 0;
        if (queue_[i].size() > skip) bufs[count++] = asio::const_buffer(queue_[i].data() + skip, queue_[i].size() - skip);
      }
      if (count == 0) {
        queue_.clear();
        front_written_ = 0;
        break;
      }
      auto [ec, n] = co_await socket_->async_write_some(
          std::span<const asio::const_buffer>(bufs.data(), count), asio::as_tuple(asio::use_awaitable));
      if (ec) co_return velmora::err(io_error(ec));
      if (n == 0) co_return velmora::err(write_zero_error("failed to write frame to transport"));
      advance(n);
    }
    if (log_enabled(LogLevel::Trace)) log(LogLevel::Trace, kFramedTarget, "flushed", {{"remaining", "0"}});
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

}  // namespace tarnwick::tunnel
