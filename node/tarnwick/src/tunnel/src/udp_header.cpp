#include "tarnwick/tunnel/udp_header.hpp"

#include <cstring>
#include <random>

#include "tarnwick/stun/stun_codec.hpp"

namespace tarnwick::tunnel {
namespace {

void put_le32(std::uint8_t* p, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<std::uint8_t>(v >> (8 * i));
}
std::uint32_t get_le32(const std::uint8_t* p) {
  return std::uint32_t{p[0]} | (std::uint32_t{p[1]} << 8) | (std::uint32_t{p[2]} << 16) | (std::uint32_t{p[3]} << 24);
}

std::array<std::uint8_t, kUdpSynSize> make_handshake(std::uint32_t conn_id, UdpPacketType type, std::uint64_t nonce) {
  std::array<std::uint8_t, kUdpSynSize> out{};
  UDPTunnelHeader{conn_id, static_cast<std::uint8_t>(type), 0, 8}.write(out.data());
  for (int i = 0; i < 8; ++i) out[kUdpHeaderSize + i] = static_cast<std::uint8_t>(nonce >> (8 * i));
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

UDPTunnelHeader UDPTunnelHeader::read(const std::uint8_t* bytes) {
  return {get_le32(bytes), bytes[4], bytes[5], static_cast<std::uint16_t>(bytes[6] | (bytes[7] << 8))};
}

void UDPTunnelHeader::write(std::uint8_t* bytes) const {
  put_le32(bytes, conn_id);
  bytes[4] = msg_type;
  bytes[5] = padding;
  bytes[6] = static_cast<std::uint8_t>(len);
  bytes[7] = static_cast<std::uint8_t>(len >> 8);
}

std::string debug_string(const UDPTunnelHeader& h) {
  auto name = udp_packet_type_name(h.msg_type);
  std::string type = name ? std::string(*name) + "(" + std::to_string(h.msg_type) + ")" : std::to_string(h.msg_type);
  return "UDPTunnelHeader { conn_id: " + std::to_string(h.conn_id) + ", msg_type: " + type +
         ", padding: " + std::to_string(h.padding) + ", len: " + std::to_string(h.len) + " }";
}

bool is_stun_datagram(std::span<const std::uint8_t> bytes) { return stun::looks_like_stun(bytes); }

TunnelResult<ZCPacket> zc_packet_from_datagram(ByteBuf datagram, bool accept_stun) {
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
  std::uint64_t nonce = 0;
  for (int i = 7; i >= 0; --i) nonce = (nonce << 8) | datagram[kUdpHeaderSize + static_cast<std::size_t>(i)];
  return nonce;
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
