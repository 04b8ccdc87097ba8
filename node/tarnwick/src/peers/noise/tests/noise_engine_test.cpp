// The engine's own rules: what each pattern reveals, the failures a peer can provoke (bad tags, short messages,
// low-order keys), turn order, buffer limits and the end of a failed handshake.

#include <gtest/gtest.h>

#include <sodium.h>

#include <vector>

#include "tarnwick/noise/noise.hpp"
#include "tarnwick/noise/protocols.hpp"

namespace {

using namespace tarnwick::noise;
using Bytes = std::vector<std::uint8_t>;

struct Pair {
  HandshakeState initiator;
  HandshakeState responder;
};

// Both patterns get the same prologue here, IK included: the handshake only needs the two sides to
// agree on it. The ephemeral keys are left unset.
Pair make_pair(Pattern pattern, const KeyPair& i_static, const KeyPair& r_static) {
  auto params = parse_params(pattern == Pattern::XX ? kPeerConnProtocol : kRelayProtocol);
  HandshakeConfig ic{*params, true, bytes_of_label(kPeerConnPrologue), i_static, std::nullopt, std::nullopt};
  HandshakeConfig rc{*params, false, bytes_of_label(kPeerConnPrologue), r_static, std::nullopt, std::nullopt};
  // IK's first message is already encrypted to the responder's static key, so the initiator must
  // hold it. With XX both sides start without the other's key.
  if (pattern == Pattern::IK) ic.remote_static = r_static.public_key();
  return Pair{std::move(*HandshakeState::create(ic)), std::move(*HandshakeState::create(rc))};
}

// Moves one message from `from` to `to`; returns the received payload.
Bytes relay(HandshakeState& from, HandshakeState& to, const Bytes& payload) {
  Bytes wire(4096), out(4096);
  auto n = from.write_message(payload, wire);
  EXPECT_TRUE(n);
  auto m = to.read_message(std::span(wire).first(*n), out);
  EXPECT_TRUE(m) << m.error().text;
  // A failed read is reported by the check above and yields an empty payload, so the caller still
  // gets a value to compare.
  return Bytes(out.begin(), out.begin() + (m ? *m : 0));
}

TEST(NoiseEngine, ParsesOnlyTheThreeProtocolNames) {
  EXPECT_EQ(parse_params("Noise_XX_25519_ChaChaPoly_SHA256")->pattern, Pattern::XX);
  EXPECT_EQ(parse_params("Noise_IK_25519_ChaChaPoly_SHA256")->pattern, Pattern::IK);
  EXPECT_EQ(parse_params("Noise_NN_25519_ChaChaPoly_SHA256")->pattern, Pattern::NN);
  // In turn: another cipher, another pattern, an empty name and a known pattern in lower case.
  // Names must match exactly.
  for (const char* name : {"Noise_XX_25519_AESGCM_SHA256", "Noise_NK_25519_ChaChaPoly_SHA256", "", "noise_nn"}) {
    auto p = parse_params(name);
    ASSERT_FALSE(p) << name;
    EXPECT_EQ(p.error().code, NoiseErrc::UnsupportedProtocol);
  }
}

TEST(NoiseEngine, BothPatternsAgreeOnHashesKeysAndPayloads) {
  for (Pattern pattern : {Pattern::XX, Pattern::IK}) {
    const KeyPair a = KeyPair::generate(), b = KeyPair::generate();
    Pair p = make_pair(pattern, a, b);
    const int messages = pattern == Pattern::XX ? 3 : 2;
    for (int i = 0; i < messages; ++i) {
      // Length and fill both change with the index: 1 byte of 0, 8 bytes of 1, then 15 bytes of 2.
      // A payload delivered for the wrong message would not compare equal.
      Bytes payload(i * 7 + 1, static_cast<std::uint8_t>(i));
      Bytes got = i % 2 == 0 ? relay(p.initiator, p.responder, payload) : relay(p.responder, p.initiator, payload);
      EXPECT_EQ(got, payload);
      EXPECT_EQ(p.initiator.handshake_hash(), p.responder.handshake_hash());
    }
    EXPECT_TRUE(p.initiator.is_finished() && p.responder.is_finished());
    EXPECT_EQ(p.initiator.remote_static(), b.public_key());
    EXPECT_EQ(p.responder.remote_static(), a.public_key());
  }
}

// In XX the responder's static key travels in message 2 and the initiator's in message 3. After
// message 1 neither side knows the other, and after message 2 only the initiator does.
TEST(NoiseEngine, XXRevealsTheResponderKeyOnlyWithMessageTwo) {
  const KeyPair a = KeyPair::generate(), b = KeyPair::generate();
  Pair p = make_pair(Pattern::XX, a, b);
  relay(p.initiator, p.responder, {});
  EXPECT_FALSE(p.responder.remote_static());
  EXPECT_FALSE(p.initiator.remote_static());
  relay(p.responder, p.initiator, {});
  EXPECT_EQ(p.initiator.remote_static(), b.public_key());
  EXPECT_FALSE(p.responder.remote_static());
}

TEST(NoiseEngine, ATamperedMessageFailsAndEndsTheHandshake) {
  const KeyPair a = KeyPair::generate(), b = KeyPair::generate();
  // Flip one byte of message 2 at each region: ephemeral key, encrypted static key, encrypted payload.
  for (std::size_t at : {std::size_t{0}, std::size_t{40}, std::size_t{90}}) {
    Pair p = make_pair(Pattern::XX, a, b);
    relay(p.initiator, p.responder, {});
    Bytes wire(4096), out(4096);
    auto n = p.responder.write_message(Bytes(10, 1), wire);
    ASSERT_TRUE(n);
    // Message 2 is 32 + (32 + 16) + (10 + 16) = 106 bytes long. Offset 0 lies in the ephemeral
    // key, 40 in the encrypted static key (32 to 79) and 90 in the encrypted payload (80 to 105).
    ASSERT_LT(at, *n);
    // The ephemeral key has no tag of its own, but changing it alters both the handshake hash and
    // the DH result. The tag of the static key after it then fails, so all three offsets end in
    // DecryptFailed.
    wire[at] ^= 0x01;
    auto r = p.initiator.read_message(std::span(wire).first(*n), out);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().code, NoiseErrc::DecryptFailed);
    // After a good message 2 it would be the initiator's turn. A failed read takes the turn away
    // for good, so the write below is refused as WrongTurn.
    EXPECT_FALSE(p.initiator.is_my_turn());
    auto again = p.initiator.write_message({}, wire);
    ASSERT_FALSE(again);
    EXPECT_EQ(again.error().code, NoiseErrc::WrongTurn);
  }
}

TEST(NoiseEngine, ShortMessagesAndSmallBuffersFail) {
  const KeyPair a = KeyPair::generate(), b = KeyPair::generate();
  {
    Pair p = make_pair(Pattern::XX, a, b);
    Bytes out(4096);
    // One byte less than the 32-byte ephemeral key that opens message 1.
    auto r = p.responder.read_message(Bytes(31, 9), out);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().code, NoiseErrc::MessageTooShort);
  }
  {
    Pair p = make_pair(Pattern::XX, a, b);
    Bytes small(40);  // message 1 with a 16-byte payload needs 48
    auto w = p.initiator.write_message(Bytes(16, 0), small);
    ASSERT_FALSE(w);
    EXPECT_EQ(w.error().code, NoiseErrc::MessageTooLong);
  }
  {
    Pair p = make_pair(Pattern::XX, a, b);
    relay(p.initiator, p.responder, {});
    // The message itself is genuine, but its 64-byte payload does not fit into 8 bytes. A receive
    // buffer that is too small is reported with the same code as a send buffer that is too small.
    Bytes wire(4096), out(8);
    auto n = p.responder.write_message(Bytes(64, 5), wire);
    ASSERT_TRUE(n);
    auto r = p.initiator.read_message(std::span(wire).first(*n), out);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().code, NoiseErrc::MessageTooLong);
  }
}

TEST(NoiseEngine, AnAllZeroDhResultFails) {
  // Points of small order give an all-zero product whatever the scalar; the responder's "ee" meets one.
  const Key low_order_points[] = {Key{}, Key{1}};
  for (const Key& point : low_order_points) {
    // Such a result does not depend on the private key, so it would be no secret at all; dh()
    // reports it as an error.
    EXPECT_EQ(dh(KeyPair::generate().private_key(), point).error().code, NoiseErrc::DhFailed);
    const KeyPair a = KeyPair::generate(), b = KeyPair::generate();
    Pair p = make_pair(Pattern::XX, a, b);
    Bytes msg1(point.begin(), point.end()), out(64), wire(4096);
    // XX message 1 is just the ephemeral key and a clear payload, with no DH on reading, so the
    // bad point is accepted here. It is first used when the responder writes message 2.
    ASSERT_TRUE(p.responder.read_message(msg1, out));
    auto w = p.responder.write_message({}, wire);
    ASSERT_FALSE(w);
    EXPECT_EQ(w.error().code, NoiseErrc::DhFailed);
  }
}

TEST(NoiseEngine, TurnsAndMissingKeys) {
  const KeyPair a = KeyPair::generate(), b = KeyPair::generate();
  Pair p = make_pair(Pattern::XX, a, b);
  Bytes buf(4096);
  EXPECT_EQ(p.responder.write_message({}, buf).error().code, NoiseErrc::WrongTurn);
  // Transport ciphers exist only once the last handshake message is through.
  EXPECT_EQ(p.initiator.split().error().code, NoiseErrc::NotFinished);

  auto ik = parse_params(kRelayProtocol);
  // Keys the pattern cannot do without are checked in create(), before any message: here the
  // responder's key for an IK initiator, below the responder's own static key.
  auto no_remote = HandshakeState::create(HandshakeConfig{*ik, true, {}, a, std::nullopt, std::nullopt});
  ASSERT_FALSE(no_remote);
  EXPECT_EQ(no_remote.error().code, NoiseErrc::MissingKey);
  auto no_static = HandshakeState::create(HandshakeConfig{*ik, false, {}, std::nullopt, std::nullopt, std::nullopt});
  ASSERT_FALSE(no_static);
  EXPECT_EQ(no_static.error().code, NoiseErrc::MissingKey);
}

// The initiator encrypts to the key of c while the responder holds b. Its write succeeds, since it
// cannot notice the mix-up; the responder derives another secret, and the first tag it checks
// fails.
TEST(NoiseEngine, IKWithAWrongResponderKeyFailsAtTheResponder) {
  const KeyPair a = KeyPair::generate(), b = KeyPair::generate(), c = KeyPair::generate();
  auto params = parse_params(kRelayProtocol);
  auto initiator =
      HandshakeState::create(HandshakeConfig{*params, true, {}, a, c.public_key(), std::nullopt});
  auto responder = HandshakeState::create(HandshakeConfig{*params, false, {}, b, std::nullopt, std::nullopt});
  Bytes wire(4096), out(4096);
  auto n = initiator->write_message({}, wire);
  ASSERT_TRUE(n);
  auto r = responder->read_message(std::span(wire).first(*n), out);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().code, NoiseErrc::DecryptFailed);
}

// The prologue is never sent. It enters the handshake hash, which every encrypted field is
// authenticated against, so a difference surfaces at the first tag, in XX that of message 2.
TEST(NoiseEngine, ProloguesMustMatch) {
  const KeyPair a = KeyPair::generate(), b = KeyPair::generate();
  auto params = parse_params(kPeerConnProtocol);
  auto initiator = HandshakeState::create(
      HandshakeConfig{*params, true, bytes_of_label(kPeerConnPrologue), a, std::nullopt, std::nullopt});
  auto responder = HandshakeState::create(
      HandshakeConfig{*params, false, bytes_of_label(kRelayPrologue), b, std::nullopt, std::nullopt});
  Bytes wire(4096), out(4096);
  auto n = initiator->write_message({}, wire);
  ASSERT_TRUE(responder->read_message(std::span(wire).first(*n), out));  // message 1 has no tag yet
  n = responder->write_message({}, wire);
  auto r = initiator->read_message(std::span(wire).first(*n), out);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().code, NoiseErrc::DecryptFailed);
}

}  // namespace
