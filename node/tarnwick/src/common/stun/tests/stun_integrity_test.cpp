// Our codec against messages signed with Python's standard library (tests/oracles/stun_integrity.py): hmac for
// MESSAGE-INTEGRITY and MESSAGE-INTEGRITY-SHA256, zlib.crc32 for FINGERPRINT, its own XOR for XOR-MAPPED-ADDRESS.
// A message that passes through the codec keeps its signatures valid, and the XOR-coded addresses agree both ways.

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <map>
#include <sstream>

#include "stun_hex.hpp"
#include "tarnwick/stun/stun_codec.hpp"
#include "velmora/base/hex.hpp"
#include "velmora/testing/oracle.hpp"

namespace tarnwick::stun {
namespace {

namespace ip = boost::asio::ip;
using nlohmann::json;
using Bytes = std::vector<std::uint8_t>;
using test::from_hex;

std::vector<std::string> oracle_lines(const std::vector<std::string>& args) {
  auto r = velmora::testing::run_oracle("stun_integrity.py", args);
  EXPECT_EQ(r.exit_code, 0) << r.err;
  std::vector<std::string> out;
  std::istringstream lines(r.out);
  for (std::string line; std::getline(lines, line);) out.push_back(line);
  return out;
}

// Python's verdict on each message, in order.
std::vector<json> checked(const std::vector<Bytes>& messages) {
  std::vector<std::string> args = {"check"};
  for (const auto& m : messages) args.push_back(velmora::to_hex(m));
  std::vector<json> out;
  for (const auto& line : oracle_lines(args)) out.push_back(json::parse(line));
  EXPECT_EQ(out.size(), messages.size());
  return out;
}

std::vector<std::uint16_t> unknown_types(const StunMessage& m) {
  std::vector<std::uint16_t> out;
  for (const auto& e : m.attributes) {
    if (const auto* u = std::get_if<UnknownAttribute>(&e.value)) out.push_back(u->type);
  }
  return out;
}

TEST(StunIntegrity, SignedMessagesPassThroughTheCodecStillValid) {
  std::map<std::string, Bytes> built;
  for (const auto& line : oracle_lines({"build"})) {
    std::istringstream words(line);
    std::string name, hex;
    words >> name >> hex;
    built[name] = from_hex(hex);
  }
  ASSERT_EQ(built.size(), 3u);

  struct Case {
    const char* name;
    std::optional<TransportAddress> xor_mapped;  // under 0x0020 or 0x8020
    std::vector<std::uint16_t> unknown;          // in wire order
    json verdict;                                // Python's check of our re-encoding
  };
  const Case cases[] = {
      {"request_rfc8489", std::nullopt,
       {0x0006, 0x001E, 0x001D, 0x0008, 0x001C, 0x8028},  // USERNAME, USERHASH, PASSWORD-ALGORITHM, the signatures
       {{"integrity", true}, {"integrity_sha256", true}, {"fingerprint", true}, {"xor_mapped", json::array()}}},
      {"response_v6", TransportAddress{ip::make_address("2001:db8:1234:5678:11:2233:4455:6677"), 32853},
       {0x0008, 0x8028},
       {{"integrity", true},
        {"integrity_sha256", nullptr},
        {"fingerprint", true},
        {"xor_mapped", json::array({json::array({"2001:db8:1234:5678:11:2233:4455:6677", 32853})})}}},
      {"response_v4_8020", TransportAddress{ip::make_address("192.0.2.33"), 61000},
       {0x8028},
       {{"integrity", nullptr},
        {"integrity_sha256", nullptr},
        {"fingerprint", true},
        {"xor_mapped", json::array({json::array({"192.0.2.33", 61000})})}}},
  };
  std::vector<Bytes> reencoded;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Bytes& bytes = built.at(c.name);
    auto decoded = decode_stun_message(bytes);
    ASSERT_TRUE(decoded) << debug_string(decoded.error());
    const StunMessage& m = decoded.value();
    EXPECT_EQ(unknown_types(m), c.unknown);
    if (c.xor_mapped) {
      const auto* a = m.first<XorMappedAddress>();
      const auto* b = m.first<XorMappedAddress2>();
      ASSERT_TRUE(a || b);
      EXPECT_EQ(a ? a->address : b->address, *c.xor_mapped);
    }
    auto again = encode_stun_message(clone_stun_message(m));
    ASSERT_TRUE(again);
    EXPECT_EQ(*again, bytes);
    reencoded.push_back(*again);
  }
  // The request's own attributes: CHANGE-REQUEST with change IP, and SOFTWARE with the blanks it was padded with.
  const StunMessage request = decode_stun_message(built.at("request_rfc8489")).value();
  ASSERT_NE(request.first<ChangeRequest>(), nullptr);
  EXPECT_EQ(*request.first<ChangeRequest>(), (ChangeRequest{true, false}));
  ASSERT_NE(request.first<Software>(), nullptr);
  EXPECT_EQ(request.first<Software>()->description, "py stdlib");

  const auto verdicts = checked(reencoded);
  for (std::size_t i = 0; i < verdicts.size() && i < std::size(cases); ++i) {
    EXPECT_EQ(verdicts[i], cases[i].verdict) << cases[i].name;
  }
}

TEST(StunIntegrity, WhatWeEncodeIsSignedAndReadByPython) {
  // Our own response (XOR-coded addresses under both codes, a transaction id of no marker), signed by Python over
  // our header and attributes, then decoded and encoded again by us: Python finds both signatures valid and reads
  // the addresses we coded.
  StunMessage response;
  response.message_class = StunMessageClass::SuccessResponse;
  response.transaction_id = {0x9a, 0x01, 0x7f, 0x33, 0x00, 0xff, 0x10, 0x20, 0x30, 0x40, 0x50, 0x60};
  const TransportAddress v6{ip::make_address("2001:db8:ffff::9"), 1};
  const TransportAddress v4{ip::make_address("198.51.100.200"), 65535};
  response.add(XorMappedAddress{v6});
  response.add(XorMappedAddress2{v4});
  response.add(Software{"tarnwick"});
  auto encoded = encode_stun_message(response);
  ASSERT_TRUE(encoded);

  const auto signed_lines = oracle_lines({"sign", velmora::to_hex(*encoded)});
  ASSERT_EQ(signed_lines.size(), 1u);
  const Bytes signed_bytes = from_hex(signed_lines[0]);
  auto decoded = decode_stun_message(signed_bytes);
  ASSERT_TRUE(decoded) << debug_string(decoded.error());
  EXPECT_EQ(decoded.value().first<XorMappedAddress>()->address, v6);
  EXPECT_EQ(decoded.value().first<XorMappedAddress2>()->address, v4);
  EXPECT_EQ(unknown_types(decoded.value()), (std::vector<std::uint16_t>{0x001C, 0x8028}));
  auto again = encode_stun_message(decoded.value());
  ASSERT_TRUE(again);
  EXPECT_EQ(*again, signed_bytes);

  const auto verdicts = checked({*again});
  ASSERT_EQ(verdicts.size(), 1u);
  EXPECT_EQ(verdicts[0], (json{{"integrity", nullptr},
                               {"integrity_sha256", true},
                               {"fingerprint", true},
                               {"xor_mapped", json::array({json::array({"2001:db8:ffff::9", 1}),
                                                           json::array({"198.51.100.200", 65535})})}}));
}

}  // namespace
}  // namespace tarnwick::stun
