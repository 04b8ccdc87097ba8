#include "tarnwick/peers/foreign_network_manager_packet.hpp"

#include <cstring>

#include "velmora/base/byte_order.hpp"
#include "velmora/base/utf8.hpp"

namespace tarnwick::peers {

std::string_view drop_reason_name(ForeignPacketFault fault) {
  switch (fault) {
    case ForeignPacketFault::HeaderTooShort: return "header_too_short";
    case ForeignPacketFault::NameOutOfRange: return "name_out_of_range";
    case ForeignPacketFault::NameNotUtf8: return "name_not_utf8";
    case ForeignPacketFault::InnerTooShort: return "inner_too_short";
    case ForeignPacketFault::Count: break;
  }
  return "unknown";
}

velmora::Result<ForeignPacketPayload, ForeignPacketFault> decode_foreign_packet_payload(
    std::span<const std::uint8_t> payload) {
  if (payload.size() < kForeignPacketHeaderSize) return velmora::err(ForeignPacketFault::HeaderTooShort);
  const std::size_t inner_offset = velmora::load_le16(payload.data());
  const std::size_t name_offset = velmora::load_le16(payload.data() + 6);
  const std::size_t name_length = velmora::load_le16(payload.data() + 8);
  if (name_offset > payload.size() || payload.size() - name_offset < name_length) {
    return velmora::err(ForeignPacketFault::NameOutOfRange);
  }
  auto name = payload.subspan(name_offset, name_length);
  if (!velmora::is_valid_utf8(std::string_view(reinterpret_cast<const char*>(name.data()), name.size()))) {
    return velmora::err(ForeignPacketFault::NameNotUtf8);
  }
  if (inner_offset > payload.size() || payload.size() - inner_offset < tunnel::kPeerManagerHeaderSize) {
    return velmora::err(ForeignPacketFault::InnerTooShort);
  }
  ForeignPacketPayload out;
  out.dst_peer_id = velmora::load_le32(payload.data() + 2);
  out.network_name = std::string_view(reinterpret_cast<const char*>(name.data()), name.size());
  out.inner = payload.subspan(inner_offset);
  return out;
}

tunnel::ZCPacket wrap_foreign_network_packet(std::span<const std::uint8_t> inner, std::uint32_t from_peer_id,
                                             std::uint32_t via_peer_id, std::uint32_t dst_peer_id,
                                             std::string_view network_name) {
  const auto name_length = static_cast<std::uint16_t>(network_name.size());
  auto packet = tunnel::ZCPacket::new_nic(kForeignPacketHeaderSize + name_length + inner.size());
  auto payload = packet.payload();
  velmora::store_le16(payload.data(), static_cast<std::uint16_t>(kForeignPacketHeaderSize + name_length));
  velmora::store_le32(payload.data() + 2, dst_peer_id);
  velmora::store_le16(payload.data() + 6, static_cast<std::uint16_t>(kForeignPacketHeaderSize));
  velmora::store_le16(payload.data() + 8, name_length);
  std::memcpy(payload.data() + kForeignPacketHeaderSize, network_name.data(), name_length);
  if (!inner.empty()) std::memcpy(payload.data() + kForeignPacketHeaderSize + name_length, inner.data(), inner.size());
  packet.fill_peer_manager_header(from_peer_id, via_peer_id, tunnel::PacketType::ForeignNetworkPacket);
  return packet;
}

tunnel::ZCPacket wrap_foreign_network_packet(const tunnel::ZCPacket& inner, std::uint32_t from_peer_id,
                                             std::uint32_t via_peer_id, std::uint32_t dst_peer_id,
                                             std::string_view network_name) {
  auto bytes = inner.bytes();
  const std::size_t room = tunnel::head_room(inner.kind());
  return wrap_foreign_network_packet(bytes.size() > room ? bytes.subspan(room) : std::span<const std::uint8_t>{},
                                     from_peer_id, via_peer_id, dst_peer_id, network_name);
}

bool relay_pattern_matches(std::string_view pattern_text, std::string_view name_text) {
  // By characters, not bytes: "?" stands for one character of a name in any script.
  const std::u32string pattern = velmora::decode_utf8(pattern_text);
  const std::u32string name = velmora::decode_utf8(name_text);
  // Greedy match with one backtracking point (the last "*"): linear in practice, quadratic at worst.
  std::size_t p = 0, n = 0;
  std::size_t star = std::u32string::npos, resume = 0;
  while (n < name.size()) {
    if (p < pattern.size() && (pattern[p] == '?' || (pattern[p] != '*' && pattern[p] == name[n]))) {
      ++p;
      ++n;
    } else if (p < pattern.size() && pattern[p] == '*') {
      star = p++;
      resume = n;
    } else if (star != std::u32string::npos) {
      p = star + 1;
      n = ++resume;
    } else {
      return false;
    }
  }
  while (p < pattern.size() && pattern[p] == '*') ++p;
  return p == pattern.size();
}

bool is_network_in_relay_whitelist(std::string_view whitelist, std::string_view name) {
  std::size_t start = 0;
  for (;;) {
    const std::size_t space = whitelist.find(' ', start);
    const std::string_view pattern =
        whitelist.substr(start, space == std::string_view::npos ? std::string_view::npos : space - start);
    if (relay_pattern_matches(pattern, name)) return true;
    if (space == std::string_view::npos) return false;
    start = space + 1;
  }
}

}  // namespace tarnwick::peers
