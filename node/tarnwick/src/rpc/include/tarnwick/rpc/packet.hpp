#pragma once
// The RPC envelope in peer packets: cutting a body into RpcPacket pieces of at most 1248 encoded bytes, each in
// a NIC packet with a peer header of type 8 (request) or 9 (reply), and merging pieces back into one message.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "tarnwick/proto/messages.hpp"
#include "tarnwick/rpc/rpc_error.hpp"
#include "tarnwick/tunnel/packet_def.hpp"
#include "velmora/base/result.hpp"

namespace tarnwick::rpc {

inline constexpr std::size_t kMaxEncodedPieceSize = 1248;
inline constexpr std::uint32_t kMaxTotalPieces = 32768;

// One packet per piece, in piece order. Never fails; an envelope that leaves no room for a body byte degrades
// to one-byte pieces (with a warning per piece). `body` is taken by value so that a caller done with it can move
// it in: a body sent in one piece then reaches its envelope without a copy.
std::vector<tunnel::ZCPacket> build_rpc_packets(std::uint32_t from_peer, std::uint32_t to_peer,
                                                const ::common::RpcDescriptor& descriptor,
                                                std::int64_t transaction_id, bool is_request,
                                                std::string body, std::int32_t trace_id,
                                                const ::common::RpcCompressionInfo& compression_info);

// The RpcPacket in a packet's payload (behind the kind's head room and the peer header).
velmora::Result<::common::RpcPacket, std::string> decode_rpc_packet(const tunnel::ZCPacket& packet);

struct PacketMergerKey {
  std::uint32_t from_peer_id = 0;
  std::int64_t transaction_id = 0;
  bool operator==(const PacketMergerKey&) const = default;
};
std::string debug_string(const PacketMergerKey& key);
struct PacketMergerKeyHash {
  std::size_t operator()(const PacketMergerKey& k) const {
    return std::hash<std::uint64_t>()(k.from_peer_id) * 31 + std::hash<std::int64_t>()(k.transaction_id);
  }
};

// One partly received message. Fed from one task at a time.
class PacketMerger {
 public:
  PacketMerger() : last_updated_(std::chrono::steady_clock::now()) {}
  explicit PacketMerger(std::chrono::steady_clock::time_point now) : last_updated_(now) {}

  // Takes one piece: an error for a malformed piece (the merger keeps its state), none while pieces are
  // missing, or the whole message (total_pieces 1, piece_idx 0, bodies in slot order).
  velmora::Result<std::optional<::common::RpcPacket>, RpcError> feed(
      ::common::RpcPacket piece, std::chrono::steady_clock::time_point now = std::chrono::steady_clock::now());

  std::chrono::steady_clock::time_point last_updated() const { return last_updated_; }
  std::size_t slots() const { return pieces_.size(); }

 private:
  std::vector<::common::RpcPacket> pieces_;
  std::optional<::common::RpcPacket> first_piece_;
  std::chrono::steady_clock::time_point last_updated_;
};

}  // namespace tarnwick::rpc
