// Every known-answer vector of the two protocol names in another implementation's vector file: the handshake and
// transport messages byte for byte, in both roles. The file is read where Debian installs it; nothing of it is
// copied here.

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "tarnwick/noise/noise.hpp"
#include "velmora/base/hex.hpp"
#include "velmora/testing/setup_error.hpp"

namespace {

using namespace tarnwick::noise;
using Bytes = std::vector<std::uint8_t>;

// A key of the wrong length is a fault of the vector file, not of the engine, so it is thrown as a
// setup error.
Key key_of(const std::string& text) {
  Bytes bytes = velmora::from_hex(text).value();
  Key key{};
  if (bytes.size() != key.size()) throw velmora::testing::TestSetupError("vector key is not 32 bytes: " + text);
  std::copy(bytes.begin(), bytes.end(), key.begin());
  return key;
}

using Vector = std::map<std::string, std::string>;

// Reads blocks of name=value lines, where a blank line ends a vector. Lines without '=' are
// skipped, and a name repeated within a block keeps its last value. The split is at the first '=',
// so a value may contain others.
std::vector<Vector> read_vectors() {
  const char* path = std::getenv("TARNWICK_NOISE_VECTORS");
  if (path == nullptr) throw velmora::testing::TestSetupError("TARNWICK_NOISE_VECTORS is not set");
  std::ifstream in(path);
  if (!in) {
    throw velmora::testing::TestSetupError(std::string("cannot read ") + path +
                                           " (install golang-github-flynn-noise-dev)");
  }
  std::vector<Vector> vectors;
  Vector current;
  std::string line;
  // Does nothing for an empty block, so several blank lines in a row add no empty vectors. The
  // clear() is needed because a moved-from map is left in an unspecified state.
  auto flush = [&] {
    if (!current.empty()) vectors.push_back(std::move(current));
    current.clear();
  };
  while (std::getline(in, line)) {
    if (line.empty()) {
      flush();
      continue;
    }
    auto eq = line.find('=');
    if (eq == std::string::npos) continue;
    current[line.substr(0, eq)] = line.substr(eq + 1);
  }
  // The last vector may end at the end of the file with no blank line after it.
  flush();
  return vectors;
}

std::string hex(const Bytes& b) { return velmora::to_hex(b); }

TEST(NoiseVectors, EveryVectorOfTheThreeNamesMatchesByteForByte) {
  std::size_t checked = 0;
  for (const Vector& v : read_vectors()) {
    const std::string& name = v.at("handshake");
    if (name != "Noise_XX_25519_ChaChaPoly_SHA256" && name != "Noise_IK_25519_ChaChaPoly_SHA256" &&
        name != "Noise_NN_25519_ChaChaPoly_SHA256") {
      continue;
    }
    SCOPED_TRACE(name + " vector " + std::to_string(checked));
    auto params = parse_params(name);
    ASSERT_TRUE(params);
    const Bytes prologue = v.count("prologue") ? velmora::from_hex(v.at("prologue")).value() : Bytes{};
    // NN's vectors carry no static keys.
    const bool with_statics = params->pattern != Pattern::NN;
    // For NN these stay default-constructed and never reach the configs, which get nullopt
    // instead.
    const KeyPair init_static = with_statics ? KeyPair::from_private(key_of(v.at("init_static"))) : KeyPair();
    const KeyPair resp_static = with_statics ? KeyPair::from_private(key_of(v.at("resp_static"))) : KeyPair();

    // The ephemeral keys come from the vector too. With random ones every run would give other
    // ciphertexts, and nothing could be compared byte for byte.
    HandshakeConfig ic{*params, true, prologue, with_statics ? std::optional(init_static) : std::nullopt,
                       std::nullopt, KeyPair::from_private(key_of(v.at("gen_init_ephemeral")))};
    HandshakeConfig rc{*params, false, prologue, with_statics ? std::optional(resp_static) : std::nullopt,
                       std::nullopt, KeyPair::from_private(key_of(v.at("gen_resp_ephemeral")))};
    if (params->pattern == Pattern::IK) ic.remote_static = resp_static.public_key();
    auto initiator = HandshakeState::create(ic);
    auto responder = HandshakeState::create(rc);
    ASSERT_TRUE(initiator && responder);

    const int handshake_messages = params->pattern == Pattern::XX ? 3 : 2;
    // Empty until the handshake finishes, and declared outside the loop because the cipher states
    // must carry on from one transport message to the next.
    std::optional<std::pair<CipherState, CipherState>> init_ciphers, resp_ciphers;
    // The vector decides how many messages there are: the loop ends at the first index without a
    // payload entry. Handshake and transport messages share one numbering.
    for (int i = 0; v.count("msg_" + std::to_string(i) + "_payload"); ++i) {
      const Bytes payload = velmora::from_hex(v.at("msg_" + std::to_string(i) + "_payload")).value();
      const std::string expected = v.at("msg_" + std::to_string(i) + "_ciphertext");
      const bool from_initiator = i % 2 == 0;
      // Room for the largest overhead, 32 + 48 + 16 = 96 bytes for an ephemeral key, an encrypted
      // static key and a payload tag.
      std::vector<std::uint8_t> wire(payload.size() + 256), read(payload.size() + 256);
      std::size_t wire_len = 0, read_len = 0;
      if (!initiator->is_finished()) {
        HandshakeState& sender = from_initiator ? *initiator : *responder;
        HandshakeState& receiver = from_initiator ? *responder : *initiator;
        auto w = sender.write_message(payload, wire);
        ASSERT_TRUE(w) << w.error().text;
        wire_len = *w;
        auto r = receiver.read_message(std::span(wire).first(wire_len), read);
        ASSERT_TRUE(r) << r.error().text;
        read_len = *r;
        EXPECT_EQ(initiator->handshake_hash(), responder->handshake_hash());
        // Split in the same pass that completes the handshake, so the next message already finds
        // the ciphers in place.
        if (initiator->is_finished()) {
          ASSERT_TRUE(responder->is_finished());
          auto a = initiator->split();
          auto b = responder->split();
          ASSERT_TRUE(a && b);
          init_ciphers = std::move(*a);
          resp_ciphers = std::move(*b);
          if (with_statics) {
            EXPECT_EQ(initiator->remote_static(), resp_static.public_key());
            EXPECT_EQ(responder->remote_static(), init_static.public_key());
          } else {
            EXPECT_FALSE(initiator->remote_static());
            EXPECT_FALSE(responder->remote_static());
          }
        }
      } else {
        // Transport messages alternate again from the initiator, which sends with the first cipher; the responder
        // sends with the second.
        const bool initiator_sends = (i - handshake_messages) % 2 == 0;
        // Counting restarts after the handshake. XX takes three messages, so message 3 gives (3 -
        // 3) % 2 = 0 and the initiator sends it although its index is odd. Each direction pairs
        // the same half of both splits: first with first, second with second.
        CipherState& sender = initiator_sends ? init_ciphers->first : resp_ciphers->second;
        CipherState& receiver = initiator_sends ? resp_ciphers->first : init_ciphers->second;
        // Each cipher state counts its messages in the nonce, so sender and receiver must handle
        // every message once and in order to stay in step.
        auto w = sender.encrypt_with_ad({}, payload, wire);
        ASSERT_TRUE(w);
        wire_len = *w;
        auto r = receiver.decrypt_with_ad({}, std::span(wire).first(wire_len), read);
        ASSERT_TRUE(r);
        read_len = *r;
      }
      // Checks the sender's bytes against the vector, then the receiver's result against the
      // payload, so both directions of the engine are covered for each message.
      EXPECT_EQ(hex(Bytes(wire.begin(), wire.begin() + wire_len)), expected) << "message " << i;
      EXPECT_EQ(Bytes(read.begin(), read.begin() + read_len), payload) << "message " << i;
    }
    // Counted because other names are skipped silently: a file with no matching vector would
    // otherwise pass without testing anything.
    ++checked;
  }
  // The file carries four vectors of each name (with and without prologue and payloads); all of them must run.
  EXPECT_EQ(checked, 12u);
}

}  // namespace
