#pragma once
// The RPC envelope in peer packets: cutting a body into RpcPacket pieces of at most 1248 encoded bytes, each in
// a NIC packet with a peer header of type 8 (request) or 9 (reply), and merging pieces back into one message.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include <boost/container/small_vector.hpp>

#include "tarnwick/proto/messages.hpp"
#include "tarnwick/rpc/packet_view.hpp"
#include "tarnwick/rpc/rpc_error.hpp"
#include "tarnwick/tunnel/packet_def.hpp"
#include "velmora/base/result.hpp"

namespace tarnwick::rpc {

inline constexpr std::size_t kMaxEncodedPieceSize = 1248;

// What log lines show of an RPC piece or frame: the envelope's fields with the body (the request or reply, which
// may carry a network secret, a private key or a credential) given only by its length.
std::string rpc_packet_log_text(const ::common::RpcPacket& packet);
std::string rpc_frame_log_text(const tunnel::ZCPacket& packet);
inline constexpr std::uint32_t kMaxTotalPieces = 32768;

// The pieces of one body, in piece order: a body of one piece (the usual case) takes no allocation of the list.
using RpcPieces = boost::container::small_vector<tunnel::ZCPacket, 1>;

// One packet per piece, in piece order. Never fails; an envelope that leaves no room for a body byte degrades
// to one-byte pieces (with a warning per piece). The body's bytes are copied into the pieces. A body of one piece
// with ASCII names has its envelope written field by field: fields of `descriptor` or `compression_info` that
// this build does not know (kept from a parse) are not carried then; the RPC client and server build both from
// known fields only.
RpcPieces build_rpc_packets(std::uint32_t from_peer, std::uint32_t to_peer,
                                                const ::common::RpcDescriptor& descriptor,
                                                std::int64_t transaction_id, bool is_request,
                                                std::string_view body, std::int32_t trace_id,
                                                const ::common::RpcCompressionInfo& compression_info);

// Whether build_rpc_packets gives a body of `body_size` bytes with these fields one piece. Never fails.
bool goes_in_one_piece(std::uint32_t from_peer, std::uint32_t to_peer, const ::common::RpcDescriptor& descriptor,
                       std::int64_t transaction_id, bool is_request, std::size_t body_size, std::int32_t trace_id,
                       const ::common::RpcCompressionInfo& compression_info);

// The RpcPacket in a packet's payload (behind the kind's head room and the peer header).
velmora::Result<::common::RpcPacket, std::string> decode_rpc_packet(const tunnel::ZCPacket& packet);

// A received RpcPacket, read in place (see packet_view.hpp) from bytes it holds itself: the packet it came in, or
// a copy. Reading a piece therefore copies and allocates nothing, and none of this is allocated again while the
// thread has a released one to reuse. Moved about as one pointer.
class ReceivedRpcPacket {
 public:
  // Hands the packet back to the thread that ends with it (or frees it when that thread keeps enough).
  struct Release {
    void operator()(ReceivedRpcPacket* packet) const;
    static void destroy(ReceivedRpcPacket* packet);
  };
  using Ptr = std::unique_ptr<ReceivedRpcPacket, Release>;

  // The fields, pointing into the bytes held here.
  const RpcPacketView& view() const { return view_; }
  // The packet as libprotobuf's generated parser reads it, unknown fields included: for merging pieces and for log
  // lines, which show what came.
  ::common::RpcPacket message() const;

  ReceivedRpcPacket(const ReceivedRpcPacket&) = delete;
  ReceivedRpcPacket& operator=(const ReceivedRpcPacket&) = delete;

 private:
  friend velmora::Result<Ptr, std::string> decode_received_rpc_packet(const tunnel::ZCPacket& packet);
  friend velmora::Result<Ptr, std::string> decode_received_rpc_packet(tunnel::ZCPacket&& packet);
  friend Ptr received_copy_of(const ::common::RpcPacket& message);
  ReceivedRpcPacket() = default;
  // An empty one (a released one of this thread's, when there is one).
  static Ptr make();
  // Reads the view from `bytes`, which this packet holds; false when they are no RpcPacket.
  bool read(std::string_view bytes);

  tunnel::ZCPacket packet_;  // the bytes when they came in a packet
  std::string copied_;       // or when copied
  std::string_view bytes_;
  RpcPacketView view_;
};
using ReceivedPacket = ReceivedRpcPacket::Ptr;

// decode_rpc_packet into a ReceivedRpcPacket: a copy of the payload, or the packet itself when it is handed over.
velmora::Result<ReceivedPacket, std::string> decode_received_rpc_packet(const tunnel::ZCPacket& packet);
velmora::Result<ReceivedPacket, std::string> decode_received_rpc_packet(tunnel::ZCPacket&& packet);
// A merged message in a ReceivedRpcPacket of its own (encoded again: for messages merged from several pieces).
ReceivedPacket received_copy_of(const ::common::RpcPacket& message);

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

  // What feed would do with `piece` without handing it over: the same error for a malformed piece, true when
  // feed would give the piece back unchanged as the whole message (which then counts as fed), false when it has to
  // be fed. Lets a caller keep a whole message where it already lies.
  velmora::Result<bool, RpcError> take_whole(const ::common::RpcPacket& piece,
                                             std::chrono::steady_clock::time_point now);
  velmora::Result<bool, RpcError> take_whole(const ReceivedRpcPacket& piece,
                                             std::chrono::steady_clock::time_point now);

  std::chrono::steady_clock::time_point last_updated() const { return last_updated_; }
  // The slot count: the latest piece's total_pieces (0 before the first piece).
  std::size_t slots() const { return total_pieces_; }

 private:
  // take_whole over the fields it looks at; `text` gives the piece's debug form for the trace line.
  template <class Text>
  velmora::Result<bool, RpcError> check_whole(std::uint32_t total_pieces, std::uint32_t piece_idx,
                                              bool has_descriptor, std::chrono::steady_clock::time_point now,
                                              Text text);

  // The pieces received, by index: only those are held. A list of total_pieces slots would let one piece of a few
  // bytes that announces 32768 pieces take megabytes for as long as its merger lives.
  std::map<std::uint32_t, ::common::RpcPacket> pieces_;
  std::uint32_t total_pieces_ = 0;
  std::optional<::common::RpcPacket> first_piece_;
  std::chrono::steady_clock::time_point last_updated_;
};

}  // namespace tarnwick::rpc
