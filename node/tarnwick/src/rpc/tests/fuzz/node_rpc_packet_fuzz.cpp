// The RPC envelope in peer packets. The first byte picks the mode:
//   even: the rest is a run of packets as received (u16 little-endian length, then the packet's bytes, NIC kind),
//         each decoded by libprotobuf's generated parser and by our in-place reader (copied and handed over), which
//         must accept and refuse the same bytes and read the same fields, and fed to one PacketMerger (whose
//         take_whole must agree with feed), and a merged message has its body uncompressed (in place and copied,
//         alike);
//   odd:  the rest is a body (after 14 bytes of envelope values) cut into pieces by build_rpc_packets, which are
//         decoded and fed to a merger in an order the envelope values pick: the merger gives back the body.

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "tarnwick/rpc/compressor.hpp"
#include "tarnwick/rpc/packet.hpp"
#include "tarnwick/rpc/packet_view.hpp"
#include "velmora/log/log.hpp"
#include "velmora/testing_fuzz/fuzz_check.hpp"

namespace {

using tarnwick::rpc::PacketMerger;
using tarnwick::tunnel::ByteBuf;
using tarnwick::tunnel::ZCPacket;
using tarnwick::tunnel::ZCPacketType;

void feed_received(const std::uint8_t* data, std::size_t size) {
  PacketMerger merger;
  std::size_t pos = 0;
  while (pos + 2 <= size) {
    const std::size_t length = std::min<std::size_t>(data[pos] | (std::size_t(data[pos + 1]) << 8), size - pos - 2);
    pos += 2;
    ZCPacket packet(ByteBuf::copy_from(std::span<const std::uint8_t>(data + pos, length)), ZCPacketType::NIC);
    pos += length;
    auto piece = tarnwick::rpc::decode_rpc_packet(packet);
    auto received = tarnwick::rpc::decode_received_rpc_packet(packet);
    ZCPacket handed(ByteBuf::copy_from(std::span<const std::uint8_t>(data + pos - length, length)), ZCPacketType::NIC);
    auto received_in_place = tarnwick::rpc::decode_received_rpc_packet(std::move(handed));
    VELMORA_FUZZ_CHECK(piece.has_value() == received.has_value());
    VELMORA_FUZZ_CHECK(piece.has_value() == received_in_place.has_value());
    if (!piece) continue;
    // Field by field what the generated parser read, less the unknown fields it keeps and the reader skips.
    ::common::RpcPacket known = *piece;
    known.DiscardUnknownFields();
    VELMORA_FUZZ_CHECK(tarnwick::rpc::to_message((*received)->view()).SerializeAsString() ==
                       known.SerializeAsString());
    VELMORA_FUZZ_CHECK(tarnwick::rpc::to_message((*received_in_place)->view()).SerializeAsString() ==
                       known.SerializeAsString());
    VELMORA_FUZZ_CHECK((*received)->message().SerializeAsString() == piece->SerializeAsString());
    PacketMerger probe = merger;
    auto at_once = probe.take_whole(**received, std::chrono::steady_clock::now());
    auto merged = merger.feed(std::move(piece).value());
    VELMORA_FUZZ_CHECK(at_once.has_value() == merged.has_value());
    if (at_once && *at_once) {
      VELMORA_FUZZ_CHECK(merged->has_value() && (**merged).SerializeAsString() == (*received)->message().SerializeAsString());
    }
    if (!merged || !*merged) continue;
    const ::common::RpcPacket& whole = **merged;
    VELMORA_FUZZ_CHECK(whole.piece_idx() == 0);
    auto body = tarnwick::rpc::uncompressed_rpc_body(whole);
    std::string storage;
    auto view = tarnwick::rpc::uncompressed_rpc_body_view(whole, storage);
    VELMORA_FUZZ_CHECK(body.has_value() == view.has_value());
    if (body) VELMORA_FUZZ_CHECK(*body == *view);
    auto whole_received = tarnwick::rpc::received_copy_of(whole);
    std::string read_storage;
    auto read_view = tarnwick::rpc::uncompressed_rpc_body_view(whole_received->view(), read_storage);
    VELMORA_FUZZ_CHECK(body.has_value() == read_view.has_value());
    if (body) VELMORA_FUZZ_CHECK(*body == *read_view);
  }
}

std::uint32_t u32_at(const std::uint8_t* p) {
  std::uint32_t v = 0;
  std::memcpy(&v, p, 4);
  return v;
}

void round_trip(const std::uint8_t* data, std::size_t size) {
  constexpr std::size_t kHeader = 14;
  if (size < kHeader) return;
  const std::uint32_t from = u32_at(data);
  const std::uint32_t to = u32_at(data + 4);
  const std::int64_t transaction = static_cast<std::int32_t>(u32_at(data + 8));
  const std::uint8_t flags = data[12];
  const std::uint8_t order = data[13];
  const std::string original(reinterpret_cast<const char*>(data + kHeader), size - kHeader);

  ::common::RpcDescriptor descriptor;
  descriptor.set_domain_name("fuzz");
  descriptor.set_proto_name("FuzzService");
  descriptor.set_service_name("FuzzService");
  descriptor.set_method_index(1 + (flags >> 4));
  auto compressed = tarnwick::rpc::compress_rpc_body(original, (flags & 1) ? ::common::Zstd : ::common::None);
  VELMORA_FUZZ_CHECK(compressed.has_value());
  tarnwick::rpc::RpcPieces packets =
      tarnwick::rpc::build_rpc_packets(from, to, descriptor, transaction, (flags & 2) != 0, compressed->bytes,
                                       static_cast<std::int32_t>(order), compressed->announcement());
  VELMORA_FUZZ_CHECK(!packets.empty());

  // Feeding order: as sent, reversed, or the odd pieces first.
  std::vector<std::size_t> sequence(packets.size());
  for (std::size_t i = 0; i < sequence.size(); ++i) sequence[i] = i;
  if (order % 3 == 1) std::reverse(sequence.begin(), sequence.end());
  if (order % 3 == 2) std::stable_partition(sequence.begin(), sequence.end(), [](std::size_t i) { return i % 2 == 1; });

  PacketMerger merger;
  std::optional<::common::RpcPacket> whole;
  for (std::size_t n = 0; n < sequence.size(); ++n) {
    const ZCPacket& packet = packets[sequence[n]];
    VELMORA_FUZZ_CHECK(packet.payload().size() <= tarnwick::rpc::kMaxEncodedPieceSize);
    auto piece = tarnwick::rpc::decode_rpc_packet(packet);
    VELMORA_FUZZ_CHECK(piece.has_value());
    auto fed = merger.feed(std::move(piece).value());
    VELMORA_FUZZ_CHECK(fed.has_value());
    VELMORA_FUZZ_CHECK(fed->has_value() == (n + 1 == sequence.size()));
    if (*fed) whole = std::move(**fed);
  }
  VELMORA_FUZZ_CHECK(whole.has_value());
  VELMORA_FUZZ_CHECK(whole->from_peer() == from && whole->to_peer() == to);
  VELMORA_FUZZ_CHECK(whole->transaction_id() == transaction);
  VELMORA_FUZZ_CHECK(whole->rpc_descriptor().method_index() == descriptor.method_index());
  auto body = tarnwick::rpc::uncompressed_rpc_body(*whole);
  VELMORA_FUZZ_CHECK(body.has_value());
  VELMORA_FUZZ_CHECK(*body == original);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  velmora::log::set_fallback(velmora::log::Fallback::Discard);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  if (data[0] % 2 == 0) {
    feed_received(data + 1, size - 1);
  } else {
    round_trip(data + 1, size - 1);
  }
  return 0;
}
