#include "tarnwick/tunnel/udp_connection.hpp"

#include <array>
#include <sstream>
#include <vector>

#include <boost/asio/post.hpp>

#include "tarnwick/tunnel/udp_header.hpp"
#include "velmora/async/run_loop.hpp"
#include "velmora/log/log.hpp"

namespace tarnwick::tunnel {
namespace {

using velmora::log::Level;
constexpr std::string_view kTarget = "tarnwick::tunnel::udp";
// Packets taken from the send ring for one sendmmsg call at most.
constexpr std::size_t kForwardBatch = 32;

std::string endpoint_text(const UdpEndpoint& ep) {
  std::ostringstream s;
  s << ep;
  return s.str();
}

// Makes `packet` a data datagram of this connection: re-kinded to UDP (header room at offset 0) and the header
// written in place; `padding` keeps whatever the head room held. False when the packet has no room for a header
// (it is then re-kinded only). Doing it twice gives the same datagram.
bool make_data_datagram(ZCPacket& packet, std::uint32_t conn_id) {
  packet = std::move(packet).convert_type(ZCPacketType::UDP);
  if (packet.size() < kUdpHeaderSize) return false;
  std::uint8_t* h = packet.bytes().data();
  UDPTunnelHeader header = UDPTunnelHeader::read(h);
  header.conn_id = conn_id;
  header.msg_type = static_cast<std::uint8_t>(UdpPacketType::Data);
  header.len = static_cast<std::uint16_t>(packet.size() - kUdpHeaderSize);
  header.write(h);
  return true;
}

void trace_datagram(const ZCPacket& datagram) {
  if (!velmora::log::level_enabled(Level::Trace)) return;
  velmora::log::event(Level::Trace, kTarget, "udp forward from ring to udp",
                      {{"udp_payload_len", std::to_string(datagram.size() - kUdpHeaderSize)},
                       {"buf", byte_string_literal(datagram.bytes())}});
}

asio::awaitable<void> forward_task(std::unique_ptr<RingStream> ring_recv, UdpSocketPtr socket, UdpEndpoint addr,
                                   std::uint32_t conn_id, UdpCloseSender close_sender,
                                   std::shared_ptr<UdpDropCounters> drops, std::shared_ptr<UdpDropLog> drop_log,
                                   std::shared_ptr<UdpDirectSend> direct) {
  auto result = co_await forward_from_ring_to_udp(*ring_recv, *socket, addr, conn_id, *drops, *drop_log, direct.get());
  // Nothing leaves directly any more: the connection is closing, as it would with the ring alone.
  direct->forwarding.store(false, std::memory_order_release);
  UdpCloseEvent event{addr, conn_id, std::nullopt};
  if (!result) event.error = std::move(result).error();
  auto sent = close_sender.send(std::move(event));
  if (!sent) velmora::log::event(Level::Error, kTarget, "udp send close event error", {{"e", "SendError { .. }"}});
}

}  // namespace

UdpConnection::UdpConnection(const boost::asio::any_io_executor& executor, UdpSocketPtr socket,
                             std::uint32_t conn_id, std::uint64_t nonce, UdpEndpoint dst_addr,
                             RingSink ring_sender, std::unique_ptr<RingStream> ring_recv,
                             UdpCloseSender close_sender, std::shared_ptr<UdpDropLog> drop_log, bool connected)
    : conn_id_(conn_id), ring_sender_(std::move(ring_sender)), rest_(std::make_unique<Rest>()) {
  rest_->dst_addr = dst_addr;
  rest_->socket = std::move(socket);
  rest_->nonce = nonce;
  rest_->drop_log = std::move(drop_log);
  rest_->direct = std::make_shared<UdpDirectSend>();
  rest_->direct->socket = rest_->socket;
  rest_->direct->addr = dst_addr;
  rest_->direct->conn_id = conn_id_;
  rest_->direct->connected = connected;
  rest_->direct->executor = executor;
  rest_->forward_task = velmora::async::spawn(
      executor, forward_task(std::move(ring_recv), rest_->socket, dst_addr, conn_id_, std::move(close_sender),
                             rest_->drops, rest_->drop_log, rest_->direct),
      "forward_from_ring_to_udp");
}

std::unique_ptr<ZCPacketSink> UdpConnection::make_writer(RingSink ring_for_send) const {
  return std::make_unique<UdpConnectionSink>(std::move(ring_for_send), rest_->direct);
}

[[gnu::hot]] VoidResult UdpConnectionSink::push(ZCPacket packet) {
  auto direct = direct_.lock();
  if (!direct) return ring_.push(std::move(packet));
  if (direct->forwarding.load(std::memory_order_acquire) && direct->queued.load(std::memory_order_acquire) == 0 &&
      direct->direct_allowed.exchange(false, std::memory_order_acq_rel)) {
    bool sent = false;
    if (make_data_datagram(packet, direct->conn_id)) {
      trace_datagram(packet);
      const auto failed = direct->connected ? try_send_connected(*direct->socket, packet.bytes())
                                            : try_send_to(*direct->socket, packet.bytes(), direct->addr);
      sent = !failed;
    }
    // Posted once the datagram is out, so that it is off the way between the packet's arrival and its send.
    boost::asio::post(direct->executor, [weak = direct_] {
      if (auto d = weak.lock()) d->direct_allowed.store(true, std::memory_order_release);
    });
    if (sent) return {};
  }
  // Counted before the forward task can see it, so that its count-off never runs ahead.
  direct->queued.fetch_add(1, std::memory_order_acq_rel);
  return ring_.push(std::move(packet));
}

[[gnu::hot]] VoidResult UdpConnection::check_data(const ZCPacket& packet) const {
  const UDPTunnelHeader header = udp_header_of(packet);
  if (header.msg_type != static_cast<std::uint8_t>(UdpPacketType::Data)) {
    return velmora::err(invalid_packet("not data packet"));
  }
  if (header.conn_id != conn_id_) {
    return velmora::err(TunnelError::ConnIdNotMatch{.expected = conn_id_, .actual = header.conn_id});
  }
  return {};
}

bool carries_traffic(const ZCPacket& packet) {
  const std::uint8_t* header = packet.peer_manager_header_bytes();
  return header != nullptr && is_traffic_data_type(header_packet_type(header));
}

void expect_worker_answer(bool reader_elsewhere, bool traffic) {
  if (reader_elsewhere && traffic) velmora::async::expect_answer_soon();
}

[[gnu::hot]] VoidResult UdpConnection::try_feed(ZCPacket packet) {
  RingReaderWake wake;  // woken as a push wakes, when it goes
  return try_feed(std::move(packet), wake);
}

[[gnu::hot]] VoidResult UdpConnection::try_feed(ZCPacket packet, RingReaderWake& wake) {
  VELMORA_TRY_VOID(check_data(packet));
  switch (ring_sender_.try_push(packet, wake)) {
    case RingSink::TryPush::Pushed: return {};
    case RingSink::TryPush::Full: return velmora::err(TunnelError::BufferFull{});
    case RingSink::TryPush::ReaderGone: break;
  }
  return velmora::err(shutdown_error());
}

asio::awaitable<VoidResult> UdpConnection::feed(ZCPacket packet) {
  VELMORA_CO_TRY_VOID(check_data(packet));
  VELMORA_CO_TRY_VOID(co_await ring_sender_.wait_ready());
  co_return ring_sender_.push(std::move(packet));
}

asio::awaitable<VoidResult> UdpConnection::feed(ZCPacket packet, RingReaderWake& wake) {
  VELMORA_CO_TRY_VOID(check_data(packet));
  VELMORA_CO_TRY_VOID(co_await ring_sender_.wait_ready());
  co_return ring_sender_.push(std::move(packet), wake);
}

[[gnu::hot]] std::optional<VoidResult> UdpConnection::feed_now(ZCPacket& packet, RingReaderWake& wake) {
  if (auto refused = check_data(packet); !refused) return refused;
  switch (ring_sender_.try_push(packet, wake)) {
    case RingSink::TryPush::Pushed: return VoidResult{};
    case RingSink::TryPush::Full: return std::nullopt;
    case RingSink::TryPush::ReaderGone: break;
  }
  return VoidResult(velmora::err(shutdown_error()));
}

UdpDropReason UdpConnection::drop_reason(const TunnelError& error) {
  if (error.get<TunnelError::ConnIdNotMatch>()) return UdpDropReason::WrongConnId;
  if (error.get<TunnelError::BufferFull>()) return UdpDropReason::RingFull;
  if (error.get<TunnelError::Shutdown>()) return UdpDropReason::ReaderGone;
  return UdpDropReason::NotData;
}

asio::awaitable<VoidResult> forward_from_ring_to_udp(RingStream& ring_recv, UdpSocket& socket, UdpEndpoint addr,
                                                     std::uint32_t conn_id, UdpDropCounters& drops,
                                                     UdpDropLog& drop_log, UdpDirectSend* direct) {
  velmora::log::event(Level::Debug, kTarget, "udp forward from ring to udp");
  std::vector<ZCPacket> batch;
  std::array<std::span<const std::uint8_t>, kForwardBatch> datagrams;
  UdpSendPath path;
  path.connected = direct != nullptr && direct->connected;
  batch.reserve(kForwardBatch);
  std::size_t taken = 0;  // packets of this round taken from the ring, dropped ones included
  auto take = [&](ZCPacket packet) {
    ++taken;
    if (!make_data_datagram(packet, conn_id)) {
      drops.add(UdpDropReason::OutgoingTooShort);
      drop_log.drop(UdpDropReason::OutgoingTooShort, Level::Warn, kTarget, "udp forward packet too short for header",
                    [] { return std::vector<velmora::log::Field>{}; });
      return;
    }
    trace_datagram(packet);
    batch.push_back(std::move(packet));
  };
  for (;;) {
    auto item = co_await ring_recv.next();
    if (!item) co_return VoidResult{};  // the tunnel's writer is gone
    take(std::move(**item));
    // Whatever else the writer queued meanwhile goes out with it, in one system call.
    while (batch.size() < kForwardBatch) {
      auto more = ring_recv.try_next();
      if (!more) break;
      take(std::move(*more));
    }
    std::size_t done = 0;
    while (done < batch.size()) {
      std::size_t count = batch.size() - done;
      for (std::size_t i = 0; i < count; ++i) datagrams[i] = batch[done + i].bytes();
      auto sent = co_await send_batch_to(socket, std::span(datagrams.data(), count), addr, path);
      done += sent.sent;
      if (!sent.error) continue;
      if (!is_transient_socket_error(sent.error) || is_unroutable_destination_error(sent.error)) {
        co_return velmora::err(io_error(sent.error));
      }
      // The datagram at `done` is lost; the socket still works.
      ++done;
      drops.add(UdpDropReason::SendTransient);
      drop_log.drop(UdpDropReason::SendTransient, Level::Warn, kTarget, "udp forward packet send error",
                    [&] {
                      return std::vector<velmora::log::Field>{{"e", io_debug(sent.error)},
                                                              {"addr", endpoint_text(addr)}};
                    });
    }
    batch.clear();
    // Only now that they are out may the writer send past them.
    if (direct) direct->queued.fetch_sub(taken, std::memory_order_acq_rel);
    taken = 0;
  }
}

}  // namespace tarnwick::tunnel
