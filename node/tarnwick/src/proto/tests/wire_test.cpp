// The wire form: the byte examples and edge cases of the message Parts, as tables where they share a shape.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <google/protobuf/descriptor.h>

#include "tarnwick/proto/descriptor_pool.hpp"
#include "tarnwick/proto/messages.hpp"
#include "tarnwick/proto/wire.hpp"
#include "test_util.hpp"
#include "wire_precheck.hpp"

namespace {

using namespace tarnwick::proto;
using test::hex;
using test::unhex;

template <class M>
std::string decode_failure(std::string_view hex_bytes) {
  auto result = decode<M>(unhex(hex_bytes));
  if (result) return "decoded";
  return result.error().message();
}

template <class M>
M decoded(std::string_view hex_bytes) {
  auto result = decode<M>(unhex(hex_bytes));
  EXPECT_TRUE(result) << (result ? "" : result.error().message());
  return result ? std::move(result).value() : M{};
}

TEST(WireDecode, FramingAndFieldErrors) {
  struct Case {
    std::string what;
    std::string failure;
    std::string expected;
  };
  const std::string p = "failed to decode Protobuf message: ";
  std::vector<Case> cases = {
      {"tag 0", decode_failure<common::Ipv4Addr>("00"), p + "invalid tag value: 0"},
      {"key without value", decode_failure<common::Ipv4Addr>("08"), p + "Ipv4Addr.addr: invalid varint"},
      {"unknown fixed32 short", decode_failure<common::Ipv4Addr>("4d 01 02 03"), p + "buffer underflow"},
      {"wire type 6", decode_failure<common::Ipv4Addr>("0e"), p + "invalid wire type value: 6"},
      {"key above 32 bits", decode_failure<common::Ipv4Addr>("80 80 80 80 10"), p + "invalid key value: 4294967296"},
      {"eleven-byte varint", decode_failure<common::Ipv4Addr>("08 ff ff ff ff ff ff ff ff ff 7f"),
       p + "Ipv4Addr.addr: invalid varint"},
      {"nested wrong wire type", decode_failure<common::SocketAddr>("0a 02 0a 00"),
       p + "Ipv4Addr.addr: SocketAddr.ip: invalid wire type: LengthDelimited (expected Varint)"},
      {"length past the buffer", decode_failure<common::SocketAddr>("0a 05 08 01"), p + "SocketAddr.ip: buffer underflow"},
      {"entry past the nested length", decode_failure<common::SocketAddr>("0a 01 08 01"),
       p + "SocketAddr.ip: delimited length exceeded"},
      {"lone end group", decode_failure<common::Ipv4Addr>("14"), p + "unexpected end group tag"},
      {"known field as a group", decode_failure<common::Ipv4Addr>("0c"),
       p + "Ipv4Addr.addr: invalid wire type: EndGroup (expected Varint)"},
      {"mismatched end group", decode_failure<common::Ipv4Addr>("13 1c"), p + "unexpected end group tag"},
      {"bad utf-8", decode_failure<common::Url>("0a 02 c3 28"),
       p + "Url.url: invalid string value: data is not UTF-8 encoded"},
      {"surrogate", decode_failure<common::Url>("0a 03 ed a0 80"),
       p + "Url.url: invalid string value: data is not UTF-8 encoded"},
      {"bitmap version trail", decode_failure<peer_rpc::SyncRouteInfoRequest>("2a 04 0a 02 12 00"),
       p + "PeerIdVersion.version: RouteConnBitmap.peer_ids: SyncRouteInfoRequest.conn_info: invalid wire type: "
           "LengthDelimited (expected Varint)"},
      {"hostname trail", decode_failure<peer_rpc::SyncRouteInfoRequest>("22 05 0a 03 32 01 ff"),
       p + "RoutePeerInfo.hostname: RoutePeerInfos.items: SyncRouteInfoRequest.peer_infos: invalid string value: "
           "data is not UTF-8 encoded"},
      {"network name trail", decode_failure<peer_rpc::SyncRouteInfoRequest>("32 07 0a 05 0a 03 12 01 ff"),
       p + "ForeignNetworkRouteInfoKey.network_name: Info.key: RouteForeignNetworkInfos.infos: "
           "SyncRouteInfoRequest.foreign_network_infos: invalid string value: data is not UTF-8 encoded"},
      {"acl rule name trail", decode_failure<acl::Acl>("12 07 0a 05 2a 03 0a 01 ff"),
       p + "Rule.name: Chain.rules: AclV1.chains: Acl.acl_v1: invalid string value: data is not UTF-8 encoded"},
      {"port forwards as varint", decode_failure<api::manage::NetworkConfig>("80 03 01"),
       p + "NetworkConfig.port_forwards: invalid wire type: Varint (expected LengthDelimited)"},
      {"map value trail", decode_failure<peer_rpc::PeerInfoForGlobalMap>("0a 04 12 02 08 ff"),
       p + "DirectConnectedPeerInfo.latency_ms: PeerInfoForGlobalMap.direct_peers: invalid varint"},
      {"request config trail", decode_failure<api::manage::RunNetworkInstanceRequest>("12 03 2a 01 ff"),
       p + "NetworkConfig.hostname: RunNetworkInstanceRequest.config: invalid string value: data is not UTF-8 "
           "encoded"},
      {"float short", decode_failure<api::instance::PeerConnInfo>("3d 00 00"),
       p + "PeerConnInfo.loss_rate: buffer underflow"},
      {"packed overrun", decode_failure<api::instance::ListGlobalForeignNetworkResponse::OneForeignNetwork>(
                             "12 01 80 01"),
       p + "OneForeignNetwork.peer_ids: delimited length exceeded"},
  };
  for (const Case& c : cases) EXPECT_EQ(c.failure, c.expected) << c.what;
}

TEST(WireDecode, UnknownFieldsAreSkippedAndDropped) {
  // An unknown length-delimited field, then the known one.
  auto addr = decoded<common::Ipv4Addr>("12 02 aa bb 08 05");
  EXPECT_EQ(addr.addr(), 5u);
  EXPECT_TRUE(addr.GetReflection()->GetUnknownFields(addr).empty());
  // Field 1 of Acl is not a field: the rule set only comes under number 2.
  auto acl = decoded<acl::Acl>("0a 02 0a 00");
  EXPECT_FALSE(acl.has_acl_v1());
  // RoutePeerInfo numbers 20 and 23 are skipped; 21 of an unknown group too.
  auto route = decoded<peer_rpc::RoutePeerInfo>("a0 01 07 ba 01 00 08 09");
  EXPECT_EQ(route.peer_id(), 9u);
  // NetworkConfig numbers 18 and 44 are not used.
  auto config = decoded<api::manage::NetworkConfig>("92 01 01 78 e0 02 01 2a 01 68");
  EXPECT_EQ(config.hostname(), "h");
  EXPECT_FALSE(config.has_dhcp());
}

TEST(WireDecode, RecursionLimitCountsUnknownGroups) {
  // Field 99, wire type 3 is the key 9b 06; wire type 4 is 9c 06.
  auto nest = [](int depth) {
    std::string bytes;
    for (int i = 0; i < depth; ++i) bytes += unhex("9b 06");
    for (int i = 0; i < depth; ++i) bytes += unhex("9c 06");
    return bytes;
  };
  auto ok = decode<api::instance::TcpProxyEntry>(nest(100) + unhex("18 07"));
  ASSERT_TRUE(ok) << ok.error().message();
  EXPECT_EQ(ok->start_time(), 7u);
  auto deep = decode<api::instance::TcpProxyEntry>(nest(101));
  ASSERT_FALSE(deep);
  EXPECT_EQ(deep.error().message(), "failed to decode Protobuf message: recursion limit reached");
}

TEST(WireDecode, RepeatedOccurrencesAndPresence) {
  // A uint32 sent as the varint of 2^32 + 5 keeps the low 32 bits.
  EXPECT_EQ(decoded<common::Ipv4Addr>("08 85 80 80 80 10").addr(), 5u);
  // Two entries of one message field merge: port 1, then an address only.
  auto forward = decoded<common::PortForwardConfigPb>("0a 02 18 01 0a 04 0a 02 08 05");
  EXPECT_EQ(forward.bind_addr().port(), 1u);
  EXPECT_EQ(forward.bind_addr().ipv4().addr(), 5u);
  // A present sub-message whose fields are all default stays present.
  EXPECT_TRUE(decoded<common::Ipv6Inet>("0a 00 10 40").has_address());
  // The oneof: the last alternative wins; the same alternative twice merges, the later bitmap replacing.
  auto last = decoded<peer_rpc::SyncRouteInfoRequest>("2a 00 3a 00");
  EXPECT_TRUE(last.has_conn_peer_list());
  auto merged = decoded<peer_rpc::SyncRouteInfoRequest>("2a 04 0a 00 12 00 2a 07 0a 02 08 02 12 01 ff");
  ASSERT_TRUE(merged.has_conn_bitmap());
  ASSERT_EQ(merged.conn_bitmap().peer_ids_size(), 2);
  EXPECT_EQ(merged.conn_bitmap().peer_ids(1).peer_id(), 2u);
  EXPECT_EQ(merged.conn_bitmap().bitmap(), std::string("\xff"));
  // An InstanceIdentifier with field 1 then field 2 ends with the selector, the other order with the id.
  EXPECT_TRUE(decoded<api::instance::InstanceIdentifier>("0a 00 12 00").has_instance_selector());
  EXPECT_TRUE(decoded<api::instance::InstanceIdentifier>("12 00 0a 00").has_id());
  // Packed and unpacked forms of one list, mixed.
  auto peers = decoded<peer_rpc::RouteConnPeerList::PeerConnInfo>("12 02 01 02 10 03");
  EXPECT_EQ(std::vector<std::uint32_t>(peers.connected_peer_ids().begin(), peers.connected_peer_ids().end()),
            (std::vector<std::uint32_t>{1, 2, 3}));
  // Map entries: a key read again replaces the earlier value; missing key and value are defaults.
  auto global = decoded<api::instance::ListGlobalForeignNetworkResponse>(
      "0a 09 08 07 12 05 0a 03 0a 01 61 0a 09 08 07 12 05 0a 03 0a 01 62 0a 00");
  ASSERT_EQ(global.foreign_networks_size(), 2);
  EXPECT_EQ(global.foreign_networks().at(7).foreign_networks(0).network_name(), "b");
  EXPECT_EQ(global.foreign_networks().count(0), 1u);
  // Presence of optional scalars and of enum values the enum does not name.
  EXPECT_TRUE(decoded<peer_rpc::RoutePeerInfo>("70 00").has_quic_port());
  auto response = decoded<peer_rpc::SyncRouteInfoResponse>("18 00");
  ASSERT_TRUE(response.has_error());
  EXPECT_EQ(response.error(), peer_rpc::DuplicatePeerId);
  EXPECT_EQ(decoded<acl::Chain>("10 09").chain_type(), 9);
  EXPECT_EQ(decoded<api::manage::NetworkConfig>("20 ff ff ff ff ff ff ff ff ff 01").network_length(), -1);
  EXPECT_TRUE(decoded<api::manage::NetworkConfig>("10 02").dhcp());
  EXPECT_EQ(decoded<api::manage::NetworkMeta>("28 03").source(), 3);
  // Two secure_mode entries merge into one record, the later key text replacing.
  auto secure = decoded<api::manage::NetworkConfig>("ba 03 05 08 01 12 01 61 ba 03 03 12 01 62");
  EXPECT_TRUE(secure.secure_mode().enabled());
  EXPECT_EQ(secure.secure_mode().local_private_key(), "b");
  // Two Acl field-2 entries give one AclV1 holding the chains of both.
  EXPECT_EQ(decoded<acl::Acl>("12 02 0a 00 12 02 0a 00").acl_v1().chains_size(), 2);
}

TEST(WireDecode, MapKeysReadAgainReplaceTheirEntries) {
  // Concatenated encodings merge, so these bytes carry one entry per call, keys repeating out of order.
  auto global = [](const std::string& key, std::uint64_t value) {
    acl::AclStats stats;
    (*stats.mutable_global())[key] = value;
    return encode(stats);
  };
  auto read = decode<acl::AclStats>(global("a", 1) + global("b", 2) + global("a", 3) + global("c", 4) +
                                    global("a", 5) + global("b", 6));
  ASSERT_TRUE(read);
  const acl::AclStats& stats = *read;
  // The reflective view is what the writers read: no entry of a replaced key may remain in it.
  EXPECT_EQ(stats.GetReflection()->FieldSize(stats, acl::AclStats::descriptor()->FindFieldByName("global")), 3);
  acl::AclStats expected;
  (*expected.mutable_global())["a"] = 5;
  (*expected.mutable_global())["b"] = 6;
  (*expected.mutable_global())["c"] = 4;
  EXPECT_EQ(hex(encode(stats)), hex(encode(expected)));

  // Merging into a record that holds the key already replaces it as well.
  acl::AclStats held;
  (*held.mutable_global())["a"] = 1;
  ASSERT_TRUE(merge_from_bytes(held, global("a", 2)));
  EXPECT_EQ(hex(encode(held)), hex(global("a", 2)));

  // In a map inside a map value: the outer key 12 read again replaces its whole value (not merged), and the
  // inner key 7 read twice within that value keeps its last entry.
  auto inner = [](std::uint32_t peer, std::int32_t latency) {
    peer_rpc::PeerInfoForGlobalMap map;
    (*map.mutable_direct_peers())[peer].set_latency_ms(latency);
    return encode(map);
  };
  auto outer = [](std::uint32_t key, const std::string& value) {
    std::string entry = unhex("08") + static_cast<char>(key) + unhex("12") + static_cast<char>(value.size()) + value;
    return unhex("0a") + static_cast<char>(entry.size()) + entry;
  };
  auto nested = decode<peer_rpc::GetGlobalPeerMapResponse>(outer(12, inner(5, 9)) + outer(3, inner(1, 1)) +
                                                           outer(12, inner(7, 1) + inner(8, 3) + inner(7, 2)));
  ASSERT_TRUE(nested);
  peer_rpc::GetGlobalPeerMapResponse want;
  (*(*want.mutable_global_peer_map())[3].mutable_direct_peers())[1].set_latency_ms(1);
  (*(*want.mutable_global_peer_map())[12].mutable_direct_peers())[7].set_latency_ms(2);
  (*(*want.mutable_global_peer_map())[12].mutable_direct_peers())[8].set_latency_ms(3);
  EXPECT_EQ(hex(encode(*nested)), hex(encode(want)));
}

// Records of known fields are built by libprotobuf's generated parser once the quick check has passed them; the
// dynamic messages of the route schema still take the strict reader. Both must give the same record for the same
// bytes, including merges, oneof switches, mixed packing and map keys read again.
TEST(WireDecode, GeneratedParserAndStrictReaderBuildTheSameRecord) {
  peer_rpc::RoutePeerInfo first;
  first.set_peer_id(1);
  first.mutable_inst_id()->set_part1(5);
  first.add_proxy_cidrs("10.0.0.0/8");
  first.set_hostname("h");
  first.mutable_last_update()->set_seconds(1);
  first.set_noise_static_pubkey(std::string(32, '\x01'));
  peer_rpc::RoutePeerInfo second;
  second.mutable_inst_id()->set_part2(6);
  second.add_proxy_cidrs("b");
  second.set_hostname("");
  second.mutable_last_update()->set_nanos(2);
  peer_rpc::SyncRouteInfoRequest request;
  request.set_my_peer_id(7);
  request.set_my_session_id(~0ull);
  *request.mutable_peer_infos()->add_items() = first;
  *request.mutable_peer_infos()->add_items() = second;
  request.mutable_conn_bitmap()->add_peer_ids()->set_peer_id(1);
  request.mutable_conn_bitmap()->set_bitmap(std::string(40, '\x5a'));
  peer_rpc::GetGlobalPeerMapResponse map;
  (*(*map.mutable_global_peer_map())[12].mutable_direct_peers())[7].set_latency_ms(3);
  (*(*map.mutable_global_peer_map())[4].mutable_direct_peers())[1].set_latency_ms(1);
  peer_rpc::GetGlobalPeerMapResponse later;
  (*(*later.mutable_global_peer_map())[12].mutable_direct_peers())[8].set_latency_ms(2);
  later.set_digest(0);

  struct Case {
    std::string what;
    std::string type;  // full name, in both the generated pool and the route schema
    std::string bytes;
  };
  const std::vector<Case> cases = {
      {"empty", "peer_rpc.SyncRouteInfoRequest", ""},
      {"route request", "peer_rpc.SyncRouteInfoRequest", request.SerializeAsString()},
      {"two records merged", "peer_rpc.RoutePeerInfo", first.SerializeAsString() + second.SerializeAsString()},
      {"optional zero present", "peer_rpc.RoutePeerInfo", unhex("70 00")},
      {"enum beyond its names, negative", "peer_rpc.RoutePeerInfo", unhex("38 ff ff ff ff ff ff ff ff ff 01")},
      {"uint32 from a wide varint", "peer_rpc.RoutePeerInfo", unhex("08 85 80 80 80 10")},
      {"bool of 2", "peer_rpc.SyncRouteInfoRequest", unhex("18 02")},
      {"oneof, last wins", "peer_rpc.SyncRouteInfoRequest", unhex("2a 00 3a 00")},
      {"oneof, other order", "peer_rpc.SyncRouteInfoRequest", unhex("3a 00 2a 00")},
      {"oneof member merged", "peer_rpc.SyncRouteInfoRequest", unhex("2a 04 0a 00 12 00 2a 07 0a 02 08 02 12 01 ff")},
      {"packed and unpacked", "peer_rpc.RouteConnPeerList.PeerConnInfo", unhex("12 02 01 02 10 03 12 00")},
      {"map keys read again", "peer_rpc.GetGlobalPeerMapResponse",
       map.SerializeAsString() + later.SerializeAsString() + map.SerializeAsString()},
      {"map entry without key or value", "peer_rpc.GetGlobalPeerMapResponse", unhex("0a 00 0a 02 08 03")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const auto* generated_type = google::protobuf::DescriptorPool::generated_pool()->FindMessageTypeByName(c.type);
    ASSERT_NE(generated_type, nullptr);
    std::unique_ptr<google::protobuf::Message> generated(
        google::protobuf::MessageFactory::generated_factory()->GetPrototype(generated_type)->New());
    EXPECT_TRUE(wire::generated_parser_agrees(*generated, c.bytes));
    auto fast = merge_from_bytes(*generated, c.bytes);
    ASSERT_TRUE(fast) << fast.error().message();

    auto handle = find_pool_message(c.type);
    ASSERT_NE(handle.descriptor, nullptr);
    DynamicMessage dynamic(handle);
    EXPECT_FALSE(wire::generated_parser_agrees(dynamic.message(), c.bytes));
    auto strict = dynamic_message_merge(dynamic, c.bytes);
    ASSERT_TRUE(strict) << strict.error().message();
    EXPECT_EQ(hex(encode(*generated)), hex(dynamic.encode()));
  }

  // What the check leaves to the strict reader: fields the type does not know, and everything malformed.
  const std::vector<Case> refused = {
      {"unknown field", "peer_rpc.RoutePeerInfo", unhex("a0 01 07 08 09")},
      {"known field, other wire type", "peer_rpc.RoutePeerInfo", unhex("0d 01 00 00 00")},
      {"tag 0", "peer_rpc.RoutePeerInfo", unhex("00")},
      {"bad utf-8", "peer_rpc.RoutePeerInfo", unhex("32 02 c3 28")},
      {"packed list cut by its length", "peer_rpc.RouteConnPeerList.PeerConnInfo", unhex("12 01 81 01")},
      {"entry past the nested length", "peer_rpc.RoutePeerInfo", unhex("12 01 08 01")},
      {"key padded to 6 bytes", "peer_rpc.RoutePeerInfo", unhex("88 80 80 80 80 00 09")},
      {"length padded to 6 bytes", "peer_rpc.RoutePeerInfo", unhex("32 81 80 80 80 80 00 68")},
  };
  for (const auto& c : refused) {
    SCOPED_TRACE(c.what);
    const auto* type = google::protobuf::DescriptorPool::generated_pool()->FindMessageTypeByName(c.type);
    ASSERT_NE(type, nullptr);
    std::unique_ptr<google::protobuf::Message> message(
        google::protobuf::MessageFactory::generated_factory()->GetPrototype(type)->New());
    EXPECT_FALSE(wire::generated_parser_agrees(*message, c.bytes));
  }
  // The padded forms are well formed for the strict reader, which reads them as ever.
  auto padded_key = decode<peer_rpc::RoutePeerInfo>(unhex("88 80 80 80 80 00 09"));
  ASSERT_TRUE(padded_key) << padded_key.error().message();
  EXPECT_EQ(padded_key->peer_id(), 9u);
  auto padded_length = decode<peer_rpc::RoutePeerInfo>(unhex("32 81 80 80 80 80 00 68"));
  ASSERT_TRUE(padded_length) << padded_length.error().message();
  EXPECT_EQ(padded_length->hostname(), "h");
}

TEST(WireEncode, ByteExamples) {
  common::UUID uuid;
  uuid.set_part1(1);
  uuid.set_part4(2);
  EXPECT_EQ(hex(encode(uuid)), "08 01 20 02");
  std::string as_field;
  encode_as_field(2, uuid, as_field);
  EXPECT_EQ(hex(as_field), "12 04 08 01 20 02");

  common::Ipv6Inet inet;
  inet.mutable_address();
  inet.set_network_length(64);
  EXPECT_EQ(hex(encode(inet)), "0a 00 10 40");

  common::SocketAddr any;
  any.mutable_ipv4();
  EXPECT_EQ(hex(encode(any)), "0a 00");
  EXPECT_EQ(encode(common::SocketAddr{}), "");

  common::LimiterConfig limiter;
  limiter.set_burst_rate(0);
  EXPECT_EQ(hex(encode(limiter)), "08 00");

  peer_rpc::SyncRouteInfoResponse response;
  response.set_is_initiator(true);
  response.set_session_id(5);
  EXPECT_EQ(hex(encode(response)), "08 01 10 05");
  peer_rpc::SyncRouteInfoResponse refused;
  refused.set_error(peer_rpc::DuplicatePeerId);
  EXPECT_EQ(hex(encode(refused)), "18 00");

  peer_rpc::Ipv6PublicAddrLeaseReply reply;
  reply.set_error_msg("");
  EXPECT_EQ(hex(encode(reply)), "3a 00");

  api::instance::Route route;
  route.set_cost_latency_first(0);
  route.set_cost(-1);
  EXPECT_EQ(hex(encode(route)), "20 ff ff ff ff ff ff ff ff ff 01 68 00");

  peer_rpc::GetIpListResponse ips;
  ips.add_listeners()->set_url("tcp://a");
  EXPECT_EQ(hex(encode(ips)), "2a 09 0a 07 74 63 70 3a 2f 2f 61");
  ips.mutable_public_ipv4();
  EXPECT_EQ(hex(encode(ips)), "0a 00 2a 09 0a 07 74 63 70 3a 2f 2f 61");

  peer_rpc::RoutePeerInfo info;
  info.mutable_feature_flag()->set_kcp_input(true);
  info.mutable_feature_flag()->set_quic_input(true);
  info.set_quic_port(0);
  info.set_noise_static_pubkey("k");
  EXPECT_EQ(hex(encode(info)), "5a 04 18 01 30 01 70 00 92 01 01 6b");
}

TEST(WireEncode, OrderOfFieldsOneofsAndMaps) {
  // The oneof is written at the place of its lowest number: 7 before 6.
  peer_rpc::SyncRouteInfoRequest request;
  EXPECT_EQ(encode(request), "");
  request.mutable_peer_infos();
  EXPECT_EQ(hex(encode(request)), "22 00");
  request.mutable_conn_peer_list();
  request.mutable_foreign_network_infos();
  EXPECT_EQ(hex(encode(request)), "22 00 3a 00 32 00");

  // Map entries in ascending key order, default keys and values left out of the entry.
  api::instance::ListForeignNetworkResponse networks;
  (*networks.mutable_foreign_networks())["b"];
  (*networks.mutable_foreign_networks())["a"].set_my_peer_id_for_this_network(1);
  EXPECT_EQ(hex(encode(networks)), "0a 07 0a 01 61 12 02 18 01 0a 03 0a 01 62");
  peer_rpc::PeerInfoForGlobalMap map;
  (*map.mutable_direct_peers())[12].set_latency_ms(5);
  (*map.mutable_direct_peers())[0];
  (*map.mutable_direct_peers())[7].set_latency_ms(0);
  EXPECT_EQ(hex(encode(map)), "0a 00 0a 02 08 07 0a 06 08 0c 12 02 08 05");

  acl::AclStats stats;
  (*stats.mutable_global())["b"] = 2;
  (*stats.mutable_global())["a"] = 1;
  EXPECT_EQ(hex(encode(stats)), "1a 05 0a 01 61 10 01 1a 05 0a 01 62 10 02");

  // Repeated numbers packed; nothing for an empty list; strings and messages one entry each, empty ones too.
  acl::TimeWindow window;
  window.add_days_of_week(1);
  window.add_days_of_week(2);
  window.add_days_of_week(3);
  EXPECT_EQ(hex(encode(window)), "0a 03 01 02 03");
  EXPECT_EQ(hex(encode_reflective(window)), "0a 03 01 02 03");
  // A packed list between embedded messages: each length is taken back in its place.
  peer_rpc::RouteConnPeerList conn_list;
  auto* conn_info = conn_list.add_peer_conn_infos();
  conn_info->mutable_peer_id()->set_peer_id(300);
  conn_info->add_connected_peer_ids(1);
  conn_info->add_connected_peer_ids(300);
  conn_list.add_peer_conn_infos()->mutable_peer_id();
  EXPECT_EQ(hex(encode_reflective(conn_list)), hex(conn_list.SerializeAsString()));
  EXPECT_EQ(decoded<acl::TimeWindow>("08 01 08 02 08 03").days_of_week_size(), 3);
  common::StunInfo stun;
  stun.add_public_ip("");
  stun.add_public_ip("x");
  EXPECT_EQ(hex(encode(stun)), "22 00 22 01 78");

  // Zero-value records encode to nothing.
  EXPECT_EQ(encode(acl::Rule{}), "");
  acl::Rule rule;
  rule.set_priority(0);
  rule.set_enabled(false);
  EXPECT_EQ(encode(rule), "");
  EXPECT_EQ(encode(api::manage::NetworkConfig{}), "");
  EXPECT_EQ(encode(api::config::InstanceConfigPatch{}), "");
  api::instance::ListForeignNetworkRequest list;
  list.set_include_trusted_keys(false);
  EXPECT_EQ(encode(list), "");
  api::config::ExitNodePatch exit;
  exit.set_action(api::config::Add);
  exit.mutable_node()->mutable_ipv4()->set_addr(1);
  EXPECT_EQ(hex(encode(exit)), "12 04 0a 02 08 01");
}

// A record with many small maps, written by libprotobuf once a check approves it: the very bytes of the reflective
// writer, entries in key order whatever order the maps hold them in; a record the check refuses (an empty label
// value) still leaves that value out.
int stats_checks = 0;
bool stats_labels_set(const google::protobuf::Message& message) {
  ++stats_checks;
  for (const auto& metric : static_cast<const api::instance::GetStatsResponse&>(message).metrics()) {
    for (const auto& [key, value] : metric.labels()) {
      if (key.empty() || value.empty()) return false;
    }
  }
  return true;
}

TEST(WireEncode, RecordsWithMapsApprovedByTheirCheckKeepTheirBytes) {
  register_map_entry_check(api::instance::GetStatsResponse::descriptor(), stats_labels_set);
  api::instance::GetStatsResponse response;
  for (int i = 0; i < 200; ++i) {
    auto* metric = response.add_metrics();
    metric->set_name(i % 3 == 0 ? "" : "peer_rpc_client_tx");
    metric->set_value(static_cast<std::uint64_t>(i % 5));
    auto& labels = *metric->mutable_labels();
    for (int k = 0; k < 1 + i % 7; ++k) labels["k" + std::to_string((k * 37 + i) % 11)] = "v" + std::to_string(i);
  }
  stats_checks = 0;
  const std::string reflective = encode_reflective(response);
  EXPECT_EQ(stats_checks, 0);
  EXPECT_EQ(hex(encode(response)), hex(reflective));
  EXPECT_EQ(stats_checks, 1);
  EXPECT_EQ(encoded_len(response), reflective.size());

  (*response.mutable_metrics(7)->mutable_labels())["k0"] = "";
  (*response.mutable_metrics(9)->mutable_labels())[""] = "x";
  const std::string refused = encode(response);
  EXPECT_EQ(hex(refused), hex(encode_reflective(response)));
  EXPECT_LT(refused.size(), response.ByteSizeLong());
  auto back = decode<api::instance::GetStatsResponse>(refused);
  ASSERT_TRUE(back);
  EXPECT_EQ(back->metrics(7).labels().at("k0"), "");
  EXPECT_EQ(back->metrics(9).labels().at(""), "x");
}

// A buffer given back keeps only its room: the next message encoded in it has exactly the bytes encode() gives,
// whether it is shorter or longer than what the buffer held, and a buffer past 1 MiB is not kept.
TEST(WireEncode, ReusedBuffersGiveTheBytesOfAFreshEncode) {
  api::instance::ListPeerResponse large;
  for (int i = 0; i < 300; ++i) large.add_peer_infos()->set_peer_id(static_cast<std::uint32_t>(i + 1000));
  api::instance::ListPeerResponse small;
  small.add_peer_infos()->set_peer_id(7);
  api::instance::ListPeerResponse empty;
  for (const auto* message : {&large, &small, &empty, &large, &small}) {
    std::string bytes = encode_reusing(*message);
    EXPECT_EQ(hex(bytes), hex(encode(*message)));
    give_back_encoded(std::move(bytes));
  }
  std::string huge(2 * 1024 * 1024, 'x');
  give_back_encoded(std::move(huge));
  const std::string after = encode_reusing(small);
  EXPECT_EQ(hex(after), hex(encode(small)));
  EXPECT_LE(after.capacity(), 1024u * 1024u) << "a buffer past 1 MiB was kept";
}

TEST(WireEncode, LengthIsExactAndRoundTripsThroughTheDecoder) {
  api::instance::ListPeerResponse peers;
  for (int i = 0; i < 3; ++i) {
    auto* peer = peers.add_peer_infos();
    peer->set_peer_id(static_cast<std::uint32_t>(1000 + i));
    auto* conn = peer->add_conns();
    conn->set_conn_id("c" + std::to_string(i));
    conn->set_loss_rate(0.25f);
    conn->mutable_tunnel()->mutable_local_addr()->set_url("udp://1.2.3.4:11010");
    conn->set_secure_auth_level(static_cast<peer_rpc::SecureAuthLevel>(7));
    peer->add_directly_connected_conns()->set_part3(9);
  }
  peers.mutable_my_info()->mutable_ip_list()->add_interface_ipv6s()->set_part1(0x20010db8);
  std::string bytes = encode(peers);
  EXPECT_EQ(bytes.size(), encoded_len(peers));
  EXPECT_EQ(bytes.capacity(), bytes.size() < 16 ? bytes.capacity() : bytes.size());
  auto back = decode<api::instance::ListPeerResponse>(bytes);
  ASSERT_TRUE(back);
  EXPECT_EQ(back->SerializeAsString(), peers.SerializeAsString());
  EXPECT_EQ(back->peer_infos(2).conns(0).secure_auth_level(), 7);
}

}  // namespace
