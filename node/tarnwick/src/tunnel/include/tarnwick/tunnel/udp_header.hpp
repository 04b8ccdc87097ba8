#pragma once
// The 8-byte header that starts every UDP tunnel datagram, the message types, and the check that turns one
// received datagram into a packet.
//
//   UDPTunnelHeader, little-endian:
//     0  u32 conn_id    connection id chosen by the connecting side (hole punch: the punch's transaction id)
//     4  u8  msg_type   UdpPacketType
//     5  u8  padding    0 in SYN and SACK; data datagrams carry whatever the packet's head room held there
//     6  u16 len        bytes after the header
//
//   SYN  (16 bytes): header {conn_id, 1, 0, 8}, then a random 64-bit nonce, little-endian.
//   SACK (16 bytes): header {the SYN's conn_id, 2, 0, 8}, then the SYN's nonce unchanged.
//   Data:            header {conn_id, 3, -, payload length}, then the packet's bytes after its head room.
//   HolePunch:       header {transaction id, 5, 0, n}, then n random bytes.
//   V4HolePunch (6): payload 4-byte IPv4 address (network order), u16 port little-endian; at least 6 bytes.
//   V6HolePunch (7): payload 16-byte IPv6 address (network order), u16 port little-endian; at least 18 bytes.
//
// A datagram whose bytes 4-7 are the STUN cookie 21 12 A4 42 and whose first byte is below 0x40 is a STUN
// message, not a tunnel datagram.

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>

#include "tarnwick/tunnel/packet_def.hpp"
#include "tarnwick/tunnel/tunnel.hpp"

namespace tarnwick::tunnel {

enum class UdpPacketType : std::uint8_t {
  Invalid = 0,
  Syn = 1,
  Sack = 2,
  Data = 3,
  HolePunch = 5,
  V4HolePunch = 6,
  V6HolePunch = 7,
};
// The name of a known type, or none.
std::optional<std::string_view> udp_packet_type_name(std::uint8_t msg_type);

inline constexpr std::size_t kUdpHeaderSize = 8;
inline constexpr std::size_t kUdpSynSize = 16;
inline constexpr std::size_t kV4HolePunchPayload = 6;
inline constexpr std::size_t kV6HolePunchPayload = 18;

struct UDPTunnelHeader {
  std::uint32_t conn_id = 0;
  std::uint8_t msg_type = 0;
  std::uint8_t padding = 0;
  std::uint16_t len = 0;

  static UDPTunnelHeader read(const std::uint8_t* bytes);
  void write(std::uint8_t* bytes) const;
  bool operator==(const UDPTunnelHeader&) const = default;
};
// `UDPTunnelHeader { conn_id: 16909060, msg_type: Syn(1), padding: 0, len: 8 }`
std::string debug_string(const UDPTunnelHeader& header);

// The header at offset 0 of a UDP-kind packet (at least 8 bytes long).
inline UDPTunnelHeader udp_header_of(const ZCPacket& packet) { return UDPTunnelHeader::read(packet.bytes().data()); }

// A STUN message on a socket shared with tunnel datagrams (see the top of this file).
bool is_stun_datagram(std::span<const std::uint8_t> bytes);

// Wraps one received datagram (taken whole, never copied) as a UDP-kind packet after the receive check:
// shorter than 8 bytes -> InvalidPacket "udp packet size too small: {len}, packet: {bytes}"; a STUN message passes
// unchanged when `accept_stun` is set; otherwise `len` must equal the datagram length minus 8, else InvalidPacket
// "udp packet payload len not match: header len: {len}, real len: {datagram length}".
TunnelResult<ZCPacket> zc_packet_from_datagram(ByteBuf datagram, bool accept_stun);

// The 16 bytes of a SYN or a SACK.
std::array<std::uint8_t, kUdpSynSize> make_syn(std::uint32_t conn_id, std::uint64_t nonce);
std::array<std::uint8_t, kUdpSynSize> make_sack(std::uint32_t conn_id, std::uint64_t nonce);
// The nonce of a 16-byte SYN or SACK.
std::uint64_t read_nonce(std::span<const std::uint8_t, kUdpSynSize> datagram);

// A UDP-kind packet of n + 8 bytes: header {transaction_id, HolePunch, 0, n}, then n random bytes drawn from a
// generator seeded from the operating system's entropy source.
ZCPacket new_hole_punch_packet(std::uint32_t transaction_id, std::uint16_t n);

}  // namespace tarnwick::tunnel
