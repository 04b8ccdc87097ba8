/*
 * Builds, reads and converts the packet buffers that tunnels carry. A ZCPacket is one buffer plus
 * a kind, and the kind alone fixes where the peer manager header and the payload begin, so every
 * access goes through head_room or payload_offset for that kind. The header is kept in the buffer
 * as raw bytes and is decoded or written there on demand. Changing the kind therefore means moving
 * the start of the buffer or copying its body, and parse_ip_flow reads the payload as an IP packet
 * to describe its flow.
 */
#include "tarnwick/tunnel/packet_def.hpp"

#include <algorithm>
#include <array>
#include <bit>
#include <cstdio>
#include <cstring>

#include "velmora/base/byte_order.hpp"
#include "velmora/log/log.hpp"

namespace tarnwick::tunnel {

using velmora::log::Level;

namespace {

using velmora::load_be16;
using velmora::load_le32;
using velmora::store_le32;

// The position is the numeric packet type, so the order must not change: "Data" is 1 and
// "RelayHandshakeAck" is 21.
constexpr std::array<std::string_view, 22> kPacketTypeNames = {
    "Invalid",  "Data",    "HandShake", "RoutePacket",          "Ping",   "Pong",   "TaRpc",
    "Route",    "RpcReq",  "RpcResp",   "ForeignNetworkPacket", "KcpSrc", "KcpDst", "NoiseHandshakeMsg1",
    "NoiseHandshakeMsg2", "NoiseHandshakeMsg3", "QuicSrc", "QuicDst", "DataWithKcpSrcModified",
    "DataWithQuicSrcModified", "RelayHandshake", "RelayHandshakeAck"};

}  // namespace

std::string_view to_string(ZCPacketType kind) {
  switch (kind) {
    case ZCPacketType::TCP: return "TCP";
    case ZCPacketType::UDP: return "UDP";
    case ZCPacketType::WG: return "WG";
    case ZCPacketType::NIC: return "NIC";
    case ZCPacketType::DummyTunnel: return "DummyTunnel";
  }
  return "?";
}

// A value past the table is printed as its number, so 22 gives "22".
std::string to_string(PacketType type) {
  auto v = static_cast<std::size_t>(type);
  if (v < kPacketTypeNames.size()) return std::string(kPacketTypeNames[v]);
  return std::to_string(v);
}

// The numbers are positions in kPacketTypeNames: Data, ForeignNetworkPacket, KcpSrc, KcpDst,
// QuicSrc, QuicDst and the two modified Data types. A new type counts as false until it is added
// here.
bool is_data_plane_type(std::uint8_t type) {
  switch (type) {
    case 1: case 10: case 11: case 12: case 16: case 17: case 18: case 19: return true;
    default: return false;
  }
}

// The same set as is_data_plane_type without 10, ForeignNetworkPacket; keep the two in step.
[[gnu::hot]] bool is_traffic_data_type(std::uint8_t type) {
  switch (type) {
    case 1: case 11: case 12: case 16: case 17: case 18: case 19: return true;
    default: return false;
  }
}

// Reads 16 bytes with no length check, so the caller must have made sure they are there. The
// multi-byte fields are little-endian at offsets 0, 4 and 12, whatever the host's byte order.
[[gnu::hot]] PeerManagerHeader PeerManagerHeader::decode(const std::uint8_t* b) {
  PeerManagerHeader h;
  h.from_peer_id = load_le32(b);
  h.to_peer_id = load_le32(b + 4);
  h.packet_type = b[8];
  h.flags = b[9];
  h.forward_counter = b[10];
  h.reserved = b[11];
  h.len = load_le32(b + 12);
  return h;
}

// Must mirror decode byte for byte, and fill_peer_manager_header writes the same layout by hand: a
// change to one has to reach all three.
[[gnu::hot]] void PeerManagerHeader::encode(std::uint8_t* b) const {
  store_le32(b, from_peer_id);
  store_le32(b + 4, to_peer_id);
  b[8] = packet_type;
  b[9] = flags;
  b[10] = forward_counter;
  b[11] = reserved;
  store_le32(b + 12, len);
}

std::string debug_string(const PeerManagerHeader& h) {
  return "PeerManagerHeader { from_peer_id: " + std::to_string(h.from_peer_id) +
         ", to_peer_id: " + std::to_string(h.to_peer_id) + ", packet_type: " + std::to_string(h.packet_type) +
         ", flags: " + std::to_string(h.flags) + ", forward_counter: " + std::to_string(h.forward_counter) +
         ", reserved: " + std::to_string(h.reserved) + ", len: " + std::to_string(h.len) + " }";
}

std::string debug_string(const std::optional<PeerManagerHeader>& header) {
  return header ? "Some(" + debug_string(*header) + ")" : std::string("None");
}

std::string debug_string(const CompressorTail& tail) {
  return "CompressorTail { algo: " + std::to_string(tail.algo) + " }";
}

ZCPacket ZCPacket::from_payload(std::span<const std::uint8_t> payload) {
  ZCPacket packet = new_nic(payload.size());
  // The 36 is the head that new_nic has just zeroed. An empty span may have a null data pointer,
  // which memcpy must not be given.
  if (!payload.empty()) std::memcpy(packet.inner_.data() + 36, payload.data(), payload.size());
  return packet;
}

ZCPacket ZCPacket::from_payload(std::string_view payload) {
  return from_payload(
      std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(payload.data()), payload.size()));
}

ZCPacket ZCPacket::new_nic(std::size_t payload_size) {
  // The tail room is allocated but not committed, so the packet's size is payload_size + 36 and
  // the spare bytes stay available behind it. Only the head is zeroed; the payload bytes are for
  // the caller to write.
  ByteBuf buf(payload_size + 36 + kNicTailRoom);
  std::memset(buf.data(), 0, 36);
  buf.commit(payload_size + 36);
  return ZCPacket(std::move(buf), ZCPacketType::NIC);
}

[[gnu::hot]] std::optional<PeerManagerHeader> ZCPacket::peer_manager_header() const {
  std::size_t h = head_room(kind_);
  if (inner_.size() < h + kPeerManagerHeaderSize) return std::nullopt;
  return PeerManagerHeader::decode(inner_.data() + h);
}

[[gnu::hot]]
void ZCPacket::fill_peer_manager_header(std::uint32_t from_peer_id, std::uint32_t to_peer_id, PacketType type) {
  std::uint8_t* raw = mut_peer_manager_header();
  if (raw == nullptr) return;  // a buffer without room for a header is never sent; callers check first
  // Written in place (the bytes of PeerManagerHeader::encode) without a decoded copy: this runs for every packet.
  store_le32(raw, from_peer_id);
  store_le32(raw + 4, to_peer_id);
  raw[8] = static_cast<std::uint8_t>(type);
  raw[9] = 0;   // flags
  raw[10] = 1;  // forward counter
  raw[11] = 0;  // reserved
  // The length is taken from the buffer as it stands now, so the payload must already have its
  // final size: one that grows or shrinks afterwards leaves a stale length in the header.
  store_le32(raw + 12, static_cast<std::uint32_t>(inner_.size() - payload_offset(kind_)));
}

[[gnu::hot]] std::span<std::uint8_t> ZCPacket::payload() {
  std::size_t off = payload_offset(kind_);
  // Without this check the subtraction below would wrap to a huge length.
  if (inner_.size() < off) return {};
  return {inner_.data() + off, inner_.size() - off};
}

[[gnu::hot]] std::span<const std::uint8_t> ZCPacket::payload() const {
  std::size_t off = payload_offset(kind_);
  if (inner_.size() < off) return {};
  return {inner_.data() + off, inner_.size() - off};
}

// Consumes the packet. For a TCP or UDP target, a source with enough head room is converted in
// place by cutting its front: with rooms of 20 and 8 bytes, the first 12 go and nothing is copied.
// A DummyTunnel source, any other target or too little room takes the copying path, which puts the
// body behind new head room.
ZCPacket ZCPacket::convert_to_other_kind(ZCPacketType target) && {
  // Head-room bytes to drop, or -1 for a copy behind fresh head room.
  int drop = -1;
  std::size_t src_room = head_room(kind_);
  std::size_t dst_room = head_room(target);
  if ((target == ZCPacketType::TCP || target == ZCPacketType::UDP) && kind_ != ZCPacketType::DummyTunnel &&
      src_room >= dst_room) {
    drop = static_cast<int>(src_room - dst_room);
  }
  if (velmora::log::level_enabled(Level::Trace)) {
    velmora::log::event(Level::Trace, "tarnwick::tunnel::packet_def", "convert zc packet type",
                        {{"self.packet_type", std::string(to_string(kind_))},
                         {"target_packet_type", std::string(to_string(target))},
                         {"new_offset", std::to_string(drop)}});
  }
  if (drop >= 0) {
    // A buffer shorter than the head room it loses ends up empty (the framer then refuses it as too short)
    // rather than with a length that wrapped around.
    inner_.advance(std::min(static_cast<std::size_t>(drop), inner_.size()));
    kind_ = target;
    return std::move(*this);
  }
  // A source shorter than its own head room has no body, and the result is then head room alone.
  std::size_t body = inner_.size() >= src_room ? inner_.size() - src_room : 0;
  ByteBuf fresh(dst_room + body);
  // The new head room is left for the transport to write; zero it so nothing stale leaks onto the wire. An empty
  // buffer has no storage at all (a null data pointer), which memset may not be given even for zero bytes.
  if (dst_room > 0) std::memset(fresh.data(), 0, dst_room);
  if (body > 0) std::memcpy(fresh.data() + dst_room, inner_.data() + src_room, body);
  fresh.commit(dst_room + body);
  return ZCPacket(std::move(fresh), target);
}

bool ZCPacket::operator==(const ZCPacket& other) const {
  return kind_ == other.kind_ && inner_.size() == other.inner_.size() &&
         (inner_.size() == 0 || std::memcmp(inner_.data(), other.inner_.data(), inner_.size()) == 0);
}

// Printable ASCII stays as it is and the rest is escaped: the bytes 0x41 0x00 0x07 come out as
// A\0\x07 between the quotes. The reserve covers the b and two quotes; escapes may still make the
// string grow.
std::string byte_string_literal(std::span<const std::uint8_t> bytes) {
  std::string out = "b\"";
  out.reserve(bytes.size() + 3);
  for (std::uint8_t c : bytes) {
    switch (c) {
      case 0: out += "\\0"; break;
      case '\t': out += "\\t"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      default:
        if (c >= 0x20 && c <= 0x7e) {
          out += static_cast<char>(c);
        } else {
          // Room for the backslash, the x, two digits and the terminating null.
          char hex[5];
          std::snprintf(hex, sizeof hex, "\\x%02x", c);
          out += hex;
        }
    }
  }
  out += '"';
  return out;
}

std::string debug_string(const ZCPacket& packet) {
  return "ZCPacket { inner: " + byte_string_literal(packet.bytes()) +
         ", packet_type: " + std::string(to_string(packet.kind())) + " }";
}

// Describes the IP packet in the payload, or gives nullopt when it is neither IPv4 nor IPv6 or is
// too short for the headers it claims. Lengths stated inside the packet are never relied on beyond
// the bytes present.
std::optional<PacketFlowInfo> parse_ip_flow(const ZCPacket& packet, const PeerGroupsLookup& groups) {
  std::size_t off = payload_offset(packet.kind());
  auto all = packet.bytes();
  // The size is compared first so that the subtraction cannot wrap. 20 bytes is the smallest IPv4
  // header.
  if (all.size() < off || all.size() - off < 20) return std::nullopt;
  const std::uint8_t* ip = all.data() + off;
  std::size_t avail = all.size() - off;
  PacketFlowInfo flow;
  flow.payload_size = avail;
  std::uint8_t version = ip[0] >> 4;
  std::uint8_t proto = 0;
  std::size_t transport_begin = 0;
  std::size_t transport_end = 0;
  if (version == 4) {
    // The low four bits count 32-bit words: 5 means 20 bytes, 6 means 24. A smaller count is
    // raised to 20 for the start of the transport part.
    std::size_t ihl = std::size_t(ip[0] & 0x0f) * 4;
    std::size_t h = ihl < 20 ? 20 : ihl;
    std::array<unsigned char, 4> src{}, dst{};
    std::memcpy(src.data(), ip + 12, 4);
    std::memcpy(dst.data(), ip + 16, 4);
    flow.src_addr = boost::asio::ip::address_v4(src);
    flow.dst_addr = boost::asio::ip::address_v4(dst);
    proto = ip[9];
    std::size_t total = load_be16(ip + 2);
    transport_begin = h;
    if (total < ihl) {
      transport_end = h;
    } else {
      // With a total of 60 and a 20-byte header the transport part ends at 60, or at 50 if only 50
      // bytes are present.
      transport_end = std::min(avail, total - ihl + h);
    }
  } else if (version == 6) {
    if (avail < 40) return std::nullopt;
    std::array<unsigned char, 16> src{}, dst{};
    std::memcpy(src.data(), ip + 8, 16);
    std::memcpy(dst.data(), ip + 24, 16);
    flow.src_addr = boost::asio::ip::address_v6(src);
    flow.dst_addr = boost::asio::ip::address_v6(dst);
    // Extension headers are not walked: a packet that has one before its TCP or UDP header is
    // reported as Other, without ports.
    proto = ip[6];
    transport_begin = 40;
    // The IPv6 length field leaves out the fixed 40-byte header, unlike the IPv4 total, so 40 is
    // added.
    transport_end = std::min(avail, std::size_t(40) + load_be16(ip + 4));
  } else {
    return std::nullopt;
  }
  // The begin can lie past the end, as when IPv4 options claim more bytes than are present; that
  // counts as an empty transport part.
  std::size_t transport_len = transport_end > transport_begin ? transport_end - transport_begin : 0;
  const std::uint8_t* transport = ip + transport_begin;
  if (proto == 17) {
    // Less than a full UDP header fails the whole parse, not just the ports; TCP below does the
    // same with its 20 bytes.
    if (transport_len < 8) return std::nullopt;
    flow.protocol = FlowProtocol::Udp;
    flow.src_port = load_be16(transport);
    flow.dst_port = load_be16(transport + 2);
  } else if (proto == 6) {
    if (transport_len < 20) return std::nullopt;
    flow.protocol = FlowProtocol::Tcp;
    flow.src_port = load_be16(transport);
    flow.dst_port = load_be16(transport + 2);
  } else if (proto == 1) {
    flow.protocol = FlowProtocol::Icmp;
  } else if (proto == 58) {
    flow.protocol = FlowProtocol::IcmpV6;
  } else {
    flow.protocol = FlowProtocol::Other;
  }
  // Without a lookup the lists stay null: copies of one shared empty list would have every thread that parses
  // write its reference count.
  if (!groups) return flow;
  auto header = packet.peer_manager_header();
  // Stands in for a null answer from the lookup, so once a lookup was given both lists are
  // non-null.
  static const GroupList kEmpty = std::make_shared<const std::vector<std::string>>();
  flow.src_groups = groups(header->from_peer_id);
  flow.dst_groups = groups(header->to_peer_id);
  if (!flow.src_groups) flow.src_groups = kEmpty;
  if (!flow.dst_groups) flow.dst_groups = kEmpty;
  return flow;
}

}  // namespace tarnwick::tunnel
