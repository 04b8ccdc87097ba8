// Our codec against Debian's python3-aioice: aioice reads what we encode, and we read (and re-encode byte for
// byte) what aioice builds.

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <map>
#include <sstream>

#include "stun_hex.hpp"
#include "tarnwick/stun/stun_codec.hpp"
#include "tarnwick/stun/transaction_marker.hpp"
#include "velmora/base/hex.hpp"
#include "velmora/testing/oracle.hpp"

namespace tarnwick::stun {
namespace {

namespace ip = boost::asio::ip;
using nlohmann::json;

using test::from_hex;

// Runs the oracle once for the whole batch: the word "parse", then one hex argument per message.
// The script's output is read as one JSON value per line and kept in the order printed, so callers
// pair results with messages by position. A bad exit code only records a failure and the lines are
// still read, which is why a caller checks the size before it indexes.
std::vector<json> aioice_parse(const std::vector<std::vector<std::uint8_t>>& messages) {
  std::vector<std::string> args = {"parse"};
  for (const auto& m : messages) args.push_back(velmora::to_hex(m));
  auto r = velmora::testing::run_oracle("stun_oracle.py", args);
  EXPECT_EQ(r.exit_code, 0) << r.err;
  std::vector<json> out;
  std::istringstream lines(r.out);
  for (std::string line; std::getline(lines, line);) out.push_back(json::parse(line));
  return out;
}

// Searches the oracle's list of [name, value] pairs and returns the first value under that name; a
// second attribute of the same name would go unseen. A missing name gives JSON null, which equals
// none of the expected values, so the comparison fails with a readable message.
json attr(const json& parsed, const std::string& name) {
  for (const auto& a : parsed["attributes"]) {
    if (a[0] == name) return a[1];
  }
  return nullptr;
}

TEST(StunAioice, ReadsWhatWeEncode) {
  const TransactionId tid = make_marked_transaction_id(0xdeadbeef);
  StunMessage v4;
  v4.message_class = StunMessageClass::SuccessResponse;
  v4.transaction_id = tid;
  v4.add(XorMappedAddress{{ip::make_address("198.51.100.7"), 40000}});
  v4.add(MappedAddress{{ip::make_address("198.51.100.8"), 40001}});
  v4.add(OtherAddress{{ip::make_address("203.0.113.9"), 3479}});
  v4.add(ResponseOrigin{{ip::make_address("203.0.113.8"), 3478}});
  v4.add(Software{"tarnwick test"});

  StunMessage v6;
  v6.message_class = StunMessageClass::SuccessResponse;
  v6.transaction_id = tid;
  v6.add(XorMappedAddress{{ip::make_address("2001:db8::1:2"), 51000}});
  v6.add(ChangedAddress{{ip::make_address("2001:db8::3"), 3479}});
  v6.add(SourceAddress{{ip::make_address("2001:db8::4"), 3478}});

  // Class and method are left at their defaults, which the checks below expect to be a request
  // with method 1.
  StunMessage request;
  request.transaction_id = tid;
  request.add(ChangeRequest{true, true});
  // These two types go in as raw UnknownAttribute values, with no padding given. The 9 bytes of
  // "alice:bob" need 3 bytes of padding to reach a multiple of 4; if the encoder left them out,
  // aioice would not find the PRIORITY that follows.
  request.attributes.push_back({UnknownAttribute{0x0006, {'a', 'l', 'i', 'c', 'e', ':', 'b', 'o', 'b'}}, std::nullopt});
  request.attributes.push_back({UnknownAttribute{0x0024, {0x6e, 0x00, 0x01, 0xff}}, std::nullopt});

  StunMessage port_only;
  port_only.transaction_id = tid;
  port_only.add(ChangeRequest{false, true});

  std::vector<std::vector<std::uint8_t>> encoded;
  // The order of this list fixes what parsed[0] to parsed[3] mean in the checks below.
  for (const auto* m : {&v4, &v6, &request, &port_only}) {
    auto bytes = encode_stun_message(*m);
    ASSERT_TRUE(bytes);
    encoded.push_back(*bytes);
  }
  auto parsed = aioice_parse(encoded);
  ASSERT_EQ(parsed.size(), 4u);
  for (const auto& p : parsed) {
    EXPECT_EQ(p["method"], 1);
    // The last four bytes show the number 0xdeadbeef in big-endian order, after the four marker
    // bytes and four zero bytes.
    EXPECT_EQ(p["transaction_id"], "74776e6b00000000deadbeef");
  }
  EXPECT_EQ(parsed[0]["class"], "RESPONSE");
  EXPECT_EQ(attr(parsed[0], "XOR-MAPPED-ADDRESS"), json::array({"198.51.100.7", 40000}));
  EXPECT_EQ(attr(parsed[0], "MAPPED-ADDRESS"), json::array({"198.51.100.8", 40001}));
  EXPECT_EQ(attr(parsed[0], "OTHER-ADDRESS"), json::array({"203.0.113.9", 3479}));
  EXPECT_EQ(attr(parsed[0], "RESPONSE-ORIGIN"), json::array({"203.0.113.8", 3478}));
  EXPECT_EQ(attr(parsed[0], "SOFTWARE"), "tarnwick test");
  EXPECT_EQ(attr(parsed[1], "XOR-MAPPED-ADDRESS"), json::array({"2001:db8::1:2", 51000}));
  EXPECT_EQ(attr(parsed[1], "CHANGED-ADDRESS"), json::array({"2001:db8::3", 3479}));
  EXPECT_EQ(attr(parsed[1], "SOURCE-ADDRESS"), json::array({"2001:db8::4", 3478}));
  EXPECT_EQ(parsed[2]["class"], "REQUEST");
  // The flags share one 32-bit word: 4 asks for another address and 2 for another port, so both
  // give 6 and the port alone gives 2.
  EXPECT_EQ(attr(parsed[2], "CHANGE-REQUEST"), 6);
  EXPECT_EQ(attr(parsed[2], "USERNAME"), "alice:bob");
  // The four raw bytes 6e 00 01 ff, read as one big-endian number.
  EXPECT_EQ(attr(parsed[2], "PRIORITY"), 0x6e0001ff);
  EXPECT_EQ(attr(parsed[3], "CHANGE-REQUEST"), 2);
}

TEST(StunAioice, WeReadWhatAioiceBuilds) {
  auto r = velmora::testing::run_oracle("stun_oracle.py", {"build"});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  std::map<std::string, std::vector<std::uint8_t>> built;
  std::istringstream lines(r.out);
  // The output is pairs of a name and a hex string split by white space. A repeated name would
  // overwrite its earlier entry, so the size check below catches repeated names as well as missing
  // ones.
  for (std::string name, hex; lines >> name >> hex;) built[name] = from_hex(hex);
  ASSERT_EQ(built.size(), 4u);

  // Decodes, then encodes the result and compares it with the input, so an attribute or padding
  // byte lost on the way shows up even where the test never looks at it. A failed decode is
  // recorded and continues with an empty message.
  auto decode = [](const std::vector<std::uint8_t>& bytes) {
    auto m = decode_stun_message(bytes);
    EXPECT_TRUE(m) << (m ? "" : debug_string(m.error()));
    auto again = encode_stun_message(m ? m.value() : StunMessage{});
    EXPECT_TRUE(again && *again == bytes) << "re-encoding differs";
    return m ? m.value() : StunMessage{};
  };

  StunMessage both = decode(built["request_change_both"]);
  EXPECT_EQ(both.message_class, StunMessageClass::Request);
  EXPECT_TRUE(has_transaction_marker(both.transaction_id));
  ASSERT_NE(both.first<ChangeRequest>(), nullptr);
  EXPECT_EQ(*both.first<ChangeRequest>(), (ChangeRequest{true, true}));
  // The attributes are then read by position, so this count must hold first: CHANGE-REQUEST is
  // followed by the two types kept as raw bytes, in wire order.
  ASSERT_EQ(both.attributes.size(), 3u);
  EXPECT_EQ(std::get<UnknownAttribute>(both.attributes[1].value).type, 0x0006);  // USERNAME
  EXPECT_EQ(std::get<UnknownAttribute>(both.attributes[2].value).type, 0x0024);  // PRIORITY

  StunMessage port = decode(built["request_change_port"]);
  EXPECT_EQ(*port.first<ChangeRequest>(), (ChangeRequest{false, true}));

  StunMessage v4 = decode(built["response_v4"]);
  EXPECT_EQ(v4.message_class, StunMessageClass::SuccessResponse);
  // The XOR-coded and the plain attribute carry the same address, so coding both the same way
  // would make one of these two checks fail.
  EXPECT_EQ(v4.first<XorMappedAddress>()->address, (TransportAddress{ip::make_address("198.51.100.7"), 40000}));
  EXPECT_EQ(v4.first<MappedAddress>()->address, (TransportAddress{ip::make_address("198.51.100.7"), 40000}));
  EXPECT_EQ(v4.first<OtherAddress>()->address, (TransportAddress{ip::make_address("203.0.113.9"), 3479}));
  EXPECT_EQ(v4.first<ResponseOrigin>()->address, (TransportAddress{ip::make_address("203.0.113.8"), 3478}));
  EXPECT_EQ(v4.first<Software>()->description, "aioice oracle");

  StunMessage v6 = decode(built["response_v6"]);
  // For IPv6 the XOR mask covers the cookie and the transaction id, so this also checks that the
  // id's bytes enter the mask in the right order.
  EXPECT_EQ(v6.first<XorMappedAddress>()->address, (TransportAddress{ip::make_address("2001:db8::1:2"), 51000}));
  EXPECT_EQ(v6.first<ChangedAddress>()->address, (TransportAddress{ip::make_address("2001:db8::3"), 3479}));
  EXPECT_EQ(v6.first<SourceAddress>()->address, (TransportAddress{ip::make_address("2001:db8::4"), 3478}));
}

TEST(StunAioice, Rfc5769SamplesCheckedByAioiceIntegrity) {
  // The sample bytes the codec tests use are the RFC's own: aioice checks their MESSAGE-INTEGRITY (with the
  // samples' password) and FINGERPRINT.
  auto r = velmora::testing::run_python(R"(
import sys
from aioice import stun
for name in sys.argv[1:]:
    stun.parse_message(open(name, 'rb').read(), integrity_key=b"VOkJxbRl1RmTxUk/WvJxBt")
print("ok")
)", {(velmora::testing::component_dir() / "tests/fuzz/corpus/node_stun_codec/rfc5769_request").string(),
     (velmora::testing::component_dir() / "tests/fuzz/corpus/node_stun_codec/rfc5769_ipv4_response").string(),
     (velmora::testing::component_dir() / "tests/fuzz/corpus/node_stun_codec/rfc5769_ipv6_response").string()});
  // parse_message raises on a mismatch, which ends the script with a non-zero exit code; "ok" is
  // printed only after all three files have passed.
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.out, "ok\n");
}

}  // namespace
}  // namespace tarnwick::stun
