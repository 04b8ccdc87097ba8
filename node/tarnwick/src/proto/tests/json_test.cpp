// The node's JSON form: written shapes and the reading rules with their exact error texts.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "tarnwick/proto/debug_text.hpp"
#include "tarnwick/proto/json.hpp"
#include "tarnwick/proto/messages.hpp"

namespace {

using namespace tarnwick::proto;

// Success gives "ok", so a table row can also state that an input is accepted, as the row for a
// Void read from `[]` does. `Json::parse` throws on malformed JSON, which keeps a typing mistake
// in a test from passing as a reader error.
template <class M>
std::string read_failure(const std::string& text) {
  auto result = from_json<M>(Json::parse(text));
  return result ? "ok" : result.error().message;
}

// A failed read is reported with its input and then replaced by an empty record. The checks that
// follow run on defaults in that case and do not touch a missing value.
template <class M>
M read_ok(const std::string& text) {
  auto result = from_json<M>(Json::parse(text));
  EXPECT_TRUE(result) << text << ": " << (result ? "" : result.error().message);
  return result ? std::move(result).value() : M{};
}

// Keys come out sorted and without blanks, so the tests can compare whole texts. After a failed
// write the empty string makes the caller's comparison fail as well.
std::string written(const google::protobuf::Message& m) {
  auto json = to_json(m);
  EXPECT_TRUE(json) << (json ? "" : json.error().message);
  return json ? json->dump() : "";
}

// `got` is computed while the table is being built, so the reads of a table have finished before
// `check` compares the first row.
struct FailureCase {
  std::string what;
  std::string got;
  std::string expected;
};

// EXPECT lets the loop go on after a mismatch, so one run shows the failing rows of a table
// together, each with its label.
void check(const std::vector<FailureCase>& cases) {
  for (const FailureCase& c : cases) EXPECT_EQ(c.got, c.expected) << c.what;
}

TEST(JsonWrite, ShapesOfTheCommonValues) {
  // A oneof is written under its own name, with null when nothing is set and otherwise an object
  // with one key, the member's name in camel case: `ipv4` becomes `Ipv4`.
  common::IpAddr ip;
  EXPECT_EQ(written(ip), R"({"ip":null})");
  ip.mutable_ipv4()->set_addr(3232235777u);
  EXPECT_EQ(written(ip), R"({"ip":{"Ipv4":{"addr":3232235777}}})");

  common::SocketAddr sa;
  // Parts 2 and 3 stay unset and must still be written as 0, because they have no presence. The
  // value is 2001:db8::1, whose first 32 bits are 0x20010db8 = 536939960.
  sa.mutable_ipv6()->set_part1(536939960);
  sa.mutable_ipv6()->set_part4(1);
  sa.set_port(443);
  EXPECT_EQ(written(sa), R"({"ip":{"Ipv6":{"part1":536939960,"part2":0,"part3":0,"part4":1}},"port":443})");

  EXPECT_EQ(written(common::Void{}), "{}");
  EXPECT_EQ(written(peer_rpc::ReportPeersResponse{}), "{}");

  peer_rpc::GetIpListResponse ips;
  // Emptiness has two forms: repeated fields give `[]`, unset messages give null. Leaving a key
  // out is not one of them, and the reader depends on that for the lists it requires.
  EXPECT_EQ(written(ips),
            R"({"interface_ipv4s":[],"interface_ipv6s":[],"listeners":[],"public_ipv4":null,"public_ipv6":null})");

  peer_rpc::GetGlobalPeerMapResponse map;
  EXPECT_EQ(written(map), R"({"digest":null,"global_peer_map":{}})");
  (*(*map.mutable_global_peer_map())[12].mutable_direct_peers())[7].set_latency_ms(-3);
  // The largest u64 has to be written as an exact integer. Map keys become strings, since JSON
  // allows no other kind of key.
  map.set_digest(std::numeric_limits<std::uint64_t>::max());
  EXPECT_EQ(written(map),
            R"({"digest":18446744073709551615,"global_peer_map":{"12":{"direct_peers":{"7":{"latency_ms":-3}}}}})");

  peer_rpc::RouteConnBitmap bitmap;
  // The explicit length is needed: a string made from the bare literal would end at its leading
  // zero byte. Bytes are written as a list of numbers and not as text, so any byte value fits.
  bitmap.set_bitmap(std::string("\x00\xff", 2));
  EXPECT_EQ(written(bitmap), R"({"bitmap":[0,255],"peer_ids":[]})");

  peer_rpc::SyncRouteInfoResponse response;
  response.set_session_id(7);
  // `error` is an optional enum and shows null while unset; `is_initiator` has no presence and
  // shows its default, false.
  EXPECT_EQ(written(response), R"({"error":null,"is_initiator":false,"session_id":7})");

  common::RpcPacket packet;
  // The C++ accessor is `rpc_descriptor`, but the JSON key is plain `descriptor`. Code that
  // derives keys from accessor names would get this one wrong.
  packet.mutable_rpc_descriptor()->set_method_index(1);
  EXPECT_NE(written(packet).find(R"("descriptor":{"domain_name":"","method_index":1)"), std::string::npos);

  api::instance::PeerConnInfo conn;
  // JSON has no form for NaN, so it is written as null.
  conn.set_loss_rate(std::numeric_limits<float>::quiet_NaN());
  EXPECT_NE(written(conn).find(R"("loss_rate":null)"), std::string::npos);
  EXPECT_NE(written(conn).find(R"("noise_local_static_pubkey":[])"), std::string::npos);

  api::instance::ListGlobalForeignNetworkResponse global;
  (*global.mutable_foreign_networks())[7];
  (*global.mutable_foreign_networks())[12];
  // Map keys are ordered as text, not as numbers: "12" precedes "7" because '1' sorts before '7'.
  // Indexing alone created the two entries, which shows that an empty value is written too.
  EXPECT_EQ(written(global), R"({"foreign_networks":{"12":{"foreign_networks":[]},"7":{"foreign_networks":[]}}})");
}

TEST(JsonWrite, EveryNetworkConfigKeyIsWritten) {
  api::manage::NetworkConfig config;
  config.set_network_length(-1);
  config.add_port_forwards()->set_proto("tcp");
  auto json = to_json(config);
  ASSERT_TRUE(json);
  // The size has to be read before the lookups below. `operator[]` on a mutable JSON object adds a
  // missing key as null, so a misspelt key would pass `is_null()` and also change the count.
  EXPECT_EQ(json->size(), 64u);
  EXPECT_TRUE((*json)["mtu"].is_null());
  EXPECT_TRUE((*json)["acl"].is_null());
  EXPECT_TRUE((*json)["secure_mode"].is_null());
  EXPECT_EQ((*json)["peer_urls"], Json::array());
  EXPECT_EQ((*json)["network_length"], -1);
  EXPECT_EQ((*json)["port_forwards"][0].dump(),
            R"({"bind_ip":"","bind_port":0,"dst_ip":"","dst_port":0,"proto":"tcp"})");
  // The first two keys show byte order: "acl" comes before "advanced_settings" because 'c' sorts
  // before 'd'.
  EXPECT_EQ(json->begin().key(), "acl");
  EXPECT_EQ(std::next(json->begin()).key(), "advanced_settings");
}

// Nanos outside 0..999999999 are carried into the seconds: 1'500'000'000 gives one second and
// .500, and -1 borrows a second and leaves .999999999. A fraction has three, six or nine digits,
// the shortest that is exact, and none when it is zero.
TEST(JsonWrite, Timestamps) {
  struct Case {
    std::int64_t seconds;
    std::int32_t nanos;
    std::string text;
  };
  // The last two rows lie just outside the four-digit years. 253402300800 is the first second of
  // year 10000, and -62167219201 the last second before year 0; both get a sign in front of the
  // year.
  for (const Case& c : std::vector<Case>{{0, 1'500'000'000, "1970-01-01T00:00:01.500Z"},
                                         {0, 500'000'000, "1970-01-01T00:00:00.500Z"},
                                         {-1, 0, "1969-12-31T23:59:59Z"},
                                         {0, 5'000, "1970-01-01T00:00:00.000005Z"},
                                         {0, 5, "1970-01-01T00:00:00.000000005Z"},
                                         {0, -1, "1969-12-31T23:59:59.999999999Z"},
                                         {1704067200, 0, "2024-01-01T00:00:00Z"},
                                         {253402300800, 0, "+10000-01-01T00:00:00Z"},
                                         {-62167219201, 0, "-0001-12-31T23:59:59Z"}}) {
    google::protobuf::Timestamp t;
    t.set_seconds(c.seconds);
    t.set_nanos(c.nanos);
    EXPECT_EQ(written(t), "\"" + c.text + "\"") << c.seconds << " " << c.nanos;
  }
  // So many seconds lead to a year the text form cannot hold. The writer must answer with an error
  // and not with a wrapped date.
  google::protobuf::Timestamp far;
  far.set_seconds(std::numeric_limits<std::int64_t>::max());
  EXPECT_FALSE(to_json(far));
  peer_rpc::Ipv6PublicAddrLeaseReply reply;
  EXPECT_NE(written(reply).find(R"("valid_until":null)"), std::string::npos);
}

TEST(JsonRead, ScalarsArraysAndObjects) {
  // Objects are matched by key and tolerate extra ones, while arrays are positional and tolerate
  // no extra element. Numbers are strict about kind as well as range: 5.0 is refused for u32
  // although it is whole, and so is "5". The last two rows fix which error wins: values are
  // checked in the byte order of their keys, and a bad value is reported before a missing key.
  check({
      {"extra key", read_ok<common::Ipv4Addr>(R"({"addr": 5, "extra": true})").addr() == 5 ? "ok" : "bad", "ok"},
      {"array", read_ok<common::Ipv4Addr>("[5]").addr() == 5 ? "ok" : "bad", "ok"},
      {"long array", read_failure<common::Ipv4Addr>("[5, 6]"), "invalid length 2, expected fewer elements in array"},
      {"empty array", read_failure<common::Ipv4Addr>("[]"), "invalid length 0, expected struct Ipv4Addr with 1 element"},
      {"fraction", read_failure<common::Ipv4Addr>(R"({"addr": 1.5})"), "invalid type: floating point `1.5`, expected u32"},
      {"whole float", read_failure<common::Ipv4Addr>(R"({"addr": 5.0})"), "invalid type: floating point `5.0`, expected u32"},
      {"negative", read_failure<common::Ipv4Addr>(R"({"addr": -1})"), "invalid value: integer `-1`, expected u32"},
      {"too large", read_failure<common::Ipv4Addr>(R"({"addr": 4294967296})"),
       "invalid value: integer `4294967296`, expected u32"},
      {"digits as text", read_failure<common::Ipv4Addr>(R"({"addr": "5"})"), "invalid type: string \"5\", expected u32"},
      {"null scalar", read_failure<common::Ipv4Addr>(R"({"addr": null})"), "invalid type: null, expected u32"},
      {"not a message", read_failure<common::Ipv4Addr>("true"), "invalid type: boolean `true`, expected struct Ipv4Addr"},
      {"uuid missing part", read_failure<common::UUID>(R"({"part1": 1, "part2": 2, "part3": 3})"),
       "missing field `part4`"},
      {"uuid three", read_failure<common::UUID>("[1, 2, 3]"), "invalid length 3, expected struct Uuid with 4 elements"},
      {"uuid string", read_failure<common::UUID>(R"("x")"), "invalid type: string \"x\", expected struct Uuid"},
      {"inet without length", read_failure<common::Ipv4Inet>(R"({"address": {"addr": 1}})"),
       "missing field `network_length`"},
      {"port missing", read_failure<common::SocketAddr>(R"({"ip": {"Ipv4": {"addr": 2130706433}}})"),
       "missing field `port`"},
      {"flags missing", read_failure<common::PeerFeatureFlag>(R"({"is_public_server": true})"),
       "missing field `avoid_relay_data`"},
      {"flag as number", read_failure<common::PeerFeatureFlag>(R"({"is_public_server": 1})"),
       "invalid type: integer `1`, expected a boolean"},
      {"socket type missing", read_failure<common::PortForwardConfigPb>(R"({"bind_addr": null})"),
       "missing field `socket_type`"},
      {"bytes as string", read_failure<peer_rpc::RouteConnBitmap>(R"({"peer_ids": [], "bitmap": "abc"})"),
       "invalid type: string \"abc\", expected a sequence"},
      {"void from array", read_failure<common::Void>("[]"), "ok"},
      {"void with element", read_failure<common::Void>("[1]"), "invalid length 1, expected fewer elements in array"},
      {"bad value before missing key", read_failure<peer_rpc::RoutePeerInfo>(R"({"cost": "x"})"),
       "invalid type: string \"x\", expected u32"},
      {"first bad key in byte order", read_failure<peer_rpc::RoutePeerInfo>(R"({"version": "v", "cost": "c"})"),
       "invalid type: string \"c\", expected u32"},
  });
  auto sa = read_ok<common::SocketAddr>(R"([80, {"Ipv4": {"addr": 2130706433}}])");
  EXPECT_EQ(sa.port(), 80u);
  EXPECT_EQ(sa.ipv4().addr(), 2130706433u);
  // A message field may be absent and stays unset, whereas the plain number beside it is required,
  // as the row "inet without length" shows.
  auto inet = read_ok<common::Ipv4Inet>(R"({"network_length": 24})");
  EXPECT_FALSE(inet.has_address());
  // An enum is read as a number without a check against its named values, so 7 is kept. A sender
  // with a newer schema can therefore still be read.
  EXPECT_EQ(read_ok<common::PortForwardConfigPb>(R"({"socket_type": 7})").socket_type(), 7);
  // These are the keys RoutePeerInfo requires; its message fields and optional values are left out
  // without an error. The route id is the largest u64 and must not pass through a double.
  EXPECT_EQ(read_ok<peer_rpc::RoutePeerInfo>(R"({"peer_id":1,"cost":0,"proxy_cidrs":[],"udp_nat_type":42,
      "version":0,"tarnwick_version":"","peer_route_id":18446744073709551615,"network_length":0,"groups":[],
      "tcp_nat_type":0,"noise_static_pubkey":[],"trusted_credential_pubkeys":[]})")
                .peer_route_id(),
            std::numeric_limits<std::uint64_t>::max());
}

// A text in a message is shown in its debug form: quotes, backslashes and the usual controls as short escapes,
// every other control character (C0, DEL and the C1 range U+0080..U+009F) as \u{hex}, the rest as it is. The
// reader's messages and the debug text of messages write it alike.
TEST(JsonRead, FoundTextsAreShownInTheDebugForm) {
  // The bytes c2 85 are U+0085, inside the C1 range, and have to be escaped; c2 a0 is U+00A0, the
  // first character after the range, and stays as it is, like the letter c3 a9.
  const std::string text = "a\"b\\c\n\t\x01\x7f\xc2\x85\xc2\xa0\xc3\xa9";
  const std::string shown = "\"a\\\"b\\\\c\\n\\t\\u{1}\\u{7f}\\u{85}\xc2\xa0\xc3\xa9\"";
  // The value is assigned directly, not parsed from text, so the raw control characters need no
  // JSON escaping of their own.
  Json value = Json::object();
  value["addr"] = text;
  auto read = from_json<common::Ipv4Addr>(value);
  ASSERT_FALSE(read);
  EXPECT_EQ(read.error().message, "invalid type: string " + shown + ", expected u32");
  // The same text goes through `debug_text`, which must give the same `shown` string. A change to
  // one of the two escapers alone fails here.
  peer_rpc::PeerGroupInfo group;
  group.set_group_name(text);
  EXPECT_EQ(debug_text(group), "PeerGroupInfo { group_name: " + shown + ", group_proof: [] }");
}

TEST(JsonRead, Oneofs) {
  // A oneof value is an object with exactly one key, even if a second key holds null. A bare
  // string is first looked up as a variant: a known name fails for lacking a value, an unknown one
  // fails as unknown. Two choices are joined with "or"; the eight of Error are listed after "one
  // of".
  check({
      {"two keys", read_failure<common::IpAddr>(R"({"ip": {"Ipv4": {"addr": 1}, "Ipv6": null}})"),
       "invalid value: map, expected map with a single key"},
      {"no key", read_failure<common::IpAddr>(R"({"ip": {}})"), "invalid value: map, expected map with a single key"},
      {"bare name", read_failure<common::IpAddr>(R"({"ip": "Ipv4"})"),
       "invalid type: unit variant, expected newtype variant"},
      {"unknown name", read_failure<common::IpAddr>(R"({"ip": {"V4": {}}})"),
       "unknown variant `V4`, expected `Ipv4` or `Ipv6`"},
      {"field name spelling", read_failure<common::IpAddr>(R"({"ip": {"ipv4": {"addr": 1}}})"),
       "unknown variant `ipv4`, expected `Ipv4` or `Ipv6`"},
      {"unknown bare string", read_failure<common::IpAddr>(R"({"ip": "V4"})"),
       "unknown variant `V4`, expected `Ipv4` or `Ipv6`"},
      {"number", read_failure<common::IpAddr>(R"({"ip": 7})"), "invalid type: integer `7`, expected string or map"},
      {"null member value", read_failure<common::IpAddr>(R"({"ip": {"Ipv4": null}})"),
       "invalid type: null, expected struct Ipv4Addr"},
      {"eight members", read_failure<rpc_error::Error>(R"({"error_kind": {"Other": {}}})"),
       "unknown variant `Other`, expected one of `OtherError`, `InvalidMethodIndex`, `InvalidService`, "
       "`ProtoDecodeError`, `ProtoEncodeError`, `ExecuteError`, `MalformatRpcPacket`, `Timeout`"},
  });
  // Null and an absent key mean the same for a oneof: nothing is set. Null for a member inside it
  // is different and fails, as the row "null member value" shows.
  EXPECT_FALSE(read_ok<common::IpAddr>(R"({"ip": null})").has_ipv4());
  EXPECT_FALSE(read_ok<common::IpAddr>("{}").has_ipv4());
  // Variant names are matched exactly as the schema spells them, including `MalformatRpcPacket`;
  // correcting the spelling would break the reading of existing texts.
  EXPECT_TRUE(read_ok<rpc_error::Error>(R"({"error_kind": {"MalformatRpcPacket": {"error_message": "x"}}})")
                  .has_malformat_rpc_packet());
}

TEST(JsonRead, MapsAndTimestamps) {
  // A map key must be a number from its first character to its last, so "12x" and " 12" fail in
  // the same way. A key that is a number then meets the usual u32 checks: "-1" and "4294967296"
  // are out of range, and "1.5" is of the wrong kind. The two latency limits are one step outside
  // i32 on either side.
  check({
      {"key with letters", read_failure<peer_rpc::PeerInfoForGlobalMap>(R"({"direct_peers": {"12x": [1]}})"),
       "invalid value: expected key to be a number in quotes"},
      {"leading blank", read_failure<peer_rpc::PeerInfoForGlobalMap>(R"({"direct_peers": {" 12": [1]}})"),
       "invalid value: expected key to be a number in quotes"},
      {"trailing blank", read_failure<peer_rpc::PeerInfoForGlobalMap>(R"({"direct_peers": {"12 ": [1]}})"),
       "invalid value: expected key to be a number in quotes"},
      {"word", read_failure<peer_rpc::PeerInfoForGlobalMap>(R"({"direct_peers": {"abc": [1]}})"),
       "invalid value: expected key to be a number in quotes"},
      {"empty key", read_failure<peer_rpc::PeerInfoForGlobalMap>(R"({"direct_peers": {"": [1]}})"),
       "invalid value: expected key to be a number in quotes"},
      {"negative key", read_failure<peer_rpc::PeerInfoForGlobalMap>(R"({"direct_peers": {"-1": [1]}})"),
       "invalid value: integer `-1`, expected u32"},
      {"large key", read_failure<peer_rpc::PeerInfoForGlobalMap>(R"({"direct_peers": {"4294967296": [1]}})"),
       "invalid value: integer `4294967296`, expected u32"},
      {"fraction key", read_failure<peer_rpc::PeerInfoForGlobalMap>(R"({"direct_peers": {"1.5": [1]}})"),
       "invalid type: floating point `1.5`, expected u32"},
      {"map missing", read_failure<peer_rpc::PeerInfoForGlobalMap>("{}"), "missing field `direct_peers`"},
      {"map not object", read_failure<peer_rpc::PeerInfoForGlobalMap>(R"({"direct_peers": []})"),
       "invalid type: sequence, expected a map"},
      {"latency too large", read_failure<peer_rpc::DirectConnectedPeerInfo>(R"({"latency_ms": 2147483648})"),
       "invalid value: integer `2147483648`, expected i32"},
      {"latency too small", read_failure<peer_rpc::DirectConnectedPeerInfo>(R"({"latency_ms": -2147483649})"),
       "invalid value: integer `-2147483649`, expected i32"},
      {"latency empty array", read_failure<peer_rpc::DirectConnectedPeerInfo>("[]"),
       "invalid length 0, expected struct DirectConnectedPeerInfo with 1 element"},
      {"stats without global", read_failure<acl::AclStats>(R"({"rules": [], "conn_track": []})"),
       "missing field `global`"},
      {"time not a date", read_failure<google::protobuf::Timestamp>(R"("nope")"),
       "Failed to parse nope as datetime: input contains invalid characters"},
      {"time as number", read_failure<google::protobuf::Timestamp>("0"),
       "invalid type: integer `0`, expected Timestamp in RFC3339 format"},
  });
  // Map values may take either form side by side: an object for peer 12, an array for peer 7,
  // whose one element is the latency.
  auto map = read_ok<peer_rpc::PeerInfoForGlobalMap>(R"({"direct_peers": {"12": {"latency_ms": 5}, "7": [30]}})");
  EXPECT_EQ(map.direct_peers().at(12).latency_ms(), 5);
  EXPECT_EQ(map.direct_peers().at(7).latency_ms(), 30);
  EXPECT_EQ(read_ok<peer_rpc::DirectConnectedPeerInfo>(R"({"latency_ms": -3})").latency_ms(), -3);
  // "-0" and "0" are different JSON keys but both give the number 0. Keys are visited in byte
  // order, '-' before '0', and the later entry replaces the earlier one, so one entry with latency
  // 2 remains.
  auto zero = read_ok<peer_rpc::PeerInfoForGlobalMap>(R"({"direct_peers": {"-0": [1], "0": [2]}})");
  ASSERT_EQ(zero.direct_peers_size(), 1);
  EXPECT_EQ(zero.direct_peers().at(0).latency_ms(), 2);
  // The rule entry names only `stat`, and as null; the missing `rule` is no error because it is a
  // message. Both are written back as null in the next check.
  auto stats = read_ok<acl::AclStats>(R"({"rules": [{"stat": null}], "conn_track": [], "global": {"b": 2, "a": 1}})");
  EXPECT_FALSE(stats.rules(0).has_rule());
  EXPECT_EQ(written(stats.rules(0)), R"({"rule":null,"stat":null})");
  EXPECT_EQ(stats.global().at("a"), 1u);
  auto utc = read_ok<google::protobuf::Timestamp>(R"("2024-01-01T00:00:00Z")");
  // 01:00 at offset +01:00 is midnight UTC, so this has to give the same seconds as the line
  // above. The offset itself is not kept.
  auto offset = read_ok<google::protobuf::Timestamp>(R"("2024-01-01T01:00:00+01:00")");
  EXPECT_EQ(utc.seconds(), 1704067200);
  EXPECT_EQ(offset.seconds(), 1704067200);
  // The fraction is scaled by its place and not read as a count: .5 is 500'000'000 nanos.
  EXPECT_EQ(read_ok<google::protobuf::Timestamp>(R"("1970-01-01T00:00:01.5Z")").nanos(), 500'000'000);
}

TEST(JsonRead, LenientAclAndNetworkConfig) {
  // Leniency concerns absent keys, not wrong values: null for `ports`, a negative priority or an
  // enum given by name still fails. It also does not reach GroupIdentity and TimeWindow, which
  // insist on their full set of elements.
  check({
      {"enum name", read_failure<acl::Chain>(R"({"chain_type": "Inbound"})"),
       "invalid type: string \"Inbound\", expected i32"},
      {"priority negative", read_failure<acl::Rule>(R"({"priority": -1})"), "invalid value: integer `-1`, expected u32"},
      {"priority whole float", read_failure<acl::Rule>(R"({"priority": 1.0})"),
       "invalid type: floating point `1.0`, expected u32"},
      {"identity missing secret", read_failure<acl::GroupInfo>(R"({"declares": [{"group_name": "g"}]})"),
       "missing field `group_secret`"},
      {"identity missing name", read_failure<acl::GroupIdentity>(R"({"name": "g"})"), "missing field `group_name`"},
      {"identity short array", read_failure<acl::GroupInfo>(R"({"declares": [["g"]]})"),
       "invalid length 1, expected struct GroupIdentity with 2 elements"},
      {"ports null", read_failure<acl::Rule>(R"({"ports": null})"), "invalid type: null, expected a sequence"},
      {"chain null element", read_failure<acl::AclV1>(R"({"chains": [null]})"), "invalid type: null, expected struct Chain"},
      {"rule too long", read_failure<acl::GroupIdentity>(R"(["a", "b", "c"])"),
       "invalid length 3, expected fewer elements in array"},
      {"time window short", read_failure<acl::TimeWindow>("[[1], 2, 3]"),
       "invalid length 3, expected struct TimeWindow with 4 elements"},
  });
  EXPECT_FALSE(read_ok<acl::Acl>(R"({"acl_v1": null})").has_acl_v1());
  EXPECT_FALSE(read_ok<acl::Acl>("{}").has_acl_v1());
  // `enabled` is absent and falls back to false. Under the strict rules of the peer messages the
  // same omission would be a "missing field" error.
  auto v1 = read_ok<acl::AclV1>(R"({"chains": [{"name": "in", "chain_type": 1}]})");
  ASSERT_EQ(v1.chains_size(), 1);
  EXPECT_EQ(v1.chains(0).chain_type(), acl::Inbound);
  EXPECT_FALSE(v1.chains(0).enabled());
  // Lenient messages also accept a short array: the four elements fill the first four fields of
  // Chain, the last being `enabled`, and the remaining fields keep their defaults.
  auto partial = read_ok<acl::AclV1>(R"({"chains": [["in", 1, "", true]]})");
  EXPECT_TRUE(partial.chains(0).enabled());
  EXPECT_EQ(read_ok<acl::Rule>(R"({"name": "r", "comment": 5})").name(), "r");
  EXPECT_EQ(read_ok<acl::GroupIdentity>(R"(["g", "s"])").group_secret(), "s");
  // Null for an optional number leaves it unset, so `has_mtu` tells it apart from an explicit 0.
  auto config = read_ok<api::manage::NetworkConfig>(R"({"network_name": "n", "mtu": null})");
  EXPECT_EQ(config.network_name(), "n");
  EXPECT_FALSE(config.has_mtu());
  // Two elements suffice for a message with 64 keys. `dhcp` is the second field in order, so
  // inserting a field ahead of it would change what this array means.
  EXPECT_TRUE(read_ok<api::manage::NetworkConfig>(R"(["id", true])").dhcp());
}

TEST(JsonRead, RouteSynchronisationRequests) {
  using peer_rpc::SyncRouteInfoRequest;
  // The twelve keys RoutePeerInfo requires, without braces so that a case can append optional keys
  // and close the object itself. The successful read further down needs them, or it would stop at
  // the first missing one.
  const std::string twelve =
      R"("peer_id":1,"cost":0,"proxy_cidrs":[],"udp_nat_type":0,"version":0,"tarnwick_version":"",)"
      R"("peer_route_id":0,"network_length":0,"groups":[],"tcp_nat_type":0,"noise_static_pubkey":[],)"
      R"("trusted_credential_pubkeys":[])";
  // The arrays put `conn_info` at the sixth and last position, where the oneof rules apply as they
  // do under a key. A short array is reported with the full element count and a long one as
  // "expected fewer elements": RoutePeerInfo takes 21, so 20 and 22 show the two wordings. Number
  // rows sit one step past the limits of u8, i32, u32, u64 and i64.
  check({
      {"missing session", read_failure<SyncRouteInfoRequest>(R"({"my_peer_id": 1, "is_initiator": true})"),
       "missing field `my_session_id`"},
      {"session as text", read_failure<SyncRouteInfoRequest>(R"({"my_peer_id": 1, "my_session_id": "2", "is_initiator": true})"),
       "invalid type: string \"2\", expected u64"},
      {"five elements", read_failure<SyncRouteInfoRequest>("[1, 2, false, null, null]"),
       "invalid length 5, expected struct SyncRouteInfoRequest with 6 elements"},
      {"conn info empty", read_failure<SyncRouteInfoRequest>(R"([1, 2, false, null, null, {}])"),
       "invalid value: map, expected map with a single key"},
      {"conn info unit", read_failure<SyncRouteInfoRequest>(R"([1, 2, false, null, null, "ConnBitmap"])"),
       "invalid type: unit variant, expected newtype variant"},
      {"conn info field name", read_failure<SyncRouteInfoRequest>(R"([1, 2, false, null, null, {"conn_bitmap": {}}])"),
       "unknown variant `conn_bitmap`, expected `ConnBitmap` or `ConnPeerList`"},
      {"conn info number", read_failure<SyncRouteInfoRequest>("[1, 2, false, null, null, 7]"),
       "invalid type: integer `7`, expected string or map"},
      {"conn info null", read_failure<SyncRouteInfoRequest>(R"([1, 2, false, null, null, {"ConnBitmap": null}])"),
       "invalid type: null, expected struct RouteConnBitmap"},
      {"only peer id", read_failure<peer_rpc::RoutePeerInfo>(R"({"peer_id": 1})"), "missing field `cost`"},
      {"empty peer info", read_failure<peer_rpc::RoutePeerInfo>("{}"), "missing field `peer_id`"},
      {"camel keys", read_failure<peer_rpc::RoutePeerInfo>(R"({"peerId": 1, "instId": null})"), "missing field `peer_id`"},
      {"hostname number", read_failure<peer_rpc::RoutePeerInfo>("{" + twelve + R"(,"hostname":5})"),
       "invalid type: integer `5`, expected a string"},
      {"version null", read_failure<peer_rpc::RoutePeerInfo>(R"({"tarnwick_version": null})"),
       "invalid type: null, expected a string"},
      {"byte too large", read_failure<peer_rpc::RouteConnBitmap>(R"({"peer_ids": [], "bitmap": [256]})"),
       "invalid value: integer `256`, expected u8"},
      {"byte negative", read_failure<peer_rpc::RouteConnBitmap>(R"({"peer_ids": [], "bitmap": [-1]})"),
       "invalid value: integer `-1`, expected u8"},
      {"byte float", read_failure<peer_rpc::RouteConnBitmap>(R"({"peer_ids": [], "bitmap": [1.5]})"),
       "invalid type: floating point `1.5`, expected u8"},
      {"nat as name", read_failure<peer_rpc::RoutePeerInfo>(R"({"udp_nat_type": "Symmetric"})"),
       "invalid type: string \"Symmetric\", expected i32"},
      {"nat too large", read_failure<peer_rpc::RoutePeerInfo>(R"({"tcp_nat_type": 2147483648})"),
       "invalid value: integer `2147483648`, expected i32"},
      {"route id negative", read_failure<peer_rpc::RoutePeerInfo>(R"({"peer_route_id": -1})"),
       "invalid value: integer `-1`, expected u64"},
      {"expiry too large", read_failure<peer_rpc::TrustedCredentialPubkey>(R"({"expiry_unix": 9223372036854775808})"),
       "invalid value: integer `9223372036854775808`, expected i64"},
      {"quic port", read_failure<peer_rpc::RoutePeerInfo>(R"({"quic_port": 4294967296})"),
       "invalid value: integer `4294967296`, expected u32"},
      {"twenty elements", read_failure<peer_rpc::RoutePeerInfo>(
                              R"([1,null,0,null,[],null,0,null,0,"",null,0,0,null,null,[],0,[],[],null])"),
       "invalid length 20, expected struct RoutePeerInfo with 21 elements"},
      {"twenty-two elements", read_failure<peer_rpc::RoutePeerInfo>(
                                  R"([1,null,0,null,[],null,0,null,0,"",null,0,0,null,null,[],0,[],[],null,null,1])"),
       "invalid length 22, expected fewer elements in array"},
      {"missing connected ids", read_failure<peer_rpc::RouteConnPeerList::PeerConnInfo>(R"({"peer_id": null})"),
       "missing field `connected_peer_ids`"},
      {"null peer id version", read_failure<peer_rpc::RouteConnBitmap>(R"({"peer_ids": [null], "bitmap": []})"),
       "invalid type: null, expected struct PeerIdVersion"},
      {"items null", read_failure<peer_rpc::RoutePeerInfos>(R"({"items": null})"), "invalid type: null, expected a sequence"},
      {"bad time", read_failure<peer_rpc::RoutePeerInfo>(R"({"last_update": 0})"),
       "invalid type: integer `0`, expected Timestamp in RFC3339 format"},
  });
  // Two parts of the request may be missing: the message `peer_infos` and the oneof `conn_info`.
  // The three plain fields are required, as the row "missing session" shows.
  auto request = read_ok<SyncRouteInfoRequest>(R"({"my_peer_id": 1, "my_session_id": 2, "is_initiator": true})");
  EXPECT_FALSE(request.has_peer_infos());
  EXPECT_EQ(request.conn_info_case(), SyncRouteInfoRequest::CONN_INFO_NOT_SET);
  // In `[[]]` the outer array is the ConnPeerList with its one field and the inner one is that
  // field's empty list. The member therefore counts as set although it holds no peers, a
  // difference the wire form keeps too.
  auto list = read_ok<SyncRouteInfoRequest>(R"([1, 2, false, null, null, {"ConnPeerList": [[]]}])");
  ASSERT_TRUE(list.has_conn_peer_list());
  EXPECT_EQ(list.conn_peer_list().peer_conn_infos_size(), 0);
  // The element has no `peer_id`, which is allowed because it is a message; leaving out
  // `connected_peer_ids` would fail, as its row in the table shows.
  auto peers = read_ok<SyncRouteInfoRequest>(
      R"({"my_peer_id":1,"my_session_id":2,"is_initiator":true,)"
      R"("conn_info":{"ConnPeerList":{"peer_conn_infos":[{"connected_peer_ids":[3,4]}]}}})");
  EXPECT_FALSE(peers.conn_peer_list().peer_conn_infos(0).has_peer_id());
  EXPECT_EQ(peers.conn_peer_list().peer_conn_infos(0).connected_peer_ids_size(), 2);
  // Null and absence are checked together: `hostname` is given as null, `inst_id` is not given at
  // all, and both end up unset.
  auto info = read_ok<peer_rpc::RoutePeerInfo>("{" + twelve + R"(,"hostname":null,"last_update":"2024-01-01T00:00:00Z"})");
  EXPECT_FALSE(info.has_hostname());
  EXPECT_FALSE(info.has_inst_id());
  EXPECT_EQ(info.last_update().seconds(), 1704067200);
  // The expiry is signed, so -5 is accepted here, while the unsigned `peer_route_id` refuses -1 in
  // the table above.
  EXPECT_EQ(read_ok<peer_rpc::TrustedCredentialPubkey>(
                R"({"pubkey":[],"groups":[],"allow_relay":false,"expiry_unix":-5,"allowed_proxy_cidrs":[]})")
                .expiry_unix(),
            -5);
}

TEST(JsonRead, ManagementRequests) {
  // The management messages follow the strict rules, so a request lacking a required list such as
  // `connectors` fails and is not taken as "no change". The wording depends on the count: "1
  // element" for InstanceIdentifier, "2 elements" for RoutePatch.
  check({
      {"identifier empty array", read_failure<api::instance::InstanceIdentifier>("[]"),
       "invalid length 0, expected struct InstanceIdentifier with 1 element"},
      {"identifier two elements", read_failure<api::instance::InstanceIdentifier>("[null, null]"),
       "invalid length 2, expected fewer elements in array"},
      {"identifier number", read_failure<api::instance::InstanceIdentifier>("5"),
       "invalid type: integer `5`, expected struct InstanceIdentifier"},
      {"id with one part", read_failure<api::instance::InstanceIdentifier>(R"({"selector": {"Id": {"part1": 1}}})"),
       "missing field `part2`"},
      {"trusted keys missing", read_failure<api::instance::ListForeignNetworkRequest>("{}"),
       "missing field `include_trusted_keys`"},
      {"trusted keys short", read_failure<api::instance::ListForeignNetworkRequest>("[null]"),
       "invalid length 1, expected struct ListForeignNetworkRequest with 2 elements"},
      {"trusted keys long", read_failure<api::instance::ListForeignNetworkRequest>("[null, false, 1]"),
       "invalid length 3, expected fewer elements in array"},
      {"trusted keys number", read_failure<api::instance::ListForeignNetworkRequest>(R"({"include_trusted_keys": 1})"),
       "invalid type: integer `1`, expected a boolean"},
      {"patch without connectors",
       read_failure<api::config::InstanceConfigPatch>(
           R"({"port_forwards":[],"proxy_networks":[],"routes":[],"exit_nodes":[],"mapped_listeners":[]})"),
       "missing field `connectors`"},
      {"action as name", read_failure<api::config::RoutePatch>(R"({"action": "Clear"})"),
       "invalid type: string \"Clear\", expected i32"},
      {"route patch short", read_failure<api::config::RoutePatch>("[2]"),
       "invalid length 1, expected struct RoutePatch with 2 elements"},
      {"route patch long", read_failure<api::config::RoutePatch>("[2, null, 1]"),
       "invalid length 3, expected fewer elements in array"},
      {"string patch without value", read_failure<api::config::StringPatch>(R"({"action": 0})"), "missing field `value`"},
      {"patch request null", read_failure<api::config::GetConfigRequest>("null"),
       "invalid type: null, expected struct GetConfigRequest"},
      {"acquire without peer", read_failure<peer_rpc::AcquireIpv6PublicAddrLeaseRequest>(R"({"inst_id": null})"),
       "missing field `peer_id`"},
      {"acquire short", read_failure<peer_rpc::AcquireIpv6PublicAddrLeaseRequest>("[5]"),
       "invalid length 1, expected struct AcquireIpv6PublicAddrLeaseRequest with 2 elements"},
  });
  // The choice of member and its content are separate: `InstanceSelector` is selected even though
  // its only given field, `name`, is null and stays unset.
  auto selector = read_ok<api::instance::InstanceIdentifier>(R"({"selector": {"InstanceSelector": {"name": null}}})");
  ASSERT_TRUE(selector.has_instance_selector());
  EXPECT_FALSE(selector.instance_selector().has_name());
  // The array form works inside a oneof as well. A UUID needs its four parts, so the fourth
  // element lands in `part4`; a value with `part1` alone fails in the table.
  EXPECT_EQ(read_ok<api::instance::InstanceIdentifier>(R"({"selector": {"Id": [1, 2, 3, 4]}})").id().part4(), 4u);
  // The one element stands for the `selector` oneof, and null there selects nothing. An empty
  // array is an error instead, since the element itself is missing.
  EXPECT_FALSE(read_ok<api::instance::InstanceIdentifier>("[null]").has_id());
  // The six lists are present, five of them empty, because the reader requires them. Action 7 has
  // no name and is kept as a number, and the null `hostname` stays unset, so a caller can tell it
  // from an empty name.
  auto patch = read_ok<api::config::InstanceConfigPatch>(
      R"({"port_forwards":[],"proxy_networks":[],"routes":[{"action":7,"cidr":null}],"exit_nodes":[],)"
      R"("mapped_listeners":[],"connectors":[],"hostname":null})");
  EXPECT_EQ(patch.routes(0).action(), 7);
  EXPECT_FALSE(patch.has_hostname());
  // Position 0 is the action, and 2 is the number of `Clear`. The name itself is refused, as the
  // row "action as name" shows, so clients have to send the number.
  EXPECT_EQ(read_ok<api::config::RoutePatch>("[2, null]").action(), api::config::Clear);
}

}  // namespace
