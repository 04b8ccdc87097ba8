// Checks against code no one here wrote: protoc (--encode, --decode) and Debian's python3-protobuf, both reading
// the same .proto files as our codecs, and Python's json for every JSON text we write.
#include <gtest/gtest.h>

#include <algorithm>
#include <set>
#include <sstream>

#include <google/protobuf/descriptor.h>
#include <google/protobuf/dynamic_message.h>
#include <google/protobuf/text_format.h>
#include <google/protobuf/util/message_differencer.h>

#include "tarnwick/proto/descriptor_pool.hpp"
#include "tarnwick/proto/json.hpp"
#include "tarnwick/proto/messages.hpp"
#include "tarnwick/proto/schema_names.hpp"
#include "tarnwick/proto/wire.hpp"
#include "test_util.hpp"
#include "velmora/testing/oracle.hpp"
#include "velmora/testing/process.hpp"

namespace {

using namespace tarnwick::proto;
using google::protobuf::Message;
using google::protobuf::util::MessageDifferencer;
using test::hex;
using test::unhex;

// The set goes to the Python oracle and the directory is protoc's import path. Both come from the
// environment, so these tests need a runner that sets the two variables.
std::string schema_set() { return test::env_or_throw("TARNWICK_SCHEMA_SET"); }
std::string schema_dir() { return test::env_or_throw("TARNWICK_SCHEMA_DIR"); }

// The result is a fresh, empty record owned by the caller. The factory keeps the prototype, so the
// record must come from `New()` and the prototype itself must stay untouched.
std::unique_ptr<Message> new_message(const std::string& full_name) {
  static const auto files = schema_files();  // links every generated file into this test
  const auto* d = google::protobuf::DescriptorPool::generated_pool()->FindMessageTypeByName(full_name);
  if (d == nullptr) throw std::runtime_error("no generated message " + full_name);
  return std::unique_ptr<Message>(google::protobuf::MessageFactory::generated_factory()->GetPrototype(d)->New());
}

// `encode` reads text form on stdin and writes wire bytes, `decode` does the reverse. The
// generated descriptor serves to find the .proto file that protoc has to load for the type, so the
// type must be one of the generated messages. A non-zero exit throws with protoc's own error text.
std::string protoc(const std::string& mode, const std::string& type, const std::string& input) {
  const auto* d = google::protobuf::DescriptorPool::generated_pool()->FindMessageTypeByName(type);
  velmora::testing::ProcessOptions options;
  options.stdin_text = input;
  auto result = velmora::testing::run_process(
      {"protoc", "-I", schema_dir(), "--" + mode + "=" + type, schema_dir() + "/" + d->file()->name()}, options);
  if (result.exit_code != 0) throw std::runtime_error("protoc --" + mode + " failed: " + result.err);
  return result.out;
}

// Text form -> record, through libprotobuf's text parser.
std::unique_ptr<Message> from_text(const std::string& type, const std::string& text) {
  auto m = new_message(type);
  if (!google::protobuf::TextFormat::ParseFromString(text, m.get())) throw std::runtime_error("bad text: " + text);
  return m;
}

// Both encoders are compared with a literal, not merely with each other, so a mistake they share
// would still show. The rows cover presence (`port: 0` writes nothing, `quic_port: 0` writes `70
// 00`), packed numbers, and int32 -1, which is sign-extended to 64 bits and takes ten bytes.
TEST(Protoc, EncodesTheByteExamplesAsWeDo) {
  struct Case {
    std::string type;
    std::string text;
    std::string expected;
  };
  for (const Case& c : std::vector<Case>{
           {"common.UUID", "part1: 1 part4: 2", "08 01 20 02"},
           {"common.Ipv6Inet", "address {} network_length: 64", "0a 00 10 40"},
           {"common.SocketAddr", "ipv4 {}", "0a 00"},
           {"common.SocketAddr", "port: 0", ""},
           {"peer_rpc.SyncRouteInfoResponse", "is_initiator: true session_id: 5", "08 01 10 05"},
           {"peer_rpc.SyncRouteInfoResponse", "error: DuplicatePeerId", "18 00"},
           {"peer_rpc.SyncRouteInfoRequest", "peer_infos {}", "22 00"},
           {"peer_rpc.SyncRouteInfoRequest", "conn_peer_list {}", "3a 00"},
           {"peer_rpc.Ipv6PublicAddrLeaseReply", "error_msg: \"\"", "3a 00"},
           {"peer_rpc.GetIpListResponse", "public_ipv4 {} listeners { url: \"tcp://a\" }",
            "0a 00 2a 09 0a 07 74 63 70 3a 2f 2f 61"},
           {"peer_rpc.RoutePeerInfo", "quic_port: 0 noise_static_pubkey: \"k\"", "70 00 92 01 01 6b"},
           {"api.instance.Route", "cost: -1 cost_latency_first: 0", "20 ff ff ff ff ff ff ff ff ff 01 68 00"},
           {"acl.TimeWindow", "days_of_week: [1, 2, 3]", "0a 03 01 02 03"},
           {"api.manage.NetworkConfig", "network_length: -1 disable_ipv6: true disable_quic_input: false",
            "20 ff ff ff ff ff ff ff ff ff 01 f0 02 00 f8 02 01"},
           {"api.config.ExitNodePatch", "action: Add node { ipv4 { addr: 1 } }", "12 04 0a 02 08 01"},
           {"web.HeartbeatRequest", "hostname: \"h\" support_config_source: true", "32 01 68 48 01"},
       }) {
    std::string theirs = protoc("encode", c.type, c.text);
    EXPECT_EQ(hex(theirs), c.expected) << c.type << " " << c.text;
    // The text is parsed by libprotobuf, so this line tests our encoder alone and not a text
    // reader of ours. In the NetworkConfig row the text names `disable_ipv6` first, yet field 46
    // (`f0 02`) must precede field 47 (`f8 02`).
    EXPECT_EQ(hex(encode(*from_text(c.type, c.text))), c.expected) << c.type << " " << c.text;
  }
  // Where the schema fixes an order protoc does not keep (a oneof at its lowest number, map entries sorted and
  // without default keys), both encodings still decode to the same record.
  for (const auto& [type, text] : std::vector<std::pair<std::string, std::string>>{
           {"peer_rpc.SyncRouteInfoRequest", "conn_peer_list {} foreign_network_infos {} my_peer_id: 3"},
           {"peer_rpc.PeerInfoForGlobalMap", "direct_peers { key: 0 value {} } direct_peers { key: 7 value {} }"},
           {"acl.AclStats", "global { key: \"b\" value: 2 } global { key: \"a\" value: 1 }"}}) {
    // Both byte strings go through our decoder before the comparison, because the bytes may
    // rightly differ. A map entry written without its key, for example, reads back as key 0.
    auto a = new_message(type);
    auto b = new_message(type);
    ASSERT_TRUE(merge_from_bytes(*a, protoc("encode", type, text)));
    ASSERT_TRUE(merge_from_bytes(*b, encode(*from_text(type, text))));
    EXPECT_TRUE(MessageDifferencer::Equals(*a, *b)) << type;
  }
}

struct RandomCase {
  std::string type;
  std::string original;  // python3-protobuf's encoding
};

// The oracle prints one line per message: type, tab, hex. `count` is per message type, and passing
// a fixed seed lets a failing case be produced again. Failure throws because gtest's ASSERT macros
// work only in functions that return void.
std::vector<RandomCase> python_random_messages(int count, int seed) {
  auto result = velmora::testing::run_oracle("pb_oracle.py",
                                             {"random", schema_set(), std::to_string(count), std::to_string(seed)});
  if (result.exit_code != 0) throw std::runtime_error("pb_oracle.py random failed: " + result.err);
  std::vector<RandomCase> cases;
  std::istringstream lines(result.out);
  std::string line;
  while (std::getline(lines, line)) {
    // The tab separates the two columns; neither a type name nor hex can contain one. A message
    // without any set field has nothing after it and gives empty bytes.
    auto tab = line.find('\t');
    cases.push_back({line.substr(0, tab), unhex(line.substr(tab + 1))});
  }
  return cases;
}

TEST(PythonProtobuf, RandomRoundTripOfEveryMessage) {
  std::vector<RandomCase> cases = python_random_messages(8, 20240101);
  // Eight messages for more than 150 types make over 1200 cases. Without this bound, an oracle
  // that printed little or nothing would let the loop pass without testing anything.
  ASSERT_GT(cases.size(), 8u * 150);
  std::string check_input;
  std::set<std::string> types;
  for (const RandomCase& c : cases) {
    types.insert(c.type);
    auto ours = new_message(c.type);
    auto decoded = merge_from_bytes(*ours, c.original);
    ASSERT_TRUE(decoded) << c.type << " " << hex(c.original) << ": " << decoded.error().message();
    // A second, independent decoder of the same bytes: libprotobuf's own.
    auto reference = new_message(c.type);
    ASSERT_TRUE(reference->ParseFromString(c.original));
    ASSERT_TRUE(MessageDifferencer::Equals(*ours, *reference)) << c.type << " " << hex(c.original);
    std::string encoded = encode(*ours);
    EXPECT_EQ(encoded.size(), encoded_len(*ours));
    // Two encoder paths must agree: the one `encode` takes and the purely reflective one. The
    // announced length is checked just before, since a caller may size a buffer by it.
    EXPECT_EQ(hex(encoded), hex(encode_reflective(*ours))) << c.type;
    auto json = to_json(*ours);
    ASSERT_TRUE(json) << c.type << ": " << json.error().message;
    // Reading the JSON we wrote gives the record back.
    auto again = new_message(c.type);
    auto read = read_json(*again, *json);
    ASSERT_TRUE(read) << c.type << " " << json->dump() << ": " << read.error().message;
    EXPECT_TRUE(MessageDifferencer::Equals(*ours, *again)) << c.type << " " << json->dump();
    // Cases are gathered into one input so that Python starts once and not once per message. Tabs
    // and line ends are unambiguous separators, because `dump()` without indentation stays on one
    // line and JSON strings escape control characters.
    check_input +=
        c.type + "\t" + velmora::to_hex(c.original) + "\t" + velmora::to_hex(encoded) + "\t" + json->dump() + "\n";
  }
  auto result = velmora::testing::run_oracle("pb_oracle.py", {"check", schema_set()}, check_input);
  EXPECT_EQ(result.exit_code, 0) << result.out.substr(0, 4000) << result.err;
  // `rfind` with position 0 is a prefix test. The exit code alone is not enough here, and the
  // output is cut at 4000 characters to keep a failure readable.
  EXPECT_EQ(result.out.rfind("ok ", 0), 0u) << result.out.substr(0, 4000);
  EXPECT_GT(types.size(), 150u);
}

TEST(Protoc, DecodesOurEncodingsLikeLibprotobufPrintsThem) {
  std::vector<RandomCase> cases = python_random_messages(1, 7);
  // One message of every fourth type keeps the number of protoc runs small.
  for (std::size_t i = 0; i < cases.size(); i += 4) {
    auto ours = new_message(cases[i].type);
    ASSERT_TRUE(merge_from_bytes(*ours, cases[i].original));
    std::string text;
    // The comparison is of exact text, so it relies on protoc and the linked libprotobuf printing
    // alike. A difference in field order or number format would fail here even when the records
    // are equal.
    google::protobuf::TextFormat::PrintToString(*ours, &text);
    EXPECT_EQ(protoc("decode", cases[i].type, encode(*ours)), text) << cases[i].type;
  }
}

// Field 30 lies beyond the fields set in the record, so a relay that keeps it in place must return
// the input byte for byte. Python then parses the relayed bytes as a decoder independent of ours.
TEST(PythonProtobuf, UnknownFieldSurvivesADynamicMerge) {
  peer_rpc::RoutePeerInfo info;
  info.set_peer_id(42);
  info.set_hostname("relay-me");
  info.mutable_last_update()->set_seconds(1);
  std::string bytes = encode(info) + unhex("f2 01 03 61 62 63");
  DynamicMessage dynamic(route_peer_info_descriptor());
  ASSERT_TRUE(dynamic_message_merge(dynamic, bytes));
  std::string relayed = dynamic.encode();
  EXPECT_EQ(relayed, bytes);
  // The record travels as hex because it is a command-line argument, which could not carry a zero
  // byte.
  auto result = velmora::testing::run_oracle("pb_oracle.py", {"unknown", schema_set(), velmora::to_hex(relayed)});
  EXPECT_EQ(result.exit_code, 0) << result.out << result.err;
  EXPECT_EQ(result.out, "ok 1 relay-me\n");
  // The static decoder drops the field.
  EXPECT_EQ(encode(*decode<peer_rpc::RoutePeerInfo>(bytes)), encode(info));
}

TEST(PythonJson, WrittenObjectsAreSortedUniqueAndExact) {
  // Values at the edges of the JSON form, checked by Python's json with an object_pairs_hook.
  api::instance::GetStatsResponse stats;
  auto* metric = stats.add_metrics();
  metric->set_name("bytes");
  // 2^53 + 1 = 9007199254740993 is the first positive integer a double cannot hold; a detour
  // through floating point would end in 992. Python reads JSON integers exactly and so would see
  // the difference.
  metric->set_value((std::uint64_t{1} << 53) + 1);
  (*metric->mutable_labels())["b"] = "2";
  (*metric->mutable_labels())["a"] = "1";
  (*metric->mutable_labels())["\xc3\xa9"] = "3";
  stats.add_metrics()->set_name("empty");
  std::string text = to_json(stats)->dump();
  const std::string code = R"(
import json, sys
def hook(pairs):
    keys = [k.encode() for k, _ in pairs]
    assert keys == sorted(set(keys)), keys
    return dict(pairs)
v = json.loads(sys.stdin.read(), object_pairs_hook=hook)
m = v["metrics"]
assert m[0]["value"] == 2**53 + 1, m[0]["value"]
assert list(m[0]["labels"]) == ["a", "b", "\u00e9"]
assert m[1]["labels"] == {}
print("ok")
)";
  auto result = velmora::testing::run_python(code, {}, text);
  EXPECT_EQ(result.exit_code, 0) << result.err;
  EXPECT_EQ(result.out, "ok\n");
}

}  // namespace
