/*
 * Feeds literal byte strings to the NAT-PMP encoder and decoders, and netlink messages built in
 * memory to the reader that finds the default gateway, so no socket or router takes part. Decoding
 * gives either a reply or a NatPmpError, and the tables compare the error's kind. For the route
 * test, route_message builds one complete message at a time and several are joined into a single
 * dump. NAT-PMP bytes are spelled out in network order, while netlink structures are copied in as
 * the host lays them out.
 */
#include <gtest/gtest.h>

#include <linux/netlink.h>
#include <linux/rtnetlink.h>

#include <cstring>
#include <optional>
#include <vector>

#include "tarnwick/upnp/natpmp_client.hpp"
#include "tarnwick/upnp/natpmp_wire.hpp"

namespace tarnwick::upnp {
namespace {

using Bytes = std::vector<std::uint8_t>;
using Kind = NatPmpError::Kind;

TEST(NatPmpWire, RequestLayoutIsBigEndianWithUdpOpcode) {
  const auto request = encode_udp_mapping_request(40000, 0x1234, 300);
  // 40000 is 0x9c40 and 300 is 0x012c: the ports sit at offsets 4 and 6, the lifetime in the four
  // bytes from 8.
  const Bytes expected{0, 1, 0, 0, 0x9c, 0x40, 0x12, 0x34, 0, 0, 0x01, 0x2c};
  EXPECT_EQ(Bytes(request.begin(), request.end()), expected);
  const auto removal = encode_udp_mapping_request(1, 2, 0);
  // The OR is zero only if all four lifetime bytes are; lifetime 0 is what asks for a removal.
  EXPECT_EQ(removal[8] | removal[9] | removal[10] | removal[11], 0);
}

TEST(NatPmpWire, RepliesAreReadOrRefusedByKind) {
  struct Case {
    const char* name;
    Bytes datagram;
    // Without a value the datagram must decode, and only then do the fields below count.
    std::optional<Kind> error;
    NatPmpReplyKind kind = NatPmpReplyKind::UdpMapping;
    std::uint16_t public_port = 0;
    std::uint32_t lifetime = 0;
  };
  // The port bytes 0xc8, 0x22 give 200 * 256 + 34 = 51234. "refused and short" has just four
  // bytes, yet expects ResultCode: a nonzero code is reported ahead of the missing length.
  const std::vector<Case> cases{
      {"udp mapping", {0, 129, 0, 0, 0, 0, 1, 0, 0x9c, 0x40, 0xc8, 0x22, 0, 0, 0x01, 0x2c}, std::nullopt,
       NatPmpReplyKind::UdpMapping, 51234, 300},
      {"tcp mapping", {0, 130, 0, 0, 0, 0, 0, 9, 0x9c, 0x40, 0x9c, 0x41, 0, 0, 0, 60}, std::nullopt,
       NatPmpReplyKind::TcpMapping, 40001, 60},
      {"longer than needed", {0, 129, 0, 0, 0, 0, 0, 0, 0, 1, 0, 2, 0, 0, 0, 3, 7, 7}, std::nullopt,
       NatPmpReplyKind::UdpMapping, 2, 3},
      {"public address", {0, 128, 0, 0, 0, 0, 0, 1, 11, 77, 2, 1}, std::nullopt, NatPmpReplyKind::PublicAddress},
      {"empty", {}, Kind::ShortReply},
      {"three bytes", {0, 129, 0}, Kind::ShortReply},
      {"version 1", {1, 129, 0, 0, 0, 0, 0, 0, 0, 1, 0, 2, 0, 0, 0, 3}, Kind::UnsupportedVersion},
      {"request echoed", {0, 1, 0, 0, 0x9c, 0x40, 0, 0, 0, 0, 1, 44}, Kind::UnknownOpcode},
      {"refused", {0, 129, 0, 2, 0, 0, 0, 0, 0x9c, 0x40, 0, 0, 0, 0, 0, 0}, Kind::ResultCode},
      {"refused and short", {0, 129, 0, 4}, Kind::ResultCode},
      {"mapping cut", {0, 129, 0, 0, 0, 0, 0, 0, 0x9c, 0x40, 0, 0, 0, 0, 0}, Kind::ShortReply},
      {"address cut", {0, 128, 0, 0, 0, 0, 0, 0, 11, 77, 2}, Kind::ShortReply},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto reply = decode_reply(c.datagram);
    if (c.error) {
      ASSERT_FALSE(reply);
      EXPECT_EQ(reply.error().kind, *c.error);
      continue;
    }
    ASSERT_TRUE(reply) << reply.error().message();
    EXPECT_EQ(reply->kind, c.kind);
    if (c.kind == NatPmpReplyKind::PublicAddress) {
      // The address is compared as a number with its first octet on top, 0x0b4d0201 for 11.77.2.1.
      EXPECT_EQ(reply->public_address, (11u << 24) | (77u << 16) | (2u << 8) | 1u);
    } else {
      EXPECT_EQ(reply->public_port, c.public_port);
      EXPECT_EQ(reply->lifetime, c.lifetime);
    }
  }
}

// Ten bytes are enough, since the private port ends at offset 9; nine bytes, a public-address
// reply or another version give no port.
TEST(NatPmpWire, PrivatePortIsReadAheadOfTheResultCode) {
  EXPECT_EQ(reply_private_port(Bytes{0, 129, 0, 2, 0, 0, 0, 0, 0x9c, 0x40}), 40000);
  EXPECT_EQ(reply_private_port(Bytes{0, 130, 0, 0, 0, 0, 0, 0, 0, 7, 0, 0, 0, 0, 0, 0}), 7);
  EXPECT_EQ(reply_private_port(Bytes{0, 128, 0, 0, 0, 0, 0, 0, 0, 7, 0, 0}), std::nullopt);
  EXPECT_EQ(reply_private_port(Bytes{0, 129, 0, 0, 0, 0, 0, 0, 0}), std::nullopt);
  EXPECT_EQ(reply_private_port(Bytes{2, 129, 0, 0, 0, 0, 0, 0, 0, 7}), std::nullopt);
}

TEST(NatPmpWire, ErrorTextsNameTheirKind) {
  EXPECT_EQ((NatPmpError{Kind::ResultCode, 2}).message(), "gateway result code 2 (not authorized or refused)");
  // The second member is read by kind: a gateway's code for ResultCode, an errno for Receive.
  EXPECT_EQ((NatPmpError{Kind::Receive, ECONNREFUSED}).message(), "receive failed: Connection refused");
  EXPECT_EQ((NatPmpError{Kind::NoGateway}).message(), "no default ipv4 gateway in the routing table");
}

// A netlink dump message of one IPv4 route.
Bytes route_message(std::uint8_t dst_len, std::optional<std::array<std::uint8_t, 4>> gateway, std::uint32_t table,
                    std::uint8_t type = RTN_UNICAST) {
  Bytes out(NLMSG_LENGTH(sizeof(rtmsg)));
  rtmsg route{};
  route.rtm_family = AF_INET;
  route.rtm_dst_len = dst_len;
  // rtm_table is one byte wide, so an id of 256 or more travels only in the RTA_TABLE attribute
  // added below.
  route.rtm_table = static_cast<std::uint8_t>(table < 256 ? table : RT_TABLE_UNSPEC);
  route.rtm_type = type;
  std::memcpy(out.data() + NLMSG_HDRLEN, &route, sizeof route);
  const auto add = [&](std::uint16_t type_, const void* data, std::size_t size) {
    rtattr attribute{static_cast<std::uint16_t>(RTA_LENGTH(size)), type_};
    const auto at = out.size();
    // The space includes alignment padding, whereas the attribute's own length leaves it out.
    out.resize(at + RTA_SPACE(size));
    std::memcpy(out.data() + at, &attribute, sizeof attribute);
    std::memcpy(out.data() + at + RTA_LENGTH(0), data, size);
  };
  add(RTA_TABLE, &table, 4);
  if (gateway) add(RTA_GATEWAY, gateway->data(), 4);
  // Written last because the length must cover the attributes: 16 + 12 + 8 + 8 = 44 bytes with a
  // gateway.
  nlmsghdr header{static_cast<std::uint32_t>(out.size()), RTM_NEWROUTE, NLM_F_MULTI, 1, 0};
  std::memcpy(out.data(), &header, sizeof header);
  return out;
}

TEST(NatPmpRoutes, TheMainTablesDefaultRouteGivesTheGateway) {
  Bytes dump;
  const auto append = [&](const Bytes& part) { dump.insert(dump.end(), part.begin(), part.end()); };
  // Each of the four decoys fails on a single point, and the different addresses show which one
  // was wrongly taken.
  append(route_message(24, std::array<std::uint8_t, 4>{10, 0, 0, 9}, RT_TABLE_MAIN));  // not a default route
  append(route_message(0, std::array<std::uint8_t, 4>{10, 0, 0, 8}, 100));             // another table
  append(route_message(0, std::nullopt, RT_TABLE_MAIN));                               // on-link default
  append(route_message(0, std::array<std::uint8_t, 4>{10, 0, 0, 7}, RT_TABLE_MAIN, RTN_BLACKHOLE));
  append(route_message(0, std::array<std::uint8_t, 4>{10, 58, 0, 1}, RT_TABLE_MAIN));
  bool done = false;
  EXPECT_EQ(gateway_from_route_dump(dump, done), boost::asio::ip::make_address_v4("10.58.0.1"));

  Bytes end(NLMSG_LENGTH(4));
  nlmsghdr header{static_cast<std::uint32_t>(end.size()), NLMSG_DONE, NLM_F_MULTI, 1, 0};
  std::memcpy(end.data(), &header, sizeof header);
  // Reset so that only this call can have set it.
  done = false;
  EXPECT_EQ(gateway_from_route_dump(end, done), std::nullopt);
  EXPECT_TRUE(done);

  // A length that runs past the buffer ends the reading without a gateway.
  auto cut = route_message(0, std::array<std::uint8_t, 4>{10, 58, 0, 1}, RT_TABLE_MAIN);
  // The header still claims 44 bytes while 41 remain.
  cut.resize(cut.size() - 3);
  done = false;
  EXPECT_EQ(gateway_from_route_dump(cut, done), std::nullopt);
}

}  // namespace
}  // namespace tarnwick::upnp
