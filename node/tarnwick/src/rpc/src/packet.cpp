#include "tarnwick/rpc/packet.hpp"

#include <cstring>
#include <optional>

#include "velmora/base/protobuf_wire.hpp"
#include "velmora/base/utf8.hpp"
#include "velmora/log/log.hpp"

namespace tarnwick::rpc {

using velmora::log::Level;

namespace {

constexpr std::string_view kTarget = "tarnwick::proto::rpc_impl::packet";

struct Range {
  std::size_t offset;
  std::size_t length;
};

// Lends a descriptor and a compression info to an envelope and takes them back before the envelope goes, so that
// the envelope never owns (or frees) what the caller still holds.
struct BorrowedParts {
  BorrowedParts(::common::RpcPacket& envelope, const ::common::RpcDescriptor& descriptor,
                const ::common::RpcCompressionInfo& compression_info)
      : envelope_(envelope) {
    // Only the cached sizes of the lent messages are written while they are lent (by ByteSizeLong).
    envelope_.unsafe_arena_set_allocated_rpc_descriptor(const_cast<::common::RpcDescriptor*>(&descriptor));
    envelope_.unsafe_arena_set_allocated_compression_info(
        const_cast<::common::RpcCompressionInfo*>(&compression_info));
  }
  ~BorrowedParts() {
    (void)envelope_.unsafe_arena_release_rpc_descriptor();
    (void)envelope_.unsafe_arena_release_compression_info();
  }
  BorrowedParts(const BorrowedParts&) = delete;
  BorrowedParts& operator=(const BorrowedParts&) = delete;

 private:
  ::common::RpcPacket& envelope_;
};

namespace wire = velmora::protowire;

// An envelope of one piece, written by hand in the bytes libprotobuf's generated serializer gives it: fields in
// number order, a zero or empty scalar left out, the descriptor and the compression info (both set) always
// written, enumerations and int32 values sign-extended. It saves the serializer's size pass over the lent messages
// and its UTF-8 checks of the names, so it takes only names in ASCII: libprotobuf logs about a name that is no
// UTF-8, and any other name goes through it.
//
//   RpcPacket: 1 from_peer, 2 to_peer, 3 transaction_id (varints), 4 descriptor (message), 5 body (bytes),
//              6 is_request, 7 total_pieces, 8 piece_idx, 9 trace_id (varints), 10 compression_info (message)
//   descriptor: 1 domain_name, 2 proto_name, 3 service_name (texts), 4 method_index (varint)
//   compression_info: 1 algo, 2 accepted_algo (varints)
struct OnePieceEnvelope {
  std::uint32_t from_peer;
  std::uint32_t to_peer;
  std::int64_t transaction_id;
  const ::common::RpcDescriptor& descriptor;
  bool is_request;
  std::int32_t trace_id;
  const ::common::RpcCompressionInfo& compression_info;
};

bool writes_by_hand(const ::common::RpcDescriptor& d) {
  return velmora::is_ascii(d.domain_name()) && velmora::is_ascii(d.proto_name()) &&
         velmora::is_ascii(d.service_name());
}

std::size_t varint_field_size(std::uint32_t number, std::uint64_t value) {
  return value == 0 ? 0 : wire::tag_size(number) + wire::varint_size(value);
}
std::size_t bytes_field_size(std::uint32_t number, std::size_t length) {
  return length == 0 ? 0 : wire::tag_size(number) + wire::varint_size(length) + length;
}
std::size_t message_field_size(std::uint32_t number, std::size_t length) {
  return wire::tag_size(number) + wire::varint_size(length) + length;
}

// The sizes an envelope's fields take, measured once for both the room check and the writing.
struct EnvelopeSizes {
  std::size_t descriptor;        // the descriptor's fields
  std::size_t compression_info;  // the compression info's fields
  std::size_t fixed;             // every field of the envelope but the body and total_pieces (piece_idx is 0)
};

EnvelopeSizes measure(const OnePieceEnvelope& e) {
  const ::common::RpcDescriptor& d = e.descriptor;
  const ::common::RpcCompressionInfo& c = e.compression_info;
  EnvelopeSizes sizes{};
  sizes.descriptor = bytes_field_size(1, d.domain_name().size()) + bytes_field_size(2, d.proto_name().size()) +
                     bytes_field_size(3, d.service_name().size()) + varint_field_size(4, d.method_index());
  sizes.compression_info = varint_field_size(1, wire::varint_of_int32(c.algo())) +
                           varint_field_size(2, wire::varint_of_int32(c.accepted_algo()));
  sizes.fixed = varint_field_size(1, e.from_peer) + varint_field_size(2, e.to_peer) +
                varint_field_size(3, static_cast<std::uint64_t>(e.transaction_id)) +
                message_field_size(4, sizes.descriptor) + varint_field_size(6, e.is_request ? 1 : 0) +
                varint_field_size(9, wire::varint_of_int32(e.trace_id)) +
                message_field_size(10, sizes.compression_info);
  return sizes;
}

std::uint8_t* write_varint_field(std::uint8_t* out, std::uint32_t number, std::uint64_t value) {
  if (value == 0) return out;
  out = wire::write_varint(out, wire::make_tag(number, wire::kVarint));
  return wire::write_varint(out, value);
}
std::uint8_t* write_bytes_field(std::uint8_t* out, std::uint32_t number, std::string_view bytes) {
  if (bytes.empty()) return out;
  out = wire::write_varint(out, wire::make_tag(number, wire::kLengthDelimited));
  out = wire::write_varint(out, bytes.size());
  std::memcpy(out, bytes.data(), bytes.size());
  return out + bytes.size();
}
std::uint8_t* write_message_header(std::uint8_t* out, std::uint32_t number, std::size_t length) {
  out = wire::write_varint(out, wire::make_tag(number, wire::kLengthDelimited));
  return wire::write_varint(out, length);
}

// The envelope with `body` in it, total_pieces 1, into a packet of its exact size.
tunnel::ZCPacket write_one_piece(const OnePieceEnvelope& e, const EnvelopeSizes& sizes, std::string_view body,
                                 tunnel::PacketType type) {
  auto packet = tunnel::ZCPacket::new_nic(sizes.fixed + bytes_field_size(5, body.size()) + varint_field_size(7, 1));
  std::uint8_t* out = packet.payload().data();
  out = write_varint_field(out, 1, e.from_peer);
  out = write_varint_field(out, 2, e.to_peer);
  out = write_varint_field(out, 3, static_cast<std::uint64_t>(e.transaction_id));
  const ::common::RpcDescriptor& d = e.descriptor;
  out = write_message_header(out, 4, sizes.descriptor);
  out = write_bytes_field(out, 1, d.domain_name());
  out = write_bytes_field(out, 2, d.proto_name());
  out = write_bytes_field(out, 3, d.service_name());
  out = write_varint_field(out, 4, d.method_index());
  out = write_bytes_field(out, 5, body);
  out = write_varint_field(out, 6, e.is_request ? 1 : 0);
  out = write_varint_field(out, 7, 1);
  out = write_varint_field(out, 9, wire::varint_of_int32(e.trace_id));
  const ::common::RpcCompressionInfo& c = e.compression_info;
  out = write_message_header(out, 10, sizes.compression_info);
  out = write_varint_field(out, 1, wire::varint_of_int32(c.algo()));
  (void)write_varint_field(out, 2, wire::varint_of_int32(c.accepted_algo()));
  packet.fill_peer_manager_header(e.from_peer, e.to_peer, type);
  return packet;
}

// The body bytes a piece takes after an envelope of `m` encoded bytes; none when the envelope leaves no room.
std::optional<std::size_t> room_after(std::size_t m) {
  if (m > kMaxEncodedPieceSize - 3) return std::nullopt;
  std::size_t room = kMaxEncodedPieceSize - m;
  return room - 1 - velmora::protowire::varint_size(room);
}

}  // namespace

bool goes_in_one_piece(std::uint32_t from_peer, std::uint32_t to_peer, const ::common::RpcDescriptor& descriptor,
                       std::int64_t transaction_id, bool is_request, std::size_t body_size, std::int32_t trace_id,
                       const ::common::RpcCompressionInfo& compression_info) {
  if (body_size == 0) return true;
  // The first piece's envelope as build_rpc_packets reckons it: with the longest count and no body.
  ::common::RpcPacket first;
  first.set_from_peer(from_peer);
  first.set_to_peer(to_peer);
  first.set_transaction_id(transaction_id);
  first.set_is_request(is_request);
  first.set_trace_id(trace_id);
  first.set_total_pieces(0xffffffffu);
  *first.mutable_rpc_descriptor() = descriptor;
  *first.mutable_compression_info() = compression_info;
  const auto room = room_after(first.ByteSizeLong());
  // An envelope that leaves no room still takes one byte of the body.
  return body_size <= (room ? std::max<std::size_t>(*room, 1) : 1);
}

RpcPieces build_rpc_packets(std::uint32_t from_peer, std::uint32_t to_peer,
                                                const ::common::RpcDescriptor& descriptor,
                                                std::int64_t transaction_id, bool is_request,
                                                std::string_view body, std::int32_t trace_id,
                                                const ::common::RpcCompressionInfo& compression_info) {
  const bool uncompressed = compression_info.algo() == ::common::None;
  const auto type = is_request ? tunnel::PacketType::RpcReq : tunnel::PacketType::RpcResp;

  // Encoded straight into the packet's payload (ByteSizeLong caches the sizes the serializer then uses).
  const auto encode = [&](const ::common::RpcPacket& piece) {
    auto packet = tunnel::ZCPacket::new_nic(piece.ByteSizeLong());
    piece.SerializeWithCachedSizesToArray(packet.payload().data());
    packet.fill_peer_manager_header(from_peer, to_peer, type);
    return packet;
  };

  RpcPieces packets;
  if (writes_by_hand(descriptor)) {
    const OnePieceEnvelope envelope{from_peer, to_peer, transaction_id, descriptor, is_request, trace_id,
                                    compression_info};
    const EnvelopeSizes sizes = measure(envelope);
    // The room is reckoned as below: with the longest count and no body.
    const auto room = room_after(sizes.fixed + varint_field_size(7, 0xffffffffu));
    if (body.empty() || (room && body.size() <= *room)) {
      packets.push_back(write_one_piece(envelope, sizes, body, type));
      return packets;
    }
  }
  // The first piece's envelope borrows the caller's descriptor and compression info for as long as it is
  // encoded, rather than copying both (with their texts) into every message. It is the thread's own message, every
  // field of which is set here: a body copied into it reuses the room of the bodies before (at most one piece's).
  // Nothing here suspends.
  thread_local ::common::RpcPacket first;
  first.set_from_peer(from_peer);
  first.set_to_peer(to_peer);
  first.set_transaction_id(transaction_id);
  first.set_is_request(is_request);
  first.set_trace_id(trace_id);
  first.set_piece_idx(0);
  first.clear_body();
  BorrowedParts borrowed{first, descriptor, compression_info};
  if (body.empty()) {
    first.set_total_pieces(1);
    packets.push_back(encode(first));
    return packets;
  }

  // Envelope sizes without a body, with the longest varints (all ones) for the count and the index.
  first.set_total_pieces(0xffffffffu);
  const std::size_t m0 = first.ByteSizeLong();
  // Most bodies fit the first piece: that piece is the sized envelope itself, and no later envelope is sized.
  if (auto room = room_after(m0); room && body.size() <= *room) {
    first.mutable_body()->assign(body.data(), body.size());
    first.set_total_pieces(1);
    packets.push_back(encode(first));
    // The body's bytes are not kept past the call (its room is).
    first.mutable_body()->clear();
    return packets;
  }

  // A body of several pieces: every piece's envelope starts from the same fields.
  ::common::RpcPacket base;
  base.set_from_peer(from_peer);
  base.set_to_peer(to_peer);
  base.set_transaction_id(transaction_id);
  base.set_is_request(is_request);
  base.set_trace_id(trace_id);
  std::vector<Range> ranges;
  ::common::RpcPacket later = base;
  if (uncompressed) *later.mutable_rpc_descriptor() = descriptor;
  later.set_total_pieces(0xffffffffu);
  later.set_piece_idx(0xffffffffu);
  const std::size_t m1 = later.ByteSizeLong();
  std::size_t offset = 0;
  while (offset < body.size()) {
    std::size_t m = ranges.empty() ? m0 : m1;
    std::size_t take = 1;
    if (auto room = room_after(m)) {
      take = std::max<std::size_t>(1, std::min(*room, body.size() - offset));
    } else {
      velmora::log::event(Level::Warn, kTarget,
                          "rpc metadata exceeds udp payload budget; falling back to a minimal piece",
                          {{"base_encoded_len_without_body", std::to_string(m)},
                           {"max_encoded_len", std::to_string(kMaxEncodedPieceSize)}});
    }
    ranges.push_back({offset, take});
    offset += take;
  }

  packets.reserve(ranges.size());
  const auto total = static_cast<std::uint32_t>(ranges.size());
  for (std::uint32_t i = 0; i < total; ++i) {
    ::common::RpcPacket piece = base;
    piece.set_body(body.data() + ranges[i].offset, ranges[i].length);
    piece.set_total_pieces(total);
    piece.set_piece_idx(i);
    if (i == 0 || uncompressed) *piece.mutable_rpc_descriptor() = descriptor;
    if (i == 0) *piece.mutable_compression_info() = compression_info;
    packets.push_back(encode(piece));
  }
  return packets;
}

velmora::Result<::common::RpcPacket, std::string> decode_rpc_packet(const tunnel::ZCPacket& packet) {
  auto payload = packet.payload();
  if (!packet.peer_manager_header()) return velmora::err(std::string("packet has no peer manager header"));
  ::common::RpcPacket out;
  if (!out.ParseFromArray(payload.data(), static_cast<int>(payload.size()))) {
    return velmora::err(std::string("failed to decode RpcPacket"));
  }
  return out;
}

namespace {
// The thread's released packets, kept for the next pieces it decodes (a few: as many as usually overlap).
struct ReleasedPackets {
  static constexpr std::size_t kKept = 8;
  // Room for a whole piece of the largest encoded size and more; a larger copy's storage is freed.
  std::vector<ReceivedRpcPacket*> packets;
};
constexpr std::size_t kKeptCopyCapacity = 4096;
// Plain pointers and flags, without destructors of their own: packets held by coroutine frames that an io_context
// destroys while its thread exits may still be released after the list is gone; they are then freed at once.
thread_local ReleasedPackets* t_released = nullptr;
thread_local bool t_exiting = false;
struct ReleasedPacketsOwner {
  ~ReleasedPacketsOwner() {
    t_exiting = true;
    if (t_released == nullptr) return;
    for (auto* p : t_released->packets) ReceivedRpcPacket::Release::destroy(p);
    delete t_released;
    t_released = nullptr;
  }
};
// The thread's list; null while the thread exits.
ReleasedPackets* released_packets() {
  if (t_released == nullptr && !t_exiting) {
    thread_local ReleasedPacketsOwner owner;  // frees the list when the thread ends
    (void)owner;
    t_released = new ReleasedPackets();
  }
  return t_released;
}
}  // namespace

ReceivedRpcPacket::Ptr ReceivedRpcPacket::make() {
  ReleasedPackets* released = released_packets();
  if (released == nullptr || released->packets.empty()) return Ptr(new ReceivedRpcPacket());
  ReceivedRpcPacket* packet = released->packets.back();
  released->packets.pop_back();
  return Ptr(packet);
}

void ReceivedRpcPacket::Release::operator()(ReceivedRpcPacket* packet) const {
  // The packet's buffer goes.
  packet->packet_ = tunnel::ZCPacket();
  // A copy's storage stays for the next one, unless it held a large merged message.
  if (packet->copied_.capacity() > kKeptCopyCapacity) {
    std::string().swap(packet->copied_);
  } else {
    packet->copied_.clear();
  }
  packet->bytes_ = {};
  packet->view_ = RpcPacketView();
  ReleasedPackets* released = released_packets();
  if (released != nullptr && released->packets.size() < ReleasedPackets::kKept) {
    released->packets.push_back(packet);
  } else {
    destroy(packet);
  }
}

void ReceivedRpcPacket::Release::destroy(ReceivedRpcPacket* packet) { delete packet; }

bool ReceivedRpcPacket::read(std::string_view bytes) {
  auto view = read_rpc_packet(bytes);
  if (!view) return false;
  bytes_ = bytes;
  view_ = *view;
  return true;
}

::common::RpcPacket ReceivedRpcPacket::message() const {
  ::common::RpcPacket out;
  // The bytes were read once already: the generated parser takes them as well.
  (void)out.ParseFromArray(bytes_.data(), static_cast<int>(bytes_.size()));
  return out;
}

namespace {
std::string_view payload_text(const tunnel::ZCPacket& packet) {
  auto payload = packet.payload();
  return std::string_view(reinterpret_cast<const char*>(payload.data()), payload.size());
}
}  // namespace

velmora::Result<ReceivedPacket, std::string> decode_received_rpc_packet(const tunnel::ZCPacket& packet) {
  if (!packet.peer_manager_header()) return velmora::err(std::string("packet has no peer manager header"));
  auto out = ReceivedRpcPacket::make();
  out->copied_.assign(payload_text(packet));
  if (!out->read(out->copied_)) return velmora::err(std::string("failed to decode RpcPacket"));
  return out;
}

velmora::Result<ReceivedPacket, std::string> decode_received_rpc_packet(tunnel::ZCPacket&& packet) {
  if (!packet.peer_manager_header()) return velmora::err(std::string("packet has no peer manager header"));
  auto out = ReceivedRpcPacket::make();
  // The payload stays where it is: moving a packet moves its buffer's ownership, not its bytes.
  out->packet_ = std::move(packet);
  if (!out->read(payload_text(out->packet_))) return velmora::err(std::string("failed to decode RpcPacket"));
  return out;
}

ReceivedPacket received_copy_of(const ::common::RpcPacket& message) {
  auto out = ReceivedRpcPacket::make();
  message.SerializeToString(&out->copied_);
  // A message the generated code wrote always reads back.
  (void)out->read(out->copied_);
  return out;
}

std::string rpc_packet_log_text(const ::common::RpcPacket& packet) {
  ::common::RpcPacket envelope = packet;
  envelope.clear_body();
  return envelope.ShortDebugString() + " body_len: " + std::to_string(packet.body().size());
}

std::string rpc_frame_log_text(const tunnel::ZCPacket& packet) {
  return "ZCPacket { len: " + std::to_string(packet.bytes().size()) +
         ", packet_type: " + std::string(tunnel::to_string(packet.kind())) + " }";
}

std::string debug_string(const PacketMergerKey& key) {
  return "PacketMergerKey { from_peer_id: " + std::to_string(key.from_peer_id) +
         ", transaction_id: " + std::to_string(key.transaction_id) + " }";
}

template <class Text>
velmora::Result<bool, RpcError> PacketMerger::check_whole(std::uint32_t total_pieces, std::uint32_t piece_idx,
                                                        bool has_descriptor,
                                                        std::chrono::steady_clock::time_point now, Text text) {
  // A sender that does not split.
  if (total_pieces == 0) {
    if (piece_idx == 0) return true;
    return velmora::err(RpcError::malformat("total_pieces is invalid: 0"));
  }
  if (piece_idx == 0 && !has_descriptor) return velmora::err(RpcError::malformat("descriptor is missing"));
  if (total_pieces > kMaxTotalPieces) {
    return velmora::err(RpcError::malformat("total_pieces is invalid: " + std::to_string(total_pieces)));
  }
  if (piece_idx >= total_pieces) return velmora::err(RpcError::malformat("piece_idx >= total_pieces"));
  // A message in one piece reaching a fresh merger (every call's and every request's merger starts fresh) is whole
  // as it is: handed on without the three copies of its body that keeping and joining pieces takes.
  if (total_pieces == 1 && !first_piece_) {
    if (velmora::log::level_enabled(Level::Trace)) {
      velmora::log::event(Level::Trace, kTarget, "got first piece", {{"rpc_packet", text()}});
    }
    last_updated_ = now;
    return true;
  }
  return false;
}

velmora::Result<bool, RpcError> PacketMerger::take_whole(const ::common::RpcPacket& piece,
                                                       std::chrono::steady_clock::time_point now) {
  return check_whole(piece.total_pieces(), piece.piece_idx(), piece.has_rpc_descriptor(), now,
                     [&piece] { return rpc_packet_log_text(piece); });
}

velmora::Result<bool, RpcError> PacketMerger::take_whole(const ReceivedRpcPacket& piece,
                                                       std::chrono::steady_clock::time_point now) {
  const RpcPacketView& v = piece.view();
  return check_whole(v.total_pieces, v.piece_idx, v.descriptor.has_value(), now,
                     [&piece] { return rpc_packet_log_text(piece.message()); });
}

velmora::Result<std::optional<::common::RpcPacket>, RpcError> PacketMerger::feed(
    ::common::RpcPacket piece, std::chrono::steady_clock::time_point now) {
  using Out = std::optional<::common::RpcPacket>;
  auto at_once = take_whole(piece, now);
  if (!at_once) return velmora::err(std::move(at_once).error());
  if (*at_once) return Out(std::move(piece));

  if (!first_piece_ || first_piece_->transaction_id() != piece.transaction_id() ||
      first_piece_->from_peer() != piece.from_peer()) {
    first_piece_ = piece;
    pieces_.clear();
    if (velmora::log::level_enabled(Level::Trace)) {
      velmora::log::event(Level::Trace, kTarget, "got first piece", {{"rpc_packet", rpc_packet_log_text(piece)}});
    }
  }
  // A count that differs from the one before resizes the slots: pieces past the new count are dropped.
  total_pieces_ = piece.total_pieces();
  pieces_.erase(pieces_.lower_bound(total_pieces_), pieces_.end());
  const std::uint32_t idx = piece.piece_idx();
  pieces_.insert_or_assign(idx, std::move(piece));
  last_updated_ = now;
  // Every index below the count is there once as many pieces are held (none at or past it is kept).
  if (pieces_.size() < total_pieces_) return Out();
  ::common::RpcPacket whole = pieces_.begin()->second;
  std::string body;
  for (const auto& [index, slot] : pieces_) body += slot.body();
  whole.set_body(std::move(body));
  whole.set_total_pieces(1);
  whole.set_piece_idx(0);
  return Out(std::move(whole));
}

}  // namespace tarnwick::rpc
