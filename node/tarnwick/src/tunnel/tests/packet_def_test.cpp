#include "tarnwick/tunnel/packet_def.hpp"

#include <gtest/gtest.h>

#include <functional>

#include <cstring>
#include <vector>

#include "velmora/log/capture.hpp"

namespace tarnwick::tunnel {
namespace {

ZCPacket packet_of(ZCPacketType kind, std::size_t size, std::uint8_t first = 0) {
  ByteBuf buf(size);
  for (std::size_t i = 0; i < size; ++i) buf.spare_room()[i] = static_cast<std::uint8_t>(first + i);
  buf.commit(size);
  return ZCPacket(std::move(buf), kind);
}

// The head room of every kind, and none for a value outside the enumeration (a kind read from a corrupted or
// foreign byte must not index past anything); the same answers at compile time.
TEST(PacketDef, EachKindHasItsHeadRoomAndAnUnknownKindNone) {
  static_assert(head_room(ZCPacketType::WG) == 20 && payload_offset(ZCPacketType::UDP) == 24);
  const struct Case {
    unsigned kind;
    std::size_t room;
  } cases[] = {{0, 4}, {1, 8}, {2, 20}, {3, 20}, {4, 0}, {5, 0}, {7, 0}, {8, 0}, {63, 0}, {64, 0}, {255, 0}};
  for (const Case& c : cases) {
    const auto kind = static_cast<ZCPacketType>(c.kind);
    EXPECT_EQ(head_room(kind), c.room) << c.kind;
    EXPECT_EQ(payload_offset(kind), c.room + kPeerManagerHeaderSize) << c.kind;
  }
}

TEST(PacketDef, HeaderPresenceFollowsTheKindsHeadRoom) {
  struct Case {
    ZCPacketType kind;
    std::size_t size;
    bool has_header;
  } cases[] = {
      {ZCPacketType::TCP, 19, false},        {ZCPacketType::TCP, 20, true},
      {ZCPacketType::UDP, 7, false},         {ZCPacketType::UDP, 23, false},
      {ZCPacketType::UDP, 24, true},         {ZCPacketType::DummyTunnel, 16, true},
      {ZCPacketType::DummyTunnel, 15, false}, {ZCPacketType::NIC, 36, true},
      {ZCPacketType::WG, 35, false},
  };
  for (const auto& c : cases) {
    auto p = packet_of(c.kind, c.size);
    EXPECT_EQ(p.peer_manager_header().has_value(), c.has_header) << to_string(c.kind) << " " << c.size;
  }
}

TEST(PacketDef, FillHeaderWritesLittleEndianFieldsAndPayloadLength) {
  auto p = ZCPacket::from_payload(std::string(100, 'x'));
  ASSERT_EQ(p.size(), 136u);
  p.fill_peer_manager_header(0x01020304, 0xa0b0c0d0, PacketType::RpcReq);
  const std::uint8_t expected[16] = {0x04, 0x03, 0x02, 0x01, 0xd0, 0xc0, 0xb0, 0xa0,
                                     8,    0,    1,    0,    100,  0,    0,    0};
  EXPECT_EQ(std::memcmp(p.bytes().data() + 20, expected, 16), 0);
  auto h = p.peer_manager_header();
  ASSERT_TRUE(h);
  EXPECT_EQ(h->len, 100u);
  EXPECT_EQ(h->flags, 0);
  EXPECT_EQ(h->forward_counter, 1);
  EXPECT_EQ(h->reserved, 0);
  EXPECT_EQ(h->to_peer_id, 0xa0b0c0d0u);
  // Head room stays zero.
  for (int i = 0; i < 20; ++i) EXPECT_EQ(p.bytes()[i], 0);
}

// The in-place setters change their one field and leave every other byte as the header had it.
TEST(PacketDef, FieldSettersChangeOnlyTheirOwnByte) {
  PeerManagerHeader base{0x01020304, 0xa0b0c0d0, 8, FLAG_ENCRYPTED | FLAG_LATENCY_FIRST | FLAG_COMPRESSED, 3, 0, 77};
  struct Case {
    const char* name;
    std::function<void(std::uint8_t*)> change;
    std::function<void(PeerManagerHeader&)> expect;
  };
  const Case cases[] = {
      {"type", [](std::uint8_t* h) { set_packet_type(h, PacketType::Pong); },
       [](PeerManagerHeader& e) { e.packet_type = 5; }},
      {"forward counter", [](std::uint8_t* h) { set_forward_counter(h, 255); },
       [](PeerManagerHeader& e) { e.forward_counter = 255; }},
      {"clear a set flag", [](std::uint8_t* h) { clear_header_flag(h, FLAG_LATENCY_FIRST); },
       [](PeerManagerHeader& e) { e.flags = FLAG_ENCRYPTED | FLAG_COMPRESSED; }},
      {"clear a flag not set", [](std::uint8_t* h) { clear_header_flag(h, FLAG_EXIT_NODE); },
       [](PeerManagerHeader&) {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::uint8_t bytes[16];
    base.encode(bytes);
    c.change(bytes);
    PeerManagerHeader expected = base;
    c.expect(expected);
    EXPECT_EQ(PeerManagerHeader::decode(bytes), expected);
  }
  EXPECT_TRUE(is_one_of(13, {PacketType::HandShake, PacketType::NoiseHandshakeMsg1}));
  EXPECT_FALSE(is_one_of(14, {PacketType::HandShake, PacketType::NoiseHandshakeMsg1}));
  EXPECT_FALSE(is_one_of(0, {}));
}

TEST(PacketDef, ConvertTrimsInPlaceOrCopiesBehindFreshHeadRoom) {
  {
    auto udp = packet_of(ZCPacketType::UDP, 40);
    const std::uint8_t* start = udp.bytes().data();
    auto tcp = std::move(udp).convert_type(ZCPacketType::TCP);
    EXPECT_EQ(tcp.kind(), ZCPacketType::TCP);
    EXPECT_EQ(tcp.size(), 36u);
    EXPECT_EQ(tcp.bytes().data(), start + 4);  // no copy
  }
  {
    auto tcp = packet_of(ZCPacketType::TCP, 30, 1);
    auto udp = std::move(tcp).convert_type(ZCPacketType::UDP);
    EXPECT_EQ(udp.size(), 34u);
    for (std::size_t i = 8; i < 34; ++i) EXPECT_EQ(udp.bytes()[i], static_cast<std::uint8_t>(1 + i - 4));
  }
  {
    auto dummy = packet_of(ZCPacketType::DummyTunnel, 20, 7);
    auto tcp = std::move(dummy).convert_type(ZCPacketType::TCP);
    EXPECT_EQ(tcp.size(), 24u);
    for (std::size_t i = 4; i < 24; ++i) EXPECT_EQ(tcp.bytes()[i], static_cast<std::uint8_t>(7 + i - 4));
  }
  {
    auto nic = packet_of(ZCPacketType::NIC, 50);
    auto udp = std::move(nic).convert_type(ZCPacketType::UDP);
    EXPECT_EQ(udp.size(), 38u);
    EXPECT_EQ(udp.bytes()[0], 12);
  }
  {
    // Nothing behind the head room and no head room to make: an empty packet of the new kind (the copy then has no
    // storage, which must not reach memset).
    auto nic = packet_of(ZCPacketType::NIC, 10);
    auto dummy = std::move(nic).convert_type(ZCPacketType::DummyTunnel);
    EXPECT_EQ(dummy.kind(), ZCPacketType::DummyTunnel);
    EXPECT_EQ(dummy.size(), 0u);
  }
}

// The whole re-kinding table: how many head-room bytes each source kind loses on its way to TCP or UDP (-1: copied
// behind fresh, zeroed head room), the bytes behind the head room kept, and one trace event naming both kinds and
// that number; a packet already of the target kind moves unchanged and says nothing.
TEST(PacketDef, ConversionTableAndItsTraceEvent) {
  struct Case {
    ZCPacketType from;
    ZCPacketType to;
    int offset;  // -2: same kind, no event
  };
  const Case cases[] = {
      {ZCPacketType::TCP, ZCPacketType::TCP, -2},         {ZCPacketType::TCP, ZCPacketType::UDP, -1},
      {ZCPacketType::UDP, ZCPacketType::TCP, 4},          {ZCPacketType::UDP, ZCPacketType::UDP, -2},
      {ZCPacketType::WG, ZCPacketType::TCP, 16},          {ZCPacketType::WG, ZCPacketType::UDP, 12},
      {ZCPacketType::NIC, ZCPacketType::TCP, 16},         {ZCPacketType::NIC, ZCPacketType::UDP, 12},
      {ZCPacketType::DummyTunnel, ZCPacketType::TCP, -1}, {ZCPacketType::DummyTunnel, ZCPacketType::UDP, -1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(to_string(c.from)) + " to " + std::string(to_string(c.to)));
    const std::size_t size = head_room(c.from) + 30;
    auto p = packet_of(c.from, size, 0x41);
    const std::vector<std::uint8_t> body(p.bytes().begin() + static_cast<std::ptrdiff_t>(head_room(c.from)),
                                         p.bytes().end());
    velmora::log::ScopedLogCapture capture;
    auto q = std::move(p).convert_type(c.to);
    EXPECT_EQ(q.kind(), c.to);
    ASSERT_EQ(q.size(), head_room(c.to) + body.size());
    EXPECT_EQ(std::vector<std::uint8_t>(q.bytes().begin() + static_cast<std::ptrdiff_t>(head_room(c.to)),
                                        q.bytes().end()),
              body);
    if (c.offset == -1) {
      for (std::size_t i = 0; i < head_room(c.to); ++i) EXPECT_EQ(q.bytes()[i], 0) << i;
    }
    auto events = capture.records();
    if (c.offset == -2) {
      EXPECT_TRUE(events.empty());
      continue;
    }
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].level, velmora::log::Level::Trace);
    EXPECT_EQ(events[0].message, "convert zc packet type");
    EXPECT_EQ(events[0].field("self.packet_type"), to_string(c.from));
    EXPECT_EQ(events[0].field("target_packet_type"), to_string(c.to));
    EXPECT_EQ(events[0].field("new_offset"), std::to_string(c.offset));
  }
}

TEST(PacketDef, DebugFormsUseTheNames) {
  EXPECT_EQ(to_string(PacketType::RelayHandshakeAck), "RelayHandshakeAck");
  EXPECT_EQ(to_string(ZCPacketType::DummyTunnel), "DummyTunnel");
  EXPECT_EQ(to_string(static_cast<PacketType>(30)), "30");
  const std::uint8_t raw[] = {'a', '"', '\\', 0, '\t', '\n', '\r', 0x7f, 0xff, ' '};
  EXPECT_EQ(byte_string_literal(raw), R"(b"a\"\\\0\t\n\r\x7f\xff ")");
  auto p = packet_of(ZCPacketType::UDP, 2, 'A');
  EXPECT_EQ(debug_string(p), R"(ZCPacket { inner: b"AB", packet_type: UDP })");
  EXPECT_EQ(debug_string(std::optional<PeerManagerHeader>{}), "None");
}

TEST(PacketDef, TypeClassificationsDifferInForeignNetworkPacketOnly) {
  for (int t = 0; t < 256; ++t) {
    auto v = static_cast<std::uint8_t>(t);
    if (t == 10) {
      EXPECT_TRUE(is_data_plane_type(v));
      EXPECT_FALSE(is_traffic_data_type(v));
    } else {
      EXPECT_EQ(is_data_plane_type(v), is_traffic_data_type(v)) << t;
    }
  }
}

// IPv4 header + transport part, behind a TCP-kind head room and a peer header.
ZCPacket ip_packet(std::vector<std::uint8_t> ip) {
  std::vector<std::uint8_t> all(20, 0);
  all.insert(all.end(), ip.begin(), ip.end());
  ZCPacket p(ByteBuf::copy_from(all), ZCPacketType::TCP);
  auto* h = p.mut_peer_manager_header();
  PeerManagerHeader header;
  header.from_peer_id = 5;
  header.to_peer_id = 6;
  header.encode(h);
  return p;
}

std::vector<std::uint8_t> ipv4(std::uint8_t proto, std::size_t transport_len) {
  std::vector<std::uint8_t> ip(20 + transport_len, 0);
  ip[0] = 0x45;
  std::size_t total = ip.size();
  ip[2] = static_cast<std::uint8_t>(total >> 8);
  ip[3] = static_cast<std::uint8_t>(total);
  ip[9] = proto;
  ip[12] = 10; ip[13] = 0; ip[14] = 0; ip[15] = 1;
  ip[16] = 10; ip[17] = 0; ip[18] = 0; ip[19] = 2;
  if (transport_len >= 4) {
    ip[20] = 0x12; ip[21] = 0x34; ip[22] = 0x00; ip[23] = 0x50;
  }
  return ip;
}

TEST(PacketDef, ParseIpFlow) {
  auto groups = [](std::uint32_t peer) {
    return std::make_shared<const std::vector<std::string>>(std::vector<std::string>{"g" + std::to_string(peer)});
  };
  auto udp = parse_ip_flow(ip_packet(ipv4(17, 8)), groups);
  ASSERT_TRUE(udp);
  EXPECT_EQ(udp->protocol, FlowProtocol::Udp);
  EXPECT_EQ(udp->src_port, 0x1234);
  EXPECT_EQ(udp->dst_port, 80);
  EXPECT_EQ(udp->src_addr.to_string(), "10.0.0.1");
  EXPECT_EQ(udp->dst_addr.to_string(), "10.0.0.2");
  EXPECT_EQ(udp->payload_size, 28u);
  EXPECT_EQ((*udp->src_groups)[0], "g5");
  EXPECT_EQ((*udp->dst_groups)[0], "g6");

  EXPECT_FALSE(parse_ip_flow(ip_packet(ipv4(17, 7)), groups));   // UDP part of 7 bytes
  EXPECT_FALSE(parse_ip_flow(ip_packet(ipv4(6, 19)), groups));   // TCP part too short
  auto icmp = parse_ip_flow(ip_packet(ipv4(1, 8)), groups);
  ASSERT_TRUE(icmp);
  EXPECT_EQ(icmp->protocol, FlowProtocol::Icmp);
  EXPECT_FALSE(icmp->src_port);

  std::vector<std::uint8_t> v6(48, 0);
  v6[0] = 0x60;
  v6[5] = 8;
  v6[6] = 0;  // hop-by-hop extension header: not followed
  auto ext = parse_ip_flow(ip_packet(v6), groups);
  ASSERT_TRUE(ext);
  EXPECT_EQ(ext->protocol, FlowProtocol::Other);
  EXPECT_FALSE(ext->dst_port);

  std::vector<std::uint8_t> not_ip(30, 0);
  not_ip[0] = 0x50;
  EXPECT_FALSE(parse_ip_flow(ip_packet(not_ip), groups));
  EXPECT_FALSE(parse_ip_flow(ip_packet(std::vector<std::uint8_t>(19, 0x45)), groups));
}

TEST(ByteBuf, SplitSharesTheAllocationAndGrowthMovesOut) {
  ByteBuf buf(64);
  buf.append(std::string_view("hello world"));
  const std::uint8_t* base = buf.data();
  ByteBuf head = buf.split_to(5);
  EXPECT_EQ(head.data(), base);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(head.data()), head.size()), "hello");
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(buf.data()), buf.size()), " world");
  // The head's region ends where the rest begins: appending to it must not overwrite the rest.
  head.append(std::string_view("!!"));
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(buf.data()), buf.size()), " world");
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(head.data()), head.size()), "hello!!");
}

}  // namespace
}  // namespace tarnwick::tunnel
