#include "tarnwick/tunnel/udp_connection_sink.hpp"

#include "tarnwick/tunnel/udp_header.hpp"
#include "velmora/log/log.hpp"

namespace tarnwick::tunnel {
namespace {

using velmora::log::Level;
constexpr std::string_view kTarget = "tarnwick::tunnel::udp";

}  // namespace

std::optional<ZCPacket> udp_data_datagram(ZCPacket packet, std::uint32_t conn_id, UdpDropCounters& drops,
                                          UdpDropLog& drop_log) {
  ZCPacket udp = std::move(packet).convert_type(ZCPacketType::UDP);
  if (udp.size() < kUdpHeaderSize) {
    drops.add(UdpDropReason::OutgoingTooShort);
    drop_log.drop(UdpDropReason::OutgoingTooShort, Level::Warn, kTarget, "udp forward packet too short for header",
                  [] { return std::vector<velmora::log::Field>{}; });
    return std::nullopt;
  }
  std::uint8_t* h = udp.bytes().data();
  UDPTunnelHeader header = UDPTunnelHeader::read(h);
  header.conn_id = conn_id;
  header.msg_type = static_cast<std::uint8_t>(UdpPacketType::Data);
  header.len = static_cast<std::uint16_t>(udp.size() - kUdpHeaderSize);
  header.write(h);
  return udp;
}

void trace_outgoing_datagram(const ZCPacket& datagram) {
  if (!velmora::log::level_enabled(Level::Trace)) return;
  velmora::log::event(Level::Trace, kTarget, "udp forward from ring to udp",
                      {{"udp_payload_len", std::to_string(datagram.size() - kUdpHeaderSize)},
                       {"buf", byte_string_literal(datagram.bytes())}});
}

VoidResult UdpConnectionSink::push(ZCPacket packet) {
  UdpSendShared& s = *shared_;
  // Acquire: the forward task's sends that lowered the count to zero happened before the send below.
  if (s.unsent.load(std::memory_order_acquire) == 0 && ring_.ready_now()) {
    auto datagram = udp_data_datagram(std::move(packet), s.conn_id, *s.drops, *s.drop_log);
    if (!datagram) return {};
    if (!try_send_to(*s.socket, datagram->bytes(), s.addr)) {
      trace_outgoing_datagram(*datagram);
      return {};
    }
    // Would wait, or failed: the forward task takes it (a datagram already in data form stays as it is).
    packet = std::move(*datagram);
  }
  s.unsent.fetch_add(1, std::memory_order_relaxed);
  auto pushed = ring_.push(std::move(packet));
  if (!pushed) s.unsent.fetch_sub(1, std::memory_order_relaxed);
  return pushed;
}

}  // namespace tarnwick::tunnel
