#pragma once
// An RpcPacket read where it lies: the texts and the body are views into the bytes it was read from, so reading a
// received piece copies and allocates nothing. It reads exactly what libprotobuf's generated RpcPacket parser reads
// (the same bytes accepted and refused, the same field values), so that either may stand for the other; the
// differential fuzz target node_rpc_packet holds the two to that.
//
// Wire layout (proto3, field number: wire type):
//   1 from_peer: varint (uint32)       6 is_request: varint (bool)
//   2 to_peer: varint (uint32)         7 total_pieces: varint (uint32)
//   3 transaction_id: varint (int64)   8 piece_idx: varint (uint32)
//   4 descriptor: length-delimited     9 trace_id: varint (int32)
//   5 body: length-delimited (bytes)  10 compression_info: length-delimited
//   descriptor: 1 domain_name, 2 proto_name, 3 service_name (UTF-8 texts), 4 method_index (varint, uint32)
//   compression_info: 1 algo, 2 accepted_algo (varint, open enumerations)

#include <cstdint>
#include <optional>
#include <string_view>

#include "tarnwick/proto/messages.hpp"

namespace tarnwick::rpc {

struct RpcDescriptorView {
  std::string_view domain_name;
  std::string_view proto_name;
  std::string_view service_name;
  std::uint32_t method_index = 0;
};

struct RpcCompressionInfoView {
  std::int32_t algo = 0;
  std::int32_t accepted_algo = 0;
};

struct RpcPacketView {
  std::uint32_t from_peer = 0;
  std::uint32_t to_peer = 0;
  std::int64_t transaction_id = 0;
  std::optional<RpcDescriptorView> descriptor;
  std::string_view body;
  bool is_request = false;
  std::uint32_t total_pieces = 0;
  std::uint32_t piece_idx = 0;
  std::int32_t trace_id = 0;
  std::optional<RpcCompressionInfoView> compression_info;
};

// The packet encoded in `bytes`, or none where the generated parser refuses them. Fields met more than once keep
// their last value, and embedded messages met more than once are merged, as the generated parser does; unknown
// fields (and known ones of another wire type) are skipped. The views point into `bytes`.
std::optional<RpcPacketView> read_rpc_packet(std::string_view bytes);

// The same packet as a message (texts and body copied).
::common::RpcPacket to_message(const RpcPacketView& view);
// The descriptor as a message (texts copied), written over `out`.
void fill_descriptor(const RpcDescriptorView& view, ::common::RpcDescriptor& out);

}  // namespace tarnwick::rpc
