// Any payload behind a peer-manager header, read by the ACL filter's own flow reader: it refuses exactly what the
// tunnel's flow parser refuses, and what it reads (addresses and families, ports and which are present, protocol,
// size) is the parser's record, field for field.
#include <cstdint>

#include "tarnwick/peers/acl_filter.hpp"
#include "tarnwick/tunnel/packet_def.hpp"
#include "velmora/testing_fuzz/fuzz_check.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto packet = tarnwick::tunnel::ZCPacket::from_payload(velmora::testing_fuzz::bytes_of(data, size));
  packet.fill_peer_manager_header(2, 1, tarnwick::tunnel::PacketType::Data);
  tarnwick::acl::FlowFacts facts;
  const bool read = tarnwick::peers::read_flow_facts(packet, facts);
  const auto flow = tarnwick::tunnel::parse_ip_flow(packet, nullptr);
  VELMORA_FUZZ_CHECK(read == flow.has_value());
  if (!flow) return 0;
  tarnwick::acl::ConnKey expected;
  expected.assign(flow->src_addr, flow->src_port.value_or(0), flow->dst_addr, flow->dst_port.value_or(0));
  VELMORA_FUZZ_CHECK(facts.flow == expected);
  VELMORA_FUZZ_CHECK(facts.protocol == static_cast<std::int32_t>(flow->protocol));
  VELMORA_FUZZ_CHECK(facts.src_port == flow->src_port.has_value());
  VELMORA_FUZZ_CHECK(facts.dst_port == flow->dst_port.has_value());
  VELMORA_FUZZ_CHECK(facts.packet_size == flow->payload_size);
  // And back: the record made from the facts is the parser's.
  const auto info = facts.info();
  VELMORA_FUZZ_CHECK(info.src_addr == flow->src_addr && info.dst_addr == flow->dst_addr);
  VELMORA_FUZZ_CHECK(info.src_port == flow->src_port && info.dst_port == flow->dst_port);
  return 0;
}
