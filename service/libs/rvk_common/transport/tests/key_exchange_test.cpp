/*
 * Checks how two sides turn one shared secret and a transcript of the exchange into session
 * ciphers, and how such a cipher is installed on a stream. Derivation is tried from both ends, so
 * that what one side sends with is what the other receives with, and the channel digest agrees.
 * Other tests cover the server's labelled parameter text, the sealed session key opened with plain
 * libsodium calls, and key wiping on move. Failures are compared by their exact message text, so
 * rewording an error in the library breaks these tests.
 */
#include <gtest/gtest.h>

#include <sodium.h>

#include "service/transport/key_exchange.hpp"
#include "service/transport/stream.hpp"

#include "key_test_support.hpp"

namespace service::transport {
namespace {

using key_testing::key_of;

// Both public keys are fixed 32-byte fills, so two transcripts differ only in the offered and
// chosen versions, and any difference in derived keys comes from those, the secret or the side.
KeyExchangeTranscript transcript(uint32_t offered, uint32_t version) {
  return KeyExchangeTranscript{velmora::Bytes(32, 0xA1), velmora::Bytes(32, 0xB2), offered, version};
}

TEST(KeyExchange, VersionOneKeysMirrorBetweenTheTwoSides) {
  auto initiator = derive_session_cipher(key_of(7), true, transcript(1, 1));
  auto responder = derive_session_cipher(key_of(7), false, transcript(1, 1));
  ASSERT_TRUE(initiator && responder);
  EXPECT_EQ(initiator->send_key(), *responder->receive_key());
  EXPECT_EQ(*initiator->receive_key(), responder->send_key());
  EXPECT_NE(initiator->send_key(), *initiator->receive_key());

  // Same secret and same chosen version, but 2 offered instead of 1: both directions must change.
  // The offer is thus bound into the keys, and two sides that saw different offers do not end up
  // with matching ciphers.
  auto offered_two = derive_session_cipher(key_of(7), true, transcript(2, 1));
  ASSERT_TRUE(offered_two);
  EXPECT_NE(offered_two->send_key(), initiator->send_key());
  EXPECT_NE(*offered_two->receive_key(), *initiator->receive_key());

  // A message sealed by one side opens on the other.
  velmora::Bytes sealed = initiator->seal(velmora::Bytes{1, 2, 3});
  // Decryption works in place: after this call the sealed buffer itself holds the three plain
  // bytes.
  ASSERT_TRUE(decrypt_frame_with_counter(*responder, sealed));
  EXPECT_EQ(sealed, (velmora::Bytes{1, 2, 3}));
}

TEST(KeyExchange, TranscriptKeyOfWrongLengthFails) {
  auto t = transcript(1, 1);
  t.responder_public_key.resize(31);
  auto r = derive_direction_key(key_of(1), 1, t);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, "key exchange transcript has a public key of the wrong length");
}

TEST(KeyExchange, ChannelBindingDigestIsTheSameOnBothEnds) {
  auto a = derive_session_cipher(key_of(9), true, transcript(1, 1));
  auto b = derive_session_cipher(key_of(9), false, transcript(1, 1));
  ASSERT_TRUE(a && b);
  auto da = channel_binding_digest(*a);
  auto db = channel_binding_digest(*b);
  ASSERT_TRUE(da && db);
  EXPECT_EQ(*da, *db);
  // A cipher made from one key has no separate receive key, so that key stands in for both halves
  // of the digest; this is why the computation below feeds the same 32 bytes twice.
  auto single = channel_binding_digest(SessionCipher(key_of(9)));
  ASSERT_TRUE(single);
  EXPECT_NE(*single, *da);

  // Recomputed by hand: label, lo, hi.
  crypto_generichash_state state;
  std::array<uint8_t, 32> expected;
  // Unkeyed hash with 32 bytes of output; a different length here would change the digest itself,
  // not just cut it.
  crypto_generichash_init(&state, nullptr, 0, 32);
  crypto_generichash_update(&state, reinterpret_cast<const uint8_t*>(kChannelLabel.data()), kChannelLabel.size());
  SecretKey k = key_of(9);
  crypto_generichash_update(&state, k.data(), 32);
  crypto_generichash_update(&state, k.data(), 32);
  crypto_generichash_final(&state, expected.data(), 32);
  EXPECT_EQ(*single, expected);
}

TEST(KeyExchange, ParameterTextParsing) {
  velmora::Bytes label(kParameterLabel.begin(), kParameterLabel.end());
  // The label with nothing behind it is valid: an empty body decodes to a message whose fields
  // keep their defaults.
  auto alone = parse_key_exchange_params(std::span<const uint8_t>(label));
  ASSERT_TRUE(alone);
  EXPECT_TRUE(alone->public_key.empty());

  velmora::Bytes zero_field = label;
  // A tag byte of 0 means field number 0, which the protobuf encoding forbids, so the body is
  // refused although the label matches.
  zero_field.push_back(0x00);
  zero_field.push_back(0x00);
  EXPECT_FALSE(parse_key_exchange_params(std::span<const uint8_t>(zero_field)));

  velmora::Bytes full = label;
  // 0x0A is field 1 with a length, here 2 bytes, 01 02; 0x10 0x01 sets field 2 to 1; 0x20 0x09 is
  // field 4 with value 9, which must be skipped without failing the parse.
  for (uint8_t b : {0x0A, 0x02, 0x01, 0x02, 0x10, 0x01, 0x20, 0x09}) full.push_back(b);  // plus unknown field 4
  auto parsed = parse_key_exchange_params(std::span<const uint8_t>(full));
  ASSERT_TRUE(parsed);
  EXPECT_EQ(parsed->public_key, (protocol::SharedBytes{1, 2}));
  EXPECT_EQ(parsed->version, 1u);

  velmora::Bytes short_text(label.begin(), label.begin() + 10);
  EXPECT_FALSE(parse_key_exchange_params(std::span<const uint8_t>(short_text)));
  velmora::Bytes wrong = full;
  // One flipped bit in the label, with the body still well formed, so the refusal can only come
  // from the label comparison.
  wrong[0] ^= 0x20;
  EXPECT_FALSE(parse_key_exchange_params(std::span<const uint8_t>(wrong)));
  EXPECT_FALSE(parse_key_exchange_params(std::nullopt));
}

TEST(KeyExchange, SealedSessionKeyOpensWithTheServersSecret) {
  ensure_sodium();
  PublicKey server_public;
  std::array<uint8_t, 32> server_secret;
  crypto_box_keypair(server_public.data(), server_secret.data());
  auto created = create_symmetric_key_message(server_public);
  ASSERT_TRUE(created);
  auto& message = *created;
  // 32 bytes of session key plus the 16-byte authentication tag of crypto_box.
  EXPECT_EQ(message.sealed_key.size(), 48u);
  std::array<uint8_t, 32> opened;
  // The nonce is not carried in the message: both ends use 24 zero bytes, and opening with any
  // other value fails authentication.
  std::array<uint8_t, 24> nonce{};
  ASSERT_EQ(crypto_box_open_easy(opened.data(), message.sealed_key.data(), 48, nonce.data(),
                                 message.public_key.data(), server_secret.data()),
            0);
  EXPECT_EQ(SecretKey(std::span<const uint8_t, 32>(opened)), message.session_key);
}

TEST(KeyExchange, PublicLengthError) {
  auto missing = key_exchange_public_length_error(std::nullopt);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message, "Wrong their public length in key exchange");
  PublicKey k{};
  k[0] = 3;
  EXPECT_EQ(*key_exchange_public_length_error(k), k);
}

TEST(KeyExchange, SetSessionKeyByVersion) {
  // The socket is never connected and the context never run; installing a key does no network
  // work, so the stream only has to exist.
  asio::io_context io;
  asio::ip::tcp::socket unconnected(io);
  Stream stream(FramedStream(std::make_unique<TcpByteStream>(std::move(unconnected)), {}));

  auto bad_length = transcript(1, 1);
  bad_length.responder_public_key.resize(31);
  auto r1 = stream.set_session_key(key_of(1), true, bad_length);
  ASSERT_FALSE(r1);
  EXPECT_EQ(r1.error().message, "key exchange transcript has a public key of the wrong length");
  EXPECT_FALSE(stream.tcp()->cipher());

  auto r2 = stream.set_session_key(key_of(1), true, transcript(2, 2));
  ASSERT_FALSE(r2);
  EXPECT_EQ(r2.error().message, "unsupported key exchange version 2");
  EXPECT_FALSE(stream.tcp()->cipher());
  // The largest 32-bit version must be printed as unsigned, not as -1.
  auto r_max = stream.set_session_key(key_of(1), true, transcript(0, 4294967295u));
  ASSERT_FALSE(r_max);
  EXPECT_EQ(r_max.error().message, "unsupported key exchange version 4294967295");
  EXPECT_FALSE(stream.tcp()->cipher());

  // Version 0 uses the given key as it is, with no derivation and no separate receive key.
  ASSERT_TRUE(stream.set_session_key(key_of(1), true, transcript(0, 0)));
  EXPECT_EQ(stream.tcp()->cipher()->send_key(), key_of(1));
  EXPECT_FALSE(stream.tcp()->cipher()->receive_key());

  // Version 1 replaces the cipher installed just before with one derived from the transcript, the
  // same as a direct derivation gives.
  ASSERT_TRUE(stream.set_session_key(key_of(1), true, transcript(1, 1)));
  auto expected = derive_session_cipher(key_of(1), true, transcript(1, 1));
  EXPECT_EQ(stream.tcp()->cipher()->send_key(), expected->send_key());
  EXPECT_EQ(*stream.tcp()->cipher()->receive_key(), *expected->receive_key());

  // A failed installation keeps the cipher in place.
  EXPECT_FALSE(stream.set_session_key(key_of(2), true, transcript(3, 3)));
  EXPECT_EQ(stream.tcp()->cipher()->send_key(), expected->send_key());
}

TEST(KeyExchange, MovedKeysAreWiped) {
  SecretKey a = key_of(5);
  SecretKey b = std::move(a);
  // Moving must clear the source, leaving it equal to a default-made key, so no second copy of the
  // secret stays behind in memory.
  EXPECT_EQ(a, SecretKey());  // NOLINT: checking the moved-from state on purpose
  EXPECT_EQ(b, key_of(5));
}

}  // namespace
}  // namespace service::transport
