#include "service/transport/key_exchange.hpp"

#include <sodium.h>

#include <algorithm>
#include <cstring>

namespace service::transport {

velmora::Result<PublicKey, IoError> key_exchange_public_length_error(const std::optional<PublicKey>& key) {
  if (!key) return velmora::err(io_error(IoErrorKind::InvalidData, "Wrong their public length in key exchange"));
  return *key;
}

std::optional<protocol::KeyExchangeParams> parse_key_exchange_params(
    const std::optional<std::span<const uint8_t>>& verified_text) {
  if (!verified_text) return std::nullopt;
  auto text = *verified_text;
  if (text.size() < kParameterLabel.size() ||
      std::memcmp(text.data(), kParameterLabel.data(), kParameterLabel.size()) != 0) {
    return std::nullopt;
  }
  auto decoded = protocol::decode_message<protocol::KeyExchangeParams>(text.subspan(kParameterLabel.size()));
  if (!decoded) return std::nullopt;
  return std::move(*decoded);
}

velmora::Result<SymmetricKeyMessage, IoError> create_symmetric_key_message(const PublicKey& their_public) {
  ensure_sodium();
  SymmetricKeyMessage out{};
  std::array<uint8_t, crypto_box_SECRETKEYBYTES> secret{};
  crypto_box_keypair(out.public_key.data(), secret.data());
  randombytes_buf(out.session_key.data(), SecretKey::kSize);
  std::array<uint8_t, crypto_box_NONCEBYTES> nonce{};
  int sealed = crypto_box_easy(out.sealed_key.data(), out.session_key.data(), SecretKey::kSize, nonce.data(),
                               their_public.data(), secret.data());
  wipe_memory(secret.data(), secret.size());
  // libsodium refuses a low-order public key (the shared secret would be all zeros): nothing sealed to it is safe.
  if (sealed != 0) return velmora::err(io_error(IoErrorKind::InvalidData, "invalid public key in key exchange"));
  return out;
}

velmora::Result<SecretKey, IoError> derive_direction_key(const SecretKey& session_key, uint8_t direction,
                                                         const KeyExchangeTranscript& transcript) {
  if (transcript.initiator_public_key.size() != 32 || transcript.responder_public_key.size() != 32) {
    return velmora::err(
        io_error(IoErrorKind::InvalidInput, "key exchange transcript has a public key of the wrong length"));
  }
  ensure_sodium();
  auto failed = [] { return velmora::err(io_error(IoErrorKind::Other, "key derivation failed")); };
  crypto_generichash_state state;
  if (crypto_generichash_init(&state, session_key.data(), SecretKey::kSize, SecretKey::kSize) != 0) return failed();
  uint8_t versions[8];
  for (int i = 0; i < 4; ++i) {
    versions[i] = static_cast<uint8_t>(transcript.offered_version >> (8 * i));
    versions[4 + i] = static_cast<uint8_t>(transcript.version >> (8 * i));
  }
  bool ok = crypto_generichash_update(&state, reinterpret_cast<const uint8_t*>(kDerivationLabel.data()),
                                      kDerivationLabel.size()) == 0 &&
            crypto_generichash_update(&state, &direction, 1) == 0 &&
            crypto_generichash_update(&state, versions, sizeof versions) == 0 &&
            crypto_generichash_update(&state, transcript.initiator_public_key.data(), 32) == 0 &&
            crypto_generichash_update(&state, transcript.responder_public_key.data(), 32) == 0;
  SecretKey out;
  if (ok) ok = crypto_generichash_final(&state, out.data(), SecretKey::kSize) == 0;
  wipe_memory(&state, sizeof state);
  if (!ok) return failed();
  return out;
}

velmora::Result<SessionCipher, IoError> derive_session_cipher(SecretKey session_key, bool initiator,
                                                              const KeyExchangeTranscript& transcript) {
  auto k1 = derive_direction_key(session_key, 1, transcript);
  if (!k1) {
    session_key.wipe();
    return velmora::err(std::move(k1).error());
  }
  auto k2 = derive_direction_key(session_key, 2, transcript);
  session_key.wipe();
  if (!k2) {
    k1->wipe();
    return velmora::err(std::move(k2).error());
  }
  if (initiator) return SessionCipher(std::move(*k1), std::move(*k2));
  return SessionCipher(std::move(*k2), std::move(*k1));
}

std::optional<std::array<uint8_t, 32>> channel_binding_digest(const SessionCipher& cipher) {
  ensure_sodium();
  const SecretKey& a = cipher.send_key();
  const SecretKey& b = cipher.receive_key() ? *cipher.receive_key() : cipher.send_key();
  bool a_first = std::memcmp(a.data(), b.data(), SecretKey::kSize) <= 0;
  const SecretKey& lo = a_first ? a : b;
  const SecretKey& hi = a_first ? b : a;
  crypto_generichash_state state;
  std::array<uint8_t, 32> digest{};
  bool ok = crypto_generichash_init(&state, nullptr, 0, digest.size()) == 0 &&
            crypto_generichash_update(&state, reinterpret_cast<const uint8_t*>(kChannelLabel.data()),
                                      kChannelLabel.size()) == 0 &&
            crypto_generichash_update(&state, lo.data(), SecretKey::kSize) == 0 &&
            crypto_generichash_update(&state, hi.data(), SecretKey::kSize) == 0 &&
            crypto_generichash_final(&state, digest.data(), digest.size()) == 0;
  wipe_memory(&state, sizeof state);
  if (!ok) return std::nullopt;
  return digest;
}

}  // namespace service::transport
