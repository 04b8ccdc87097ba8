// A packet buffer of any kind and content: its peer header reads and writes back the same 16 bytes, the payload
// is what follows it, the flow parser reads the IP packet behind it, and conversion to another kind keeps every
// byte behind the head room. The first byte picks the buffer's kind, the second the kind it is converted to.

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "tarnwick/tunnel/packet_def.hpp"
#include "velmora/log/log.hpp"
#include "velmora/testing_fuzz/fuzz_check.hpp"

namespace {

using tarnwick::tunnel::ByteBuf;
using tarnwick::tunnel::ZCPacket;
using tarnwick::tunnel::ZCPacketType;

ZCPacketType kind_of(std::uint8_t byte) { return static_cast<ZCPacketType>(byte % 5); }

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  velmora::log::set_fallback(velmora::log::Fallback::Discard);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 2) return 0;
  const ZCPacketType kind = kind_of(data[0]);
  const ZCPacketType target = kind_of(data[1]);
  const std::span<const std::uint8_t> bytes(data + 2, size - 2);
  const std::size_t room = tarnwick::tunnel::head_room(kind);

  ZCPacket packet(ByteBuf::copy_from(bytes), kind);
  const auto header = packet.peer_manager_header();
  VELMORA_FUZZ_CHECK(header.has_value() == (bytes.size() >= room + tarnwick::tunnel::kPeerManagerHeaderSize));
  if (header) {
    std::uint8_t written[tarnwick::tunnel::kPeerManagerHeaderSize];
    header->encode(written);
    VELMORA_FUZZ_CHECK(std::memcmp(written, bytes.data() + room, sizeof written) == 0);
    VELMORA_FUZZ_CHECK(tarnwick::tunnel::PeerManagerHeader::decode(written) == *header);
    VELMORA_FUZZ_CHECK(packet.payload().size() == bytes.size() - room - sizeof written);
    VELMORA_FUZZ_CHECK(!tarnwick::tunnel::debug_string(*header).empty());
  } else {
    VELMORA_FUZZ_CHECK(packet.payload().empty());
  }
  VELMORA_FUZZ_CHECK(!tarnwick::tunnel::debug_string(packet).empty());

  const auto groups = std::make_shared<const std::vector<std::string>>(std::vector<std::string>{"g"});
  auto flow = tarnwick::tunnel::parse_ip_flow(packet, [&](std::uint32_t) { return groups; });
  if (flow) VELMORA_FUZZ_CHECK(flow->payload_size <= bytes.size());

  // Converting keeps the bytes behind the head room (none are left of a buffer shorter than its head room).
  const std::vector<std::uint8_t> behind(bytes.size() > room ? bytes.begin() + room : bytes.end(), bytes.end());
  ZCPacket converted = std::move(packet).convert_type(target);
  VELMORA_FUZZ_CHECK(converted.kind() == target);
  const std::size_t target_room = tarnwick::tunnel::head_room(target);
  const auto all = converted.bytes();
  VELMORA_FUZZ_CHECK(all.size() >= behind.size());
  const std::size_t kept_from = all.size() - behind.size();
  VELMORA_FUZZ_CHECK(kept_from == target_room || (behind.empty() && kept_from <= target_room));
  VELMORA_FUZZ_CHECK(behind.empty() || std::memcmp(all.data() + kept_from, behind.data(), behind.size()) == 0);
  return 0;
}
