#pragma once
// The packets a hosted network sends between public nodes (type 10, ForeignNetworkPacket), and the relay
// whitelist of hosted network names.
//
// Payload of a type-10 packet, little-endian:
//   0  u16  offset of the inner packet (10 + name length)
//   2  u32  destination peer id inside the hosted network
//   6  u16  offset of the network name (10)
//   8  u16  network name length
//   10      network name, UTF-8
//   ...     the inner packet from its peer-manager header on
// The payload comes from other nodes: the reader checks every range and says why it refuses.

#include <cstdint>
#include <span>
#include <string_view>

#include "tarnwick/tunnel/packet_def.hpp"
#include "velmora/base/result.hpp"

namespace tarnwick::peers {

inline constexpr std::size_t kForeignPacketHeaderSize = 10;

// What a payload header says; views into the payload it was read from.
struct ForeignPacketPayload {
  std::uint32_t dst_peer_id = 0;
  std::string_view network_name;
  std::span<const std::uint8_t> inner;  // peer-manager header on
};

enum class ForeignPacketFault : std::uint8_t {
  HeaderTooShort,  // under 10 bytes
  NameOutOfRange,  // the name's range runs past the payload
  NameNotUtf8,
  InnerTooShort,   // the inner packet starts past the payload or has no full peer-manager header
  Count
};
std::string_view drop_reason_name(ForeignPacketFault fault);

velmora::Result<ForeignPacketPayload, ForeignPacketFault> decode_foreign_packet_payload(
    std::span<const std::uint8_t> payload);

// A NIC-kind type-10 packet from `from_peer_id` to `via_peer_id` (forward counter 1) wrapping `inner` (its bytes
// from the peer-manager header on) for `dst_peer_id` of `network_name`. The name must fit in 65,535 bytes.
tunnel::ZCPacket wrap_foreign_network_packet(std::span<const std::uint8_t> inner, std::uint32_t from_peer_id,
                                             std::uint32_t via_peer_id, std::uint32_t dst_peer_id,
                                             std::string_view network_name);
// The same for a packet buffer: everything behind its head room.
tunnel::ZCPacket wrap_foreign_network_packet(const tunnel::ZCPacket& inner, std::uint32_t from_peer_id,
                                             std::uint32_t via_peer_id, std::uint32_t dst_peer_id,
                                             std::string_view network_name);

// The whole of `name` against one pattern, case-sensitive: "*" any run of characters (several in a row count as
// one), "?" exactly one character (of the UTF-8 text), anything else itself.
bool relay_pattern_matches(std::string_view pattern, std::string_view name);
// `whitelist` split at every single space; true when any of its patterns matches (an empty pattern matches only
// the empty name).
bool is_network_in_relay_whitelist(std::string_view whitelist, std::string_view name);

}  // namespace tarnwick::peers
