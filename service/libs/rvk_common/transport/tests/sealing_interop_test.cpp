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
