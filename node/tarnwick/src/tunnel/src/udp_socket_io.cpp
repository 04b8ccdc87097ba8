#include "tarnwick/tunnel/udp_socket_io.hpp"

#include <netinet/in.h>
#include <netinet/udp.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace tarnwick::tunnel {

namespace {

// Longer than the gaps of any stream worth gathering, far shorter than a ping's interval.
constexpr auto kQuietSpell = std::chrono::milliseconds(1);

namespace asio = boost::asio;

boost::system::error_code last_error() { return {errno, boost::system::system_category()}; }

UdpEndpoint endpoint_of(const sockaddr_storage& addr, socklen_t len) {
  UdpEndpoint ep;
  std::memcpy(ep.data(), &addr, std::min<std::size_t>(len, ep.capacity()));
  ep.resize(std::min<std::size_t>(len, ep.capacity()));
  return ep;
}

constexpr int kSendFlags = MSG_DONTWAIT | MSG_NOSIGNAL;
// Largest number of messages, and of datagrams, handed to one sendmmsg call.
constexpr std::size_t kSendBatch = 32;
constexpr std::size_t kSendBatchDatagrams = 128;

}  // namespace

bool would_block(const boost::system::error_code& ec) {
  return ec == asio::error::would_block || ec == asio::error::try_again;
}

bool is_transient_socket_error(const boost::system::error_code& ec) {
  if (ec.category() != boost::system::system_category()) return false;
  switch (ec.value()) {
    case EINTR: case EAGAIN: case ENOBUFS: case ECONNREFUSED: case EHOSTUNREACH: case ENETUNREACH: case EPERM:
      return true;
    default: return false;
  }
}

bool is_unroutable_destination_error(const boost::system::error_code& ec) {
  if (ec.category() != boost::system::system_category()) return false;
  return ec.value() == ENETUNREACH || ec.value() == EHOSTUNREACH;
}

asio::awaitable<void> rethrow_if_cancelled(const boost::system::error_code& ec) {
  if (ec != asio::error::operation_aborted) co_return;
  auto state = co_await asio::this_coro::cancellation_state;
  if (state.cancelled() != asio::cancellation_type::none) throw boost::system::system_error(ec);
}

UdpReceiver::UdpReceiver(UdpSocketPtr socket, const velmora::async::Clock& clock)
    : socket_(std::move(socket)), clock_(clock), last_taken_(clock.now() - kQuietSpell) {
  const int on = 1;
  coalescing_ = ::setsockopt(socket_->native_handle(), SOL_UDP, UDP_GRO, &on, sizeof on) == 0;
}

namespace {

// One received datagram of `size` bytes on the wire, at most kUdpReceiveRoom of them kept (as a slot would).
ReceivedDatagram datagram_of(ByteBuf bytes, std::size_t size, const UdpEndpoint& from) {
  ReceivedDatagram d;
  d.real_size = size;
  bytes.truncate(std::min(size, kUdpReceiveRoom));
  d.bytes = std::move(bytes);
  d.from = from;
  return d;
}

// The segment size of a coalesced message, or 0 when it holds one datagram.
std::size_t segment_size_of(const msghdr& h) {
  for (cmsghdr* c = CMSG_FIRSTHDR(&h); c != nullptr; c = CMSG_NXTHDR(const_cast<msghdr*>(&h), c)) {
    if (c->cmsg_level == SOL_UDP && c->cmsg_type == UDP_GRO && c->cmsg_len >= CMSG_LEN(sizeof(int))) {
      int size = 0;
      std::memcpy(&size, CMSG_DATA(c), sizeof size);
      return size > 0 ? static_cast<std::size_t>(size) : 0;
    }
  }
  return 0;
}

}  // namespace

[[gnu::hot]] std::size_t UdpReceiver::drain_coalesced(std::vector<ReceivedDatagram>& out, std::size_t max,
                                         boost::system::error_code& ec, bool& emptied) {
  emptied = false;
  using Control = std::array<char, CMSG_SPACE(sizeof(int))>;
  std::size_t taken = 0;
  while (taken < max) {
    if (block_.spare() < kUdpCoalescedRoom) block_ = ByteBuf(kUdpCoalescedBlockMessages * kUdpCoalescedRoom);
    const std::size_t rooms = block_.spare() / kUdpCoalescedRoom;
    std::array<mmsghdr, kUdpCoalescedBlockMessages> msgs{};
    std::array<iovec, kUdpCoalescedBlockMessages> iov{};
    std::array<sockaddr_storage, kUdpCoalescedBlockMessages> addrs{};
    alignas(cmsghdr) std::array<Control, kUdpCoalescedBlockMessages> controls{};
    std::uint8_t* base = block_.spare_room().data();
    for (std::size_t i = 0; i < rooms; ++i) {
      iov[i] = {base + i * kUdpCoalescedRoom, kUdpCoalescedRoom};
      msghdr& h = msgs[i].msg_hdr;
      h.msg_iov = &iov[i];
      h.msg_iovlen = 1;
      h.msg_name = &addrs[i];
      h.msg_namelen = sizeof(sockaddr_storage);
      h.msg_control = controls[i].data();
      h.msg_controllen = controls[i].size();
    }
    const int n = ::recvmmsg(socket_->native_handle(), msgs.data(), static_cast<unsigned>(rooms), MSG_DONTWAIT | MSG_TRUNC,
                             nullptr);
    if (n < 0) {
      const auto error = last_error();
      emptied = would_block(error);
      if (taken == 0) ec = error;
      break;
    }
    // Rooms of runs are handed on as regions of the block; the rooms of lone datagrams (copied) are used again.
    std::size_t kept = 0;
    for (int i = 0; i < n; ++i) {
      const std::size_t size = msgs[i].msg_len;
      const std::size_t received = std::min(size, kUdpCoalescedRoom);
      const UdpEndpoint from = endpoint_of(addrs[i], msgs[i].msg_hdr.msg_namelen);
      const std::size_t segment = segment_size_of(msgs[i].msg_hdr);
      const std::uint8_t* bytes = base + i * kUdpCoalescedRoom;
      if (segment == 0 || segment >= received) {
        const std::size_t keep = std::min(received, kUdpReceiveRoom);
        ByteBuf copy = ByteBuf::copy_from(std::span(bytes, keep), kUdpReceiveRoom - keep);
        out.push_back(datagram_of(std::move(copy), size, from));
        ++taken;
        continue;
      }
      // Move this room to the front of what is kept of the block (rooms of lone datagrams before it are free).
      std::uint8_t* room = base + kept * kUdpCoalescedRoom;
      if (room != bytes) std::memmove(room, bytes, received);
      block_.commit(kUdpCoalescedRoom);
      ByteBuf message = block_.split_to(kUdpCoalescedRoom);
      message.truncate(received);
      ++kept;
      while (!message.empty()) {
        const std::size_t one = std::min(segment, message.size());
        out.push_back(datagram_of(message.split_to(one), one, from));
        ++taken;
      }
    }
    if (static_cast<std::size_t>(n) < rooms) {
      emptied = true;
      break;
    }
  }
  return taken;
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

[[gnu::hot]] std::size_t UdpReceiver::take_queued(std::vector<ReceivedDatagram>& out, boost::system::error_code& ec) {
  if (coalescing_) {
    bool emptied = false;
    const std::size_t got = drain_coalesced(out, kUdpReceiveBatch, ec, emptied);
    known_empty_ = emptied;
    return got;
  }
  std::size_t taken = 0;
  known_empty_ = false;
  while (taken < kUdpReceiveBatch) {
    refill();
    const std::size_t room = std::min(kUdpReceiveBatch - taken, block_.spare() / kUdpReceiveRoom);
    boost::system::error_code drain_ec;
    const std::size_t got = drain(out, room, drain_ec);
    taken += got;
    if (got < room) {
      // A short call found the socket empty; an error other than would-block is met again by the next call.
      known_empty_ = !drain_ec || would_block(drain_ec);
      if (taken == 0) ec = drain_ec;
      break;
    }
  }
  return taken;
}

[[gnu::hot]] void UdpReceiver::note_taken(std::size_t taken) {
  const auto now = clock_.now();
  lone_after_quiet_ = taken == 1 && known_empty_ && now - last_taken_ >= kQuietSpell;
  last_taken_ = now;
}

[[gnu::hot]] UdpReceiver::Step UdpReceiver::take(std::vector<ReceivedDatagram>& out, boost::system::error_code& ec) {
  if (took_last_ && !known_empty_) {
    // The socket still held datagrams after the last call: let the tasks that consume them (the connections'
    // loops) run before taking more, or a steady stream would keep this loop from ever giving the thread away and
    // overfill the connections' rings.
    took_last_ = false;
    return Step::Yield;
  }
  if (!known_empty_) {
    if (const std::size_t taken = take_queued(out, ec); taken > 0) {
      took_last_ = true;
      note_taken(taken);
      return Step::Taken;
    }
    if (ec && !would_block(ec)) return Step::Failed;
    ec.clear();
  }
  // A datagram that comes after the socket was found empty is reported to the wait (see the top of the header).
  return Step::Wait;
}

boost::system::error_code try_send_to(UdpSocket& socket, std::span<const std::uint8_t> bytes, const UdpEndpoint& to) {
  ssize_t r = ::sendto(socket.native_handle(), bytes.data(), bytes.size(), kSendFlags, to.data(),
                       static_cast<socklen_t>(to.size()));
  if (r < 0) return last_error();
  return {};
}

boost::system::error_code try_send_connected(UdpSocket& socket, std::span<const std::uint8_t> bytes) {
  ssize_t r = ::send(socket.native_handle(), bytes.data(), bytes.size(), kSendFlags);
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

namespace {

// Errors that say the kernel or the route does not take a segmented send (no checksum offload on the way, a segment
// beyond the path's MTU, a kernel without the option): the same datagrams then go out one by one.
bool refuses_segmentation(int error) {
  return error == EIO || error == EINVAL || error == EMSGSIZE || error == EOPNOTSUPP || error == ENOPROTOOPT;
}

}  // namespace

[[gnu::hot]]
std::size_t plan_udp_send_runs(std::span<const std::size_t> sizes, bool segmentation, std::span<UdpSendRun> runs) {
  std::size_t n = 0;
  std::size_t i = 0;
  while (i < sizes.size() && n < runs.size()) {
    UdpSendRun run{i, 1, sizes[i]};
    if (segmentation && run.segment > 0) {
      std::size_t bytes = run.segment;
      while (i + run.count < sizes.size() && run.count < kUdpMaxSegments) {
        const std::size_t next = sizes[i + run.count];
        if (next == 0 || next > run.segment || bytes + next > kUdpMaxSegmentedBytes) break;
        bytes += next;
        ++run.count;
        if (next < run.segment) break;  // a shorter datagram ends the run
      }
    }
    runs[n++] = run;
    i += run.count;
  }
  return n;
}

asio::awaitable<BatchSendResult> send_batch_to(UdpSocket& socket,
                                               std::span<const std::span<const std::uint8_t>> datagrams,
                                               const UdpEndpoint& to, UdpSendPath& path) {
  BatchSendResult result;
  std::array<UdpSendRun, kSendBatch> runs{};
  std::array<std::size_t, kSendBatchDatagrams> sizes{};
  std::array<mmsghdr, kSendBatch> msgs{};
  std::array<iovec, kSendBatchDatagrams> iov{};
  // One UDP_SEGMENT control message per message that holds several datagrams.
  using Control = std::array<char, CMSG_SPACE(sizeof(std::uint16_t))>;
  alignas(cmsghdr) std::array<Control, kSendBatch> controls{};
  while (result.sent < datagrams.size()) {
    const std::size_t planned = std::min(kSendBatchDatagrams, datagrams.size() - result.sent);
    for (std::size_t i = 0; i < planned; ++i) sizes[i] = datagrams[result.sent + i].size();
    const std::size_t count = plan_udp_send_runs(std::span(sizes.data(), planned), path.segmentation, runs);
    std::size_t slot = 0;
    for (std::size_t m = 0; m < count; ++m) {
      const UdpSendRun& run = runs[m];
      msgs[m] = {};
      msghdr& h = msgs[m].msg_hdr;
      h.msg_iov = &iov[slot];
      h.msg_iovlen = run.count;
      for (std::size_t k = 0; k < run.count; ++k) {
        const auto& d = datagrams[result.sent + run.first + k];
        iov[slot++] = {const_cast<std::uint8_t*>(d.data()), d.size()};
      }
      if (!path.connected) {
        h.msg_name = const_cast<sockaddr*>(to.data());
        h.msg_namelen = static_cast<socklen_t>(to.size());
      }
      if (run.count > 1) {
        h.msg_control = controls[m].data();
        h.msg_controllen = controls[m].size();
        cmsghdr* c = CMSG_FIRSTHDR(&h);
        c->cmsg_level = SOL_UDP;
        c->cmsg_type = UDP_SEGMENT;
        c->cmsg_len = CMSG_LEN(sizeof(std::uint16_t));
        const auto segment = static_cast<std::uint16_t>(run.segment);
        std::memcpy(CMSG_DATA(c), &segment, sizeof segment);
      }
    }
    int n = ::sendmmsg(socket.native_handle(), msgs.data(), static_cast<unsigned>(count), kSendFlags);
    if (n > 0) {
      for (int m = 0; m < n; ++m) result.sent += runs[static_cast<std::size_t>(m)].count;
      continue;
    }
    auto ec = last_error();
    if (runs[0].count > 1 && refuses_segmentation(ec.value())) {
      // This socket's way does not take segmented sends: the rest goes out datagram by datagram, now and later.
      path.segmentation = false;
      continue;
    }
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
