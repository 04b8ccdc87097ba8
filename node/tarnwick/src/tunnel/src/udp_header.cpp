#include "tarnwick/tunnel/udp_header.hpp"

#include <cstring>
#include <random>

#include "tarnwick/stun/stun_codec.hpp"
#include "velmora/base/byte_order.hpp"

namespace tarnwick::tunnel {
namespace {

std::array<std::uint8_t, kUdpSynSize> make_handshake(std::uint32_t conn_id, UdpPacketType type, std::uint64_t nonce) {
  std::array<std::uint8_t, kUdpSynSize> out{};
  UDPTunnelHeader{conn_id, static_cast<std::uint8_t>(type), 0, 8}.write(out.data());
  velmora::store_le64(out.data() + kUdpHeaderSize, nonce);
  return out;
}

}  // namespace

std::optional<std::string_view> udp_packet_type_name(std::uint8_t msg_type) {
  switch (static_cast<UdpPacketType>(msg_type)) {
    case UdpPacketType::Invalid: return "Invalid";
    case UdpPacketType::Syn: return "Syn";
    case UdpPacketType::Sack: return "Sack";
    case UdpPacketType::Data: return "Data";
    case UdpPacketType::HolePunch: return "HolePunch";
    case UdpPacketType::V4HolePunch: return "V4HolePunch";
    case UdpPacketType::V6HolePunch: return "V6HolePunch";
  }
  return std::nullopt;
}

[[gnu::hot]] UDPTunnelHeader UDPTunnelHeader::read(const std::uint8_t* bytes) {
  return {velmora::load_le32(bytes), bytes[4], bytes[5], velmora::load_le16(bytes + 6)};
}

[[gnu::hot]] void UDPTunnelHeader::write(std::uint8_t* bytes) const {
  velmora::store_le32(bytes, conn_id);
  bytes[4] = msg_type;
  bytes[5] = padding;
  velmora::store_le16(bytes + 6, len);
}

std::string debug_string(const UDPTunnelHeader& h) {
  auto name = udp_packet_type_name(h.msg_type);
  std::string type = name ? std::string(*name) + "(" + std::to_string(h.msg_type) + ")" : std::to_string(h.msg_type);
  return "UDPTunnelHeader { conn_id: " + std::to_string(h.conn_id) + ", msg_type: " + type +
         ", padding: " + std::to_string(h.padding) + ", len: " + std::to_string(h.len) + " }";
}

[[gnu::hot]] bool is_stun_datagram(std::span<const std::uint8_t> bytes) { return stun::looks_like_stun(bytes); }

[[gnu::hot]] TunnelResult<ZCPacket> zc_packet_from_datagram(ByteBuf datagram, bool accept_stun) {
  const std::size_t size = datagram.size();
  if (size < kUdpHeaderSize) {
    return velmora::err(invalid_packet("udp packet size too small: " + std::to_string(size) +
                                       ", packet: " + byte_string_literal(datagram.bytes())));
  }
  if (accept_stun && is_stun_datagram(datagram.bytes())) return ZCPacket(std::move(datagram), ZCPacketType::UDP);
  const UDPTunnelHeader header = UDPTunnelHeader::read(datagram.data());
  if (header.len != size - kUdpHeaderSize) {
    return velmora::err(invalid_packet("udp packet payload len not match: header len: " + std::to_string(header.len) +
                                       ", real len: " + std::to_string(size)));
  }
  return ZCPacket(std::move(datagram), ZCPacketType::UDP);
}

std::array<std::uint8_t, kUdpSynSize> make_syn(std::uint32_t conn_id, std::uint64_t nonce) {
  return make_handshake(conn_id, UdpPacketType::Syn, nonce);
}

std::array<std::uint8_t, kUdpSynSize> make_sack(std::uint32_t conn_id, std::uint64_t nonce) {
  return make_handshake(conn_id, UdpPacketType::Sack, nonce);
}

std::uint64_t read_nonce(std::span<const std::uint8_t, kUdpSynSize> datagram) {
  return velmora::load_le64(datagram.data() + kUdpHeaderSize);
}

ZCPacket new_hole_punch_packet(std::uint32_t transaction_id, std::uint16_t n) {
  thread_local std::mt19937_64 rng{[] {
    std::random_device entropy;
    std::seed_seq seed{entropy(), entropy(), entropy(), entropy()};
    return std::mt19937_64(seed);
  }()};
  ByteBuf buf(kUdpHeaderSize + n);
  buf.commit(kUdpHeaderSize + n);
  UDPTunnelHeader{transaction_id, static_cast<std::uint8_t>(UdpPacketType::HolePunch), 0, n}.write(buf.data());
  for (std::size_t i = 0; i < n; i += 8) {
    std::uint64_t r = rng();
    std::memcpy(buf.data() + kUdpHeaderSize + i, &r, std::min<std::size_t>(8, n - i));
  }
  return ZCPacket(std::move(buf), ZCPacketType::UDP);
}

}  // namespace tarnwick::tunnel
