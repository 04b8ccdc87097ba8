// Traffic keys against `openssl kdf HKDF`, and secure datagrams against python3-cryptography's HKDF and AESGCM:
// packets it seals open in the node's session, packets the node seals open there, tampering is refused by both.

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "tarnwick/peers/hkdf.hpp"
#include "tarnwick/peers/secure_datagram.hpp"
#include "velmora/async/clock.hpp"
#include "velmora/base/hex.hpp"
#include "velmora/testing/oracle.hpp"
#include "velmora/testing/process.hpp"

namespace {

using namespace tarnwick::peers;
using tarnwick::tunnel::ZCPacket;
using Bytes = std::vector<std::uint8_t>;
using nlohmann::json;

// These tests check the key derivation and the datagram session against outside implementations,
// with both sides starting from one fixed root key. Inputs cross the process boundary as hex
// inside one JSON request, and the helper returns the parsed reply. Answers carry no identifier
// that the tests check, so they are matched to items purely by position, and the order in which
// items are pushed must match the order in which answers are read.
RootKey root_key() {
  RootKey k;
  for (std::size_t i = 0; i < k.size(); ++i) k[i] = static_cast<std::uint8_t>(0xc0 ^ (i * 7));
  return k;
}

json run_oracle(const json& items) {
  json request = {{"root_key", velmora::to_hex(root_key())}, {"label", std::string(kTrafficKeyLabel)},
                  {"items", items}};
  auto r = velmora::testing::run_oracle("datagram_oracle.py", {}, request.dump());
  // A fatal ASSERT needs a function returning void, so a failed run is only recorded here and
  // parsing still goes ahead, throwing if the output is not JSON.
  EXPECT_EQ(r.exit_code, 0) << r.err;
  return json::parse(r.out);
}

TEST(SecureDatagramInterop, HkdfMatchesOpensslKdf) {
  struct Case {
    std::string ikm, salt, info;
    std::size_t len;
  };
  // The lengths matter: SHA-256 yields 32 bytes per block, so 42 needs a second expand block and
  // 16 cuts the first one short.
  const Case cases[] = {
      {velmora::to_hex(root_key()), "", "74772d74726166666963000000050001", 32},
      {"0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b", "000102030405060708090a0b0c", "f0f1f2f3f4f5f6f7f8f9", 42},
      {"00", "", "", 16},
  };
  for (const Case& c : cases) {
    std::vector<std::string> argv = {"openssl", "kdf", "-keylen", std::to_string(c.len), "-kdfopt", "digest:SHA256",
                                     "-kdfopt", "hexkey:" + c.ikm};
    if (!c.salt.empty()) argv.insert(argv.end(), {"-kdfopt", "hexsalt:" + c.salt});
    if (!c.info.empty()) argv.insert(argv.end(), {"-kdfopt", "hexinfo:" + c.info});
    argv.push_back("HKDF");
    auto r = velmora::testing::run_process(argv);
    ASSERT_EQ(r.exit_code, 0) << r.err;
    std::string expected;
    for (char ch : r.out) {
      // Keeps only the hex digits, in lower case, so separators and line ends in the tool's output
      // cannot upset the comparison. The cast is needed because isxdigit is undefined for negative
      // char values.
      if (std::isxdigit(static_cast<unsigned char>(ch))) expected += static_cast<char>(std::tolower(ch));
    }
    Bytes out(c.len);
    ASSERT_TRUE(hkdf_sha256(velmora::from_hex(c.ikm).value(), velmora::from_hex(c.salt).value(),
                            velmora::from_hex(c.info).value(), out));
    EXPECT_EQ(velmora::to_hex(out), expected) << c.ikm;
  }
}

TEST(SecureDatagramInterop, TrafficKeysMatchPython) {
  json items = json::array();
  for (std::uint32_t epoch : {0u, 1u, 77u, 0xffffffffu}) {
    for (int dir : {0, 1}) items.push_back({{"op", "key"}, {"epoch", epoch}, {"dir", dir}});
  }
  json answers = run_oracle(items);
  std::size_t i = 0;
  // Must nest exactly as the loops above do, since i walks the eight answers in order.
  for (std::uint32_t epoch : {0u, 1u, 77u, 0xffffffffu}) {
    for (std::uint8_t dir : {0, 1}) {
      std::uint8_t info[15];
      std::memcpy(info, kTrafficKeyLabel.data(), 10);
      // The epoch goes in big-endian between the ten label bytes and the direction: 77 becomes 00
      // 00 00 4d, and the total is 15 bytes.
      info[10] = epoch >> 24, info[11] = epoch >> 16, info[12] = epoch >> 8, info[13] = epoch, info[14] = dir;
      std::array<std::uint8_t, 32> key;
      ASSERT_TRUE(hkdf_sha256(root_key(), {}, info, key));
      EXPECT_EQ(velmora::to_hex(key), answers.at(i++).at("key").get<std::string>());
    }
  }
}

TEST(SecureDatagramInterop, PythonSealedDatagramsOpenHereAndOursOpenThere) {
  velmora::async::ManualClock clock;
  SecureDatagramSession session(root_key(), 1, 40, "aes-gcm", "aes-gcm", clock);
  const std::string payload = "a datagram payload of some length, 1234567890";
  // Python seals three packets of epoch 40 (sequences 0, 1, 300) and one of a forged tag.
  ZCPacket shape = ZCPacket::from_payload(payload);
  // Sender 9 is not below receiver 4, so this is direction 1; our own packet goes from 4 to 9 and
  // uses direction 0.
  shape.fill_peer_manager_header(9, 4, tarnwick::tunnel::PacketType::Data);
  const std::size_t head_len = tarnwick::tunnel::head_room(shape.kind());
  // Everything before the payload: the head room plus the 16-byte header.
  const std::string head = velmora::to_hex(shape.bytes().first(head_len + 16));
  json items = json::array();
  for (std::uint64_t seq : {0u, 1u, 300u}) {
    items.push_back({{"op", "seal"}, {"epoch", 40}, {"seq", seq}, {"dir", 1}, {"head", head},
                     {"payload", velmora::to_hex(payload)}});
  }
  // Ours, for Python to open: one good packet, one with a flipped ciphertext byte.
  ZCPacket ours = ZCPacket::from_payload(payload);
  ours.fill_peer_manager_header(4, 9, tarnwick::tunnel::PacketType::Data);
  ASSERT_TRUE(session.encrypt(0, ours));
  std::string ours_hex = velmora::to_hex(ours.bytes());
  Bytes bad(ours.bytes().begin(), ours.bytes().end());
  // The first byte after the header, so the GCM tag no longer matches.
  bad[head_len + 16] ^= 0x20;
  items.push_back({{"op", "open"}, {"dir", 0}, {"head_len", head_len}, {"packet", ours_hex}});
  items.push_back({{"op", "open"}, {"dir", 0}, {"head_len", head_len}, {"packet", velmora::to_hex(bad)}});
  json answers = run_oracle(items);

  for (int i = 0; i < 3; ++i) {
    Bytes sealed = velmora::from_hex(answers.at(i).at("packet").get<std::string>()).value();
    ZCPacket p(tarnwick::tunnel::ByteBuf::copy_from(sealed), shape.kind());
    auto r = session.decrypt(1, p);
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(std::string(p.payload().begin(), p.payload().end()), payload);
  }
  // The replay of Python's first packet is refused.
  ZCPacket replay(
      tarnwick::tunnel::ByteBuf::copy_from(velmora::from_hex(answers.at(0).at("packet").get<std::string>()).value()),
      shape.kind());
  // Sequence 300 is now the highest seen, so sequence 0 lies outside the 256-wide window as well
  // as having been used.
  EXPECT_EQ(session.decrypt(1, replay).error().reason, DatagramDrop::Replay);
  // Items 3 and 4 are the two open requests, after the three seals.
  EXPECT_EQ(velmora::from_hex(answers.at(3).at("payload").get<std::string>()).value(),
            Bytes(payload.begin(), payload.end()));
  EXPECT_TRUE(answers.at(4).contains("error"));
}

}  // namespace
