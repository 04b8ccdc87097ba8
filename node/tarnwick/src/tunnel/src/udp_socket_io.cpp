#include "tarnwick/tunnel/udp_socket_io.hpp"

#include <netinet/in.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace tarnwick::tunnel {
namespace {

namespace asio = boost::asio;

boost::system::error_code last_error() { return {errno, boost::system::system_category()}; }

bool would_block(const boost::system::error_code& ec) {
  return ec == asio::error::would_block || ec == asio::error::try_again;
}

UdpEndpoint endpoint_of(const sockaddr_storage& addr, socklen_t len) {
  UdpEndpoint ep;
  std::memcpy(ep.data(), &addr, std::min<std::size_t>(len, ep.capacity()));
  ep.resize(std::min<std::size_t>(len, ep.capacity()));
  return ep;
}

constexpr int kSendFlags = MSG_DONTWAIT | MSG_NOSIGNAL;
// Largest number of datagrams handed to one sendmmsg call.
constexpr std::size_t kSendBatch = 32;

}  // namespace

bool is_transient_socket_error(const boost::system::error_code& ec) {
  if (ec.category() != boost::system::system_category()) return false;
  switch (ec.value()) {
    case EINTR: case EAGAIN: case ENOBUFS: case ECONNREFUSED: case EHOSTUNREACH: case ENETUNREACH: case EPERM:
      return true;
    default: return false;
  }
}

asio::awaitable<void> rethrow_if_cancelled(const boost::system::error_code& ec) {
  if (ec != asio::error::operation_aborted) co_return;
  auto state = co_await asio::this_coro::cancellation_state;
  if (state.cancelled() != asio::cancellation_type::none) throw boost::system::system_error(ec);
}

void UdpReceiver::refill() {
  if (block_.spare() >= kUdpReceiveRoom) return;
  block_ = ByteBuf(kUdpReceiveBlockSlots * kUdpReceiveRoom);
}

std::size_t UdpReceiver::drain(std::vector<ReceivedDatagram>& out, std::size_t max, boost::system::error_code& ec) {
  max = std::min(max, block_.spare() / kUdpReceiveRoom);
  if (max == 0) return 0;
  std::array<mmsghdr, kUdpReceiveBlockSlots> msgs{};
  std::array<iovec, kUdpReceiveBlockSlots> iov{};
  std::array<sockaddr_storage, kUdpReceiveBlockSlots> addrs{};
  std::uint8_t* base = block_.spare_room().data();
  for (std::size_t i = 0; i < max; ++i) {
    iov[i] = {base + i * kUdpReceiveRoom, kUdpReceiveRoom};
    msgs[i].msg_hdr.msg_iov = &iov[i];
    msgs[i].msg_hdr.msg_iovlen = 1;
    msgs[i].msg_hdr.msg_name = &addrs[i];
    msgs[i].msg_hdr.msg_namelen = sizeof(sockaddr_storage);
  }
  // MSG_TRUNC makes msg_len the datagram's size on the wire, so a cut datagram is told from one that fits.
  int n = ::recvmmsg(socket_->native_handle(), msgs.data(), static_cast<unsigned>(max), MSG_DONTWAIT | MSG_TRUNC,
                     nullptr);
  if (n < 0) {
    ec = last_error();
    return 0;
  }
  block_.commit(static_cast<std::size_t>(n) * kUdpReceiveRoom);
  for (int i = 0; i < n; ++i) {
    ReceivedDatagram d;
    d.real_size = msgs[i].msg_len;
    d.bytes = block_.split_to(kUdpReceiveRoom);
    d.bytes.truncate(std::min(d.real_size, kUdpReceiveRoom));
    d.from = endpoint_of(addrs[i], msgs[i].msg_hdr.msg_namelen);
    out.push_back(std::move(d));
  }
  return static_cast<std::size_t>(n);
}

asio::awaitable<boost::system::error_code> UdpReceiver::receive(std::vector<ReceivedDatagram>& out) {
  refill();
  // The first datagram through Asio's receive operation (see the top of the header), into the first free slot.
  ReceivedDatagram first;
  auto [ec, n] = co_await socket_->async_receive_from(
      asio::buffer(block_.spare_room().data(), kUdpReceiveRoom), first.from, MSG_TRUNC,
      asio::as_tuple(asio::use_awaitable));
  if (ec) {
    co_await rethrow_if_cancelled(ec);
    co_return ec;
  }
  first.real_size = n;
  block_.commit(kUdpReceiveRoom);
  first.bytes = block_.split_to(kUdpReceiveRoom);
  first.bytes.truncate(std::min(n, kUdpReceiveRoom));
  out.push_back(std::move(first));
  // Then whatever else is queued, without waiting, block after block. An error here belongs to a later datagram:
  // the next call's receive meets it again.
  for (std::size_t taken = 1; taken < kUdpReceiveBatch;) {
    refill();
    const std::size_t room = std::min(kUdpReceiveBatch - taken, block_.spare() / kUdpReceiveRoom);
    boost::system::error_code drain_ec;
    const std::size_t got = drain(out, room, drain_ec);
    taken += got;
    if (got < room) break;  // the socket is empty (or failed)
  }
  co_return boost::system::error_code{};
}

boost::system::error_code try_send_to(UdpSocket& socket, std::span<const std::uint8_t> bytes, const UdpEndpoint& to) {
  ssize_t r = ::sendto(socket.native_handle(), bytes.data(), bytes.size(), kSendFlags, to.data(),
                       static_cast<socklen_t>(to.size()));
  if (r < 0) return last_error();
  return {};
}

asio::awaitable<boost::system::error_code> send_to(UdpSocket& socket, std::span<const std::uint8_t> bytes,
                                                   const UdpEndpoint& to) {
  auto ec = try_send_to(socket, bytes, to);
  if (!would_block(ec)) co_return ec;
  auto [aec, n] = co_await socket.async_send_to(asio::buffer(bytes.data(), bytes.size()), to,
                                                asio::as_tuple(asio::use_awaitable));
  (void)n;
  co_await rethrow_if_cancelled(aec);
  co_return aec;
}

asio::awaitable<BatchSendResult> send_batch_to(UdpSocket& socket,
                                               std::span<const std::span<const std::uint8_t>> datagrams,
                                               const UdpEndpoint& to) {
  BatchSendResult result;
  std::array<mmsghdr, kSendBatch> msgs{};
  std::array<iovec, kSendBatch> iov{};
  while (result.sent < datagrams.size()) {
    const std::size_t count = std::min(kSendBatch, datagrams.size() - result.sent);
    for (std::size_t i = 0; i < count; ++i) {
      const auto& d = datagrams[result.sent + i];
      iov[i] = {const_cast<std::uint8_t*>(d.data()), d.size()};
      msgs[i].msg_hdr = {};
      msgs[i].msg_hdr.msg_iov = &iov[i];
      msgs[i].msg_hdr.msg_iovlen = 1;
      msgs[i].msg_hdr.msg_name = const_cast<sockaddr*>(to.data());
      msgs[i].msg_hdr.msg_namelen = static_cast<socklen_t>(to.size());
    }
    int n = ::sendmmsg(socket.native_handle(), msgs.data(), static_cast<unsigned>(count), kSendFlags);
    if (n > 0) {
      result.sent += static_cast<std::size_t>(n);
      continue;
    }
    auto ec = last_error();
    if (!would_block(ec)) {
      result.error = ec;
      co_return result;
    }
    // The send buffer is full: wait through one datagram sent by Asio, then go on in batches.
    ec = co_await send_to(socket, datagrams[result.sent], to);
    if (ec) {
      result.error = ec;
      co_return result;
    }
    ++result.sent;
  }
  co_return result;
}

}  // namespace tarnwick::tunnel
