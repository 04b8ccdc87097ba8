#pragma once
// The packet buffer every tunnel and the peer layer move around, and the 16-byte peer header inside it.
//
// Buffer layout (kind decides the head room the carrying tunnel writes its own header into):
//
//   | head room (TCP 4, UDP 8, WG 20, NIC 20, DummyTunnel 0) | PeerManagerHeader (16) | payload | tails |
//
// PeerManagerHeader, little-endian:
//   0  u32 from_peer_id     peer that created the packet
//   4  u32 to_peer_id       final destination (0 while unknown)
//   8  u8  packet_type      PacketType
//   9  u8  flags            bit 0 encrypted, 1 latency first, 2 exit node, 3 no proxy, 4 compressed, 6 not to NIC
//   10 u8  forward_counter  1 when it leaves its creator, +1 per forwarding node
//   11 u8  reserved         written 0
//   12 u32 len              payload length when the header was filled (tails not counted)

#include <cstdint>
#include <functional>
#include <initializer_list>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <boost/asio/ip/address.hpp>

#include "tarnwick/tunnel/bytes.hpp"

namespace tarnwick::tunnel {

enum class ZCPacketType : std::uint8_t { TCP = 0, UDP = 1, WG = 2, NIC = 3, DummyTunnel = 4 };

// Bytes of tunnel-header room in front of the peer header for a kind (inline: asked several times per packet):
// TCP 4, UDP 8, WG 20, NIC 20, DummyTunnel 0, anything else 0. The sizes are the bytes of one constant, one per
// kind, so the answer comes out of the instruction itself: a switch became a table in every file that asks (eight
// copies of the same 32 bytes), and a packet's pass read a cold line of read-only data for each.
constexpr std::size_t head_room(ZCPacketType kind) {
  constexpr std::uint64_t kRoomByKind = 0x0000'0000'1414'0804;  // byte k: the room of kind k
  const auto k = static_cast<unsigned>(kind);
  return k < 8 ? static_cast<std::size_t>((kRoomByKind >> (8 * k)) & 0xFF) : 0;
}
// Offset of the payload: head room plus the 16-byte peer header.
constexpr std::size_t payload_offset(ZCPacketType kind) { return head_room(kind) + 16; }
std::string_view to_string(ZCPacketType kind);

enum class PacketType : std::uint8_t {
  Invalid = 0,
  Data = 1,
  HandShake = 2,
  RoutePacket = 3,
  Ping = 4,
  Pong = 5,
  TaRpc = 6,
  Route = 7,
  RpcReq = 8,
  RpcResp = 9,
  ForeignNetworkPacket = 10,
  KcpSrc = 11,
  KcpDst = 12,
  NoiseHandshakeMsg1 = 13,
  NoiseHandshakeMsg2 = 14,
  NoiseHandshakeMsg3 = 15,
  QuicSrc = 16,
  QuicDst = 17,
  DataWithKcpSrcModified = 18,
  DataWithQuicSrcModified = 19,
  RelayHandshake = 20,
  RelayHandshakeAck = 21,
};
// The type's name; values outside 0-21 render as their number.
std::string to_string(PacketType type);
// Data-plane types of the send path: 1, 10, 11, 12, 16, 17, 18, 19.
bool is_data_plane_type(std::uint8_t type);
// Data types of the traffic counters: 1, 11, 12, 16, 17, 18, 19.
bool is_traffic_data_type(std::uint8_t type);

inline constexpr std::uint8_t FLAG_ENCRYPTED = 0x01;
inline constexpr std::uint8_t FLAG_LATENCY_FIRST = 0x02;
inline constexpr std::uint8_t FLAG_EXIT_NODE = 0x04;
inline constexpr std::uint8_t FLAG_NO_PROXY = 0x08;
inline constexpr std::uint8_t FLAG_COMPRESSED = 0x10;
inline constexpr std::uint8_t FLAG_NOT_TO_NIC = 0x40;

inline constexpr std::size_t kPeerManagerHeaderSize = 16;
// Spare room behind a new NIC packet: what sealing appends (an AES-GCM tag and nonce, 28 bytes) fits there, so a
// packet is not moved to a larger buffer on its way to a peer.
inline constexpr std::size_t kNicTailRoom = 32;

// One field of the 16 header bytes (the layout at the top) read or changed in place, for the per-packet steps that
// need no decoded copy.
inline std::uint8_t header_packet_type(const std::uint8_t* header) { return header[8]; }
inline void set_packet_type(std::uint8_t* header, PacketType type) { header[8] = static_cast<std::uint8_t>(type); }
inline bool header_has_flag(const std::uint8_t* header, std::uint8_t flag) { return (header[9] & flag) != 0; }
inline void set_header_flag(std::uint8_t* header, std::uint8_t flag) {
  header[9] = static_cast<std::uint8_t>(header[9] | flag);
}
inline void clear_header_flag(std::uint8_t* header, std::uint8_t flag) {
  header[9] = static_cast<std::uint8_t>(header[9] & ~flag);
}
inline void set_forward_counter(std::uint8_t* header, std::uint8_t count) { header[10] = count; }
// Whether the type byte of a header is one of `types`.
constexpr bool is_one_of(std::uint8_t type, std::initializer_list<PacketType> types) {
  for (PacketType t : types) {
    if (type == static_cast<std::uint8_t>(t)) return true;
  }
  return false;
}

// A decoded copy of the 16 header bytes.
struct PeerManagerHeader {
  std::uint32_t from_peer_id = 0;
  std::uint32_t to_peer_id = 0;
  std::uint8_t packet_type = 0;
  std::uint8_t flags = 0;
  std::uint8_t forward_counter = 0;
  std::uint8_t reserved = 0;
  std::uint32_t len = 0;

  static PeerManagerHeader decode(const std::uint8_t* bytes);
  void encode(std::uint8_t* bytes) const;
  bool operator==(const PeerManagerHeader&) const = default;
};
std::string debug_string(const PeerManagerHeader& header);
std::string debug_string(const std::optional<PeerManagerHeader>& header);
// The flag test of a decoded header, as header_has_flag is for the bytes.
inline bool header_has_flag(const PeerManagerHeader& header, std::uint8_t flag) { return (header.flags & flag) != 0; }

// The one-byte tail behind a compressed payload; algo 1 is zstd.
struct CompressorTail {
  std::uint8_t algo = 1;
};
std::string debug_string(const CompressorTail& tail);

// A packet buffer with its kind. Moved, never copied, on the tunnel and RPC paths.
class ZCPacket {
 public:
  ZCPacket() = default;
  ZCPacket(ByteBuf inner, ZCPacketType kind) : inner_(std::move(inner)), kind_(kind) {}
  ZCPacket(ZCPacket&&) noexcept = default;
  ZCPacket& operator=(ZCPacket&&) noexcept = default;

  // A NIC packet: 20 bytes of zeroed head room, a zeroed header, then a copy of `payload`.
  static ZCPacket from_payload(std::span<const std::uint8_t> payload);
  static ZCPacket from_payload(std::string_view payload);
  // A NIC packet with room for `payload_size` bytes of payload (and kNicTailRoom spare behind it), header and head
  // room zeroed, payload unset (filled through payload_bytes()).
  static ZCPacket new_nic(std::size_t payload_size);

  ZCPacketType kind() const { return kind_; }
  ByteBuf& inner() { return inner_; }
  const ByteBuf& inner() const { return inner_; }
  std::size_t size() const { return inner_.size(); }
  std::span<std::uint8_t> bytes() { return inner_.bytes(); }
  std::span<const std::uint8_t> bytes() const { return inner_.bytes(); }
  ByteBuf into_inner() && { return std::move(inner_); }

  // The header, or none when the buffer is shorter than head room + 16.
  std::optional<PeerManagerHeader> peer_manager_header() const;
  // Pointer to the 16 header bytes for in-place changes, or null when there is no header.
  std::uint8_t* mut_peer_manager_header() {
    std::size_t h = head_room(kind_);
    if (inner_.size() < h + kPeerManagerHeaderSize) return nullptr;
    return inner_.data() + h;
  }
  // The same bytes for reading one field (header_packet_type and friends) without a decoded copy.
  const std::uint8_t* peer_manager_header_bytes() const {
    std::size_t h = head_room(kind_);
    if (inner_.size() < h + kPeerManagerHeaderSize) return nullptr;
    return inner_.data() + h;
  }
  // Writes from/to/type, flags 0, forward counter 1, reserved 0, len = payload length. Needs a header.
  void fill_peer_manager_header(std::uint32_t from_peer_id, std::uint32_t to_peer_id, PacketType type);
  // Bytes behind the header (empty when there is no header).
  std::span<std::uint8_t> payload();
  std::span<const std::uint8_t> payload() const;

  // The same packet as a buffer of `target` kind (TCP or UDP): trims head room in place, or copies behind fresh
  // head room when more is needed. Other targets: the packet is copied behind the target's head room.
  ZCPacket convert_type(ZCPacketType target) && {
    if (kind_ == target) return std::move(*this);
    return std::move(*this).convert_to_other_kind(target);
  }

  bool operator==(const ZCPacket& other) const;

 private:
  ZCPacket convert_to_other_kind(ZCPacketType target) &&;

  ByteBuf inner_;
  ZCPacketType kind_ = ZCPacketType::NIC;
};
// `ZCPacket { inner: b"...", packet_type: NIC }`
std::string debug_string(const ZCPacket& packet);
// Bytes as a byte-string literal: b"..." with printable ASCII as is, \0 \t \n \r \" \\ and \xNN otherwise.
std::string byte_string_literal(std::span<const std::uint8_t> bytes);

enum class FlowProtocol : std::uint8_t { Other = 0, Tcp = 1, Udp = 2, Icmp = 3, IcmpV6 = 4 };

using GroupList = std::shared_ptr<const std::vector<std::string>>;

// The flow of an IP packet carried in a ZCPacket, the input of the packet ACL.
struct PacketFlowInfo {
  GroupList src_groups;
  GroupList dst_groups;
  std::uint64_t payload_size = 0;
  FlowProtocol protocol = FlowProtocol::Other;
  std::optional<std::uint16_t> src_port;
  std::optional<std::uint16_t> dst_port;
  boost::asio::ip::address src_addr;
  boost::asio::ip::address dst_addr;
};

// The one route operation the flow parser uses: the group names of a peer (empty list for an unknown peer).
using PeerGroupsLookup = std::function<GroupList(std::uint32_t peer_id)>;

// The flow record of the IP packet in `packet`, or none for short, truncated or non-IP payloads.
std::optional<PacketFlowInfo> parse_ip_flow(const ZCPacket& packet, const PeerGroupsLookup& groups);

}  // namespace tarnwick::tunnel
