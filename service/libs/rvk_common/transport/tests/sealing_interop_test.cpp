// Our sealing, box and key derivation against PyNaCl and Python's hashlib.
#include <gtest/gtest.h>

#include <sodium.h>

#include "service/transport/key_exchange.hpp"
#include "service/transport/session_cipher.hpp"
#include "velmora/base/hex.hpp"
#include "velmora/testing/oracle.hpp"

namespace service::transport {
namespace {

std::string oracle(const std::vector<std::string>& args) {
  auto r = velmora::testing::run_oracle("nacl_oracle.py", args);
  EXPECT_EQ(r.exit_code, 0) << r.err;
  std::string out = r.out;
  while (!out.empty() && (out.back() == '\n' || out.back() == '\r')) out.pop_back();
  return out;
}

SecretKey random_key() {
  ensure_sodium();
  std::array<uint8_t, 32> bytes;
  randombytes_buf(bytes.data(), bytes.size());
  return SecretKey(std::span<const uint8_t, 32>(bytes));
}

TEST(SealingInterop, SealedFramesEqualPyNaClSecretBox) {
  SecretKey key = random_key();
  SessionCipher cipher(key);
  std::vector<velmora::Bytes> messages = {velmora::Bytes{}, velmora::Bytes{0x41}, velmora::Bytes(1000, 0x7e)};
  for (size_t i = 0; i < messages.size(); ++i) {
    velmora::Bytes sealed = cipher.seal(messages[i]);
    EXPECT_EQ(velmora::to_hex(sealed),
              oracle({"secretbox", velmora::to_hex(key.span()), std::to_string(i + 1), velmora::to_hex(messages[i])}))
        << i;
  }
}

TEST(SealingInterop, PyNaClBoxOpensOurSealedSessionKey) {
  ensure_sodium();
  PublicKey server_public;
  std::array<uint8_t, 32> server_secret;
  crypto_box_keypair(server_public.data(), server_secret.data());
  auto created = create_symmetric_key_message(server_public);
  ASSERT_TRUE(created);
  auto& message = *created;
  EXPECT_EQ(oracle({"box-open", velmora::to_hex(server_secret), velmora::to_hex(message.public_key),
                    velmora::to_hex(message.sealed_key)}),
            velmora::to_hex(message.session_key.span()));
}

// A server's ephemeral key of small order would make the box's shared secret all zeros, which anyone can compute:
// the reply refuses such a key with "invalid public key in key exchange", exactly where PyNaCl refuses to make a
// box to it. The keys: zero, one, the two points of order 8, p - 1, p and p + 1 (little-endian, as on the wire);
// their encodings with the unused top bit set; encodings above p of small-order points; and the base point.
TEST(SealingInterop, SmallOrderServerKeysAreRefusedWherePyNaClRefusesThem) {
  const char* keys[] = {
      "0000000000000000000000000000000000000000000000000000000000000000",
      "0100000000000000000000000000000000000000000000000000000000000000",
      "e0eb7a7c3b41b8ae1656e3faf19fc46ada098deb9c32b1fd866205165f49b800",
      "5f9c95bca3508c24b1d0b1559c83ef5b04445cc4581c8e86d8224eddd09f1157",
      "ecffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f",
      "edffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f",
      "eeffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f",
      "0000000000000000000000000000000000000000000000000000000000000080",
      "e0eb7a7c3b41b8ae1656e3faf19fc46ada098deb9c32b1fd866205165f49b880",
      "cdeb7a7c3b41b8ae1656e3faf19fc46ada098deb9c32b1fd866205165f49b880",
      "4c9c95bca3508c24b1d0b1559c83ef5b04445cc4581c8e86d8224eddd09f11d7",
      "daffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff",
      "0900000000000000000000000000000000000000000000000000000000000000",
  };
  for (const char* hex : keys) {
    SCOPED_TRACE(hex);
    PublicKey key;
    for (size_t i = 0; i < key.size(); ++i) {
      key[i] = static_cast<uint8_t>(std::stoi(std::string(hex + 2 * i, 2), nullptr, 16));
    }
    auto created = create_symmetric_key_message(key);
    const std::string pynacl = oracle({"box-refuses", hex});
    ASSERT_TRUE(pynacl == "refused" || pynacl == "accepted") << pynacl;
    if (pynacl == "refused") {
      ASSERT_FALSE(created);
      EXPECT_EQ(created.error().message, "invalid public key in key exchange");
      EXPECT_EQ(created.error().kind, IoErrorKind::InvalidData);
    } else {
      EXPECT_TRUE(created) << created.error().message;
    }
  }
}

TEST(SealingInterop, DirectionKeysEqualPythonBlake2b) {
  SecretKey session = random_key();
  KeyExchangeTranscript t{velmora::Bytes(32, 0x10), velmora::Bytes(32, 0x20), 3, 1};
  for (uint8_t i = 0; i < 32; ++i) t.initiator_public_key[i] = static_cast<uint8_t>(i * 7);
  const std::string label = velmora::to_hex(kDerivationLabel);
  for (uint8_t direction : {1, 2}) {
    auto key = derive_direction_key(session, direction, t);
    ASSERT_TRUE(key);
    EXPECT_EQ(velmora::to_hex(key->span()),
              oracle({"direction-key", velmora::to_hex(session.span()), std::to_string(direction), "3", "1",
                      velmora::to_hex(t.initiator_public_key), velmora::to_hex(t.responder_public_key), label}));
  }
}

// Both ends of a channel hash the label and their two keys smaller first, by unsigned byte order: the keys below
// differ first in a byte whose top bit is set on one side only, and at their very last byte.
TEST(SealingInterop, ChannelBindingDigestEqualsPythonBlake2b) {
  auto key_with = [](uint8_t fill, size_t at, uint8_t value) {
    std::array<uint8_t, 32> bytes;
    bytes.fill(fill);
    bytes[at] = value;
    return SecretKey(std::span<const uint8_t, 32>(bytes));
  };
  struct Case {
    const char* name;
    SecretKey send;
    std::optional<SecretKey> receive;
  };
  const Case cases[] = {
      {"send key above 0x7f, receive key below", key_with(0x80, 0, 0x80), key_with(0x7f, 0, 0x7f)},
      {"send key below, receive key above 0x7f", key_with(0x7f, 0, 0x7f), key_with(0x80, 0, 0x80)},
      {"keys apart only in their last byte", key_with(0x11, 31, 0xff), key_with(0x11, 31, 0x00)},
      {"equal keys", key_with(0x42, 0, 0x42), key_with(0x42, 0, 0x42)},
      {"send key alone", random_key(), std::nullopt},
  };
  const std::string label = velmora::to_hex(kChannelLabel);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> args = {"channel-binding", label, velmora::to_hex(c.send.span())};
    if (c.receive) args.push_back(velmora::to_hex(c.receive->span()));
    auto digest = channel_binding_digest(SessionCipher(c.send, c.receive));
    ASSERT_TRUE(digest);
    EXPECT_EQ(velmora::to_hex(*digest), oracle(args));
  }
}

}  // namespace
}  // namespace service::transport
