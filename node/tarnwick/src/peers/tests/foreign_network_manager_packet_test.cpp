// Type-10 payload headers written here and read by Python's struct, the reader's refusals, and the relay whitelist
// against Python's fnmatch.fnmatchcase.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "tarnwick/peers/foreign_network_manager_packet.hpp"
#include "velmora/base/hex.hpp"
#include "velmora/testing/oracle.hpp"

namespace tarnwick::peers {
namespace {

// Returns the 16-byte peer-manager header followed by the body, without the head room that the
// packet kind keeps in front. The bytes are copied into a vector because the span points into p,
// which dies on return.
std::vector<std::uint8_t> inner_packet(std::uint32_t from, std::uint32_t to, std::string_view body) {
  auto p = tunnel::ZCPacket::from_payload(body);
  p.fill_peer_manager_header(from, to, tunnel::PacketType::Data);
  auto bytes = p.bytes().subspan(tunnel::head_room(p.kind()));
  return {bytes.begin(), bytes.end()};
}

TEST(ForeignNetworkPacket, WrapsAsPythonStructReadsIt) {
  // The empty name puts the inner packet right behind the ten fixed bytes, the third name is six
  // bytes but two characters, and 300 does not fit in one byte, so the high half of the length
  // field is used too.
  const std::vector<std::string> names = {"alpha", "", "\xe7\xbd\x91\xe7\xbb\x9c", std::string(300, 'n')};
  nlohmann::json request = nlohmann::json::array();
  for (std::size_t i = 0; i < names.size(); ++i) {
    auto inner = inner_packet(7, 8, "hello " + std::to_string(i));
    // The four bytes of the destination id differ, so a swapped byte order would show; adding i
    // changes only the lowest.
    auto wrapped = wrap_foreign_network_packet(inner, 11, 22, 0x01020304u + static_cast<std::uint32_t>(i), names[i]);
    auto header = wrapped.peer_manager_header().value();
    EXPECT_EQ(header.from_peer_id, 11u);
    EXPECT_EQ(header.to_peer_id, 22u);
    EXPECT_EQ(header.packet_type, 10);
    EXPECT_EQ(header.flags, 0);
    EXPECT_EQ(header.forward_counter, 1);
    EXPECT_EQ(header.len, wrapped.payload().size());
    EXPECT_EQ(wrapped.kind(), tunnel::ZCPacketType::NIC);
    // The 16 is the outer peer-manager header, the 10 the fixed payload header, and the 20 lies in
    // front of both. For "alpha" the inner packet is 16 + 7 = 23 bytes, so the total is 20 + 16 +
    // 10 + 5 + 23 = 74.
    EXPECT_EQ(wrapped.size(), 20 + 16 + 10 + names[i].size() + inner.size());
    auto read = decode_foreign_packet_payload(wrapped.payload()).value();
    EXPECT_EQ(read.network_name, names[i]);
    EXPECT_EQ(read.dst_peer_id, 0x01020304u + i);
    EXPECT_TRUE(std::equal(read.inner.begin(), read.inner.end(), inner.begin(), inner.end()));
    auto payload = wrapped.payload();
    // Sent as hex because a JSON string cannot carry arbitrary binary bytes.
    request.push_back(velmora::to_hex(std::string_view(reinterpret_cast<const char*>(payload.data()), payload.size())));
  }
  // The '<' prefix means little-endian without padding, so HIHH takes 2 + 4 + 2 + 2 = 10 bytes.
  // Both offsets count from the start of the payload.
  auto py = velmora::testing::run_python(
      "import json, struct, sys\n"
      "out = []\n"
      "for h in json.load(sys.stdin):\n"
      "    b = bytes.fromhex(h)\n"
      "    inner_off, dst, name_off, name_len = struct.unpack_from('<HIHH', b, 0)\n"
      "    name = b[name_off:name_off + name_len].decode('utf-8')\n"
      "    inner = b[inner_off:]\n"
      "    frm, to, ptype, flags, fwd, res, ln = struct.unpack_from('<IIBBBBI', inner, 0)\n"
      "    out.append([inner_off, dst, name_off, name_len, name, frm, to, ptype, ln, len(inner) - 16])\n"
      "print(json.dumps(out))\n",
      {}, request.dump());
  ASSERT_EQ(py.exit_code, 0) << py.err;
  auto rows = nlohmann::json::parse(py.out);
  for (std::size_t i = 0; i < names.size(); ++i) {
    const auto& r = rows[i];
    // The inner packet starts directly after the name: offset 15 for "alpha", 310 for the 300-byte
    // name.
    EXPECT_EQ(r[0], 10 + names[i].size());
    EXPECT_EQ(r[1], 0x01020304u + i);
    EXPECT_EQ(r[2], 10);
    EXPECT_EQ(r[3], names[i].size());
    EXPECT_EQ(r[4].get<std::string>(), names[i]);
    EXPECT_EQ(r[5], 7);
    EXPECT_EQ(r[6], 8);
    EXPECT_EQ(r[7], 1);
    // The inner header's own length field must equal the body behind it, 7 for "hello 0"; wrapping
    // leaves that header as it was.
    EXPECT_EQ(r[8], r[9]);
  }
}

TEST(ForeignNetworkPacket, RefusesMalformedPayloadHeaders) {
  // With the name "net" the inner packet starts at 10 + 3 = 13 and holds 16 + 1 bytes, so the
  // payload is 30 bytes long. The offsets in the cases below rely on this.
  auto good = wrap_foreign_network_packet(inner_packet(1, 2, "x"), 3, 4, 5, "net");
  const auto payload = std::vector<std::uint8_t>(good.payload().begin(), good.payload().end());
  // Overwrites bytes in a copy and never grows it, so at plus the number of new bytes must stay
  // within the payload.
  auto with = [&](std::size_t at, std::vector<std::uint8_t> bytes) {
    auto p = payload;
    std::copy(bytes.begin(), bytes.end(), p.begin() + static_cast<std::ptrdiff_t>(at));
    return p;
  };
  struct Case {
    const char* what;
    std::vector<std::uint8_t> bytes;
    ForeignPacketFault fault;
  };
  // Field positions: inner offset at 0, name offset at 6, name length at 8, name at 10. A length
  // of 0x00ff asks for bytes up to 10 + 255 = 265 of 30. In the UTF-8 case 0xc3 needs a
  // continuation byte and 0x28 is not one. The last case leaves 15 of the 16 inner header bytes.
  const std::vector<Case> cases = {
      {"empty", {}, ForeignPacketFault::HeaderTooShort},
      {"nine bytes", std::vector<std::uint8_t>(payload.begin(), payload.begin() + 9), ForeignPacketFault::HeaderTooShort},
      {"name length past the end", with(8, {0xff, 0x00}), ForeignPacketFault::NameOutOfRange},
      {"name offset past the end", with(6, {0xff, 0xff}), ForeignPacketFault::NameOutOfRange},
      {"name not UTF-8", with(10, {0xc3, 0x28}), ForeignPacketFault::NameNotUtf8},
      {"inner offset past the end", with(0, {0xff, 0xff}), ForeignPacketFault::InnerTooShort},
      {"inner shorter than a header", std::vector<std::uint8_t>(payload.begin(), payload.begin() + 13 + 15),
       ForeignPacketFault::InnerTooShort},
  };
  for (const auto& c : cases) {
    auto r = decode_foreign_packet_payload(c.bytes);
    ASSERT_FALSE(r) << c.what;
    EXPECT_EQ(r.error(), c.fault) << c.what;
  }
  // The boundary from the other side: a whole inner header with its one body byte cut off is
  // accepted, so the reader does not compare the inner length field with what follows.
  EXPECT_TRUE(decode_foreign_packet_payload(std::span(payload.data(), 13 + 16)));
}

TEST(RelayWhitelist, AgreesWithPythonFnmatchcase) {
  // Doubled, lone or absent text between spaces gives empty patterns, which match only the empty
  // name.
  const std::vector<std::string> whitelists = {
      "*", "", "alpha", "alpha beta", "al*", "*ha", "a*a", "a?pha", "??", "?", "a**a", "*a*b*", "a  b", " ",
      "Alpha", "net-* *-prod", "\xe7\xbd\x91?", "*?*", "a*b*c*d", "?*?",
  };
  const std::vector<std::string> names = {
      "alpha", "beta", "", "a", "ab", "aa", "aXa", "Alpha", "net-1", "x-prod", "alphabeta", "\xe7\xbd\x91\xe7\xbb\x9c",
      "a b", "abcd", "aXbXcXd", "a*a", "a?pha",
  };
  nlohmann::json request;
  request["whitelists"] = whitelists;
  request["names"] = names;
  auto py = velmora::testing::run_python(
      "import fnmatch, json, sys\n"
      "r = json.load(sys.stdin)\n"
      "print(json.dumps([[any(fnmatch.fnmatchcase(n, p) for p in w.split(' ')) for n in r['names']]"
      " for w in r['whitelists']]))\n",
      {}, request.dump());
  ASSERT_EQ(py.exit_code, 0) << py.err;
  auto expected = nlohmann::json::parse(py.out);
  for (std::size_t w = 0; w < whitelists.size(); ++w) {
    for (std::size_t n = 0; n < names.size(); ++n) {
      EXPECT_EQ(is_network_in_relay_whitelist(whitelists[w], names[n]), expected[w][n].get<bool>())
          << "whitelist '" << whitelists[w] << "' name '" << names[n] << "'";
    }
  }
}

}  // namespace
}  // namespace tarnwick::peers
