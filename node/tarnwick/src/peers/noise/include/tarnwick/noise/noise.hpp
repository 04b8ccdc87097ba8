#pragma once
// The node's Noise protocol engine: the handshake patterns XX, IK and NN over Curve25519, ChaCha20-Poly1305 and
// SHA-256 ("Noise_XX_25519_ChaChaPoly_SHA256", "Noise_IK_25519_ChaChaPoly_SHA256",
// "Noise_NN_25519_ChaChaPoly_SHA256"), as the Noise Protocol
// Framework (revision 34) defines them. X25519 and the AEAD come from libsodium, SHA-256 and HMAC-SHA256 from OpenSSL.
//
// Message patterns (-> initiator to responder, <- the other way; "..." separates pre-messages):
//   XX:  -> e   <- e, ee, s, es   -> s, se
//   IK:  <- s  ...  -> e, es, s, ss   <- e, ee, se
//   NN:  -> e   <- e, ee   (no static keys: it authenticates neither side)
//
// A DH whose result is all zeros (a low-order peer key) fails the message that needed it. Every key, chaining key
// and hash this engine holds is wiped when its holder is destroyed; nothing here logs.
//
// Threads: a HandshakeState or CipherState is used by one task at a time; different objects are independent.

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>

#include "velmora/base/result.hpp"

namespace tarnwick::noise {

inline constexpr std::size_t kKeyLen = 32;       // DHLEN of 25519, key length of ChaChaPoly
inline constexpr std::size_t kHashLen = 32;      // HASHLEN of SHA-256
inline constexpr std::size_t kTagLen = 16;       // Poly1305 tag
inline constexpr std::size_t kMaxMessageLen = 65535;

using Key = std::array<std::uint8_t, kKeyLen>;
using Hash = std::array<std::uint8_t, kHashLen>;

enum class NoiseErrc {
  UnsupportedProtocol,  // a protocol name this engine does not speak
  MissingKey,           // a key the pattern needs was not given
  WrongTurn,            // write when a read is due, or the other way, or after the end
  MessageTooShort,      // a received message lacks bytes its tokens need
  MessageTooLong,       // a message beyond 65535 bytes, or beyond the caller's buffer
  DecryptFailed,        // an authentication tag did not verify
  DhFailed,             // an X25519 product was all zeros
  NonceExhausted,       // a cipher reached its last nonce
  NotFinished,          // split() before the last handshake message
};

struct NoiseError {
  NoiseErrc code = NoiseErrc::WrongTurn;
  std::string text;
  std::string message() const { return text; }
};

template <class T>
using NoiseResult = velmora::Result<T, NoiseError>;

enum class Pattern { XX, IK, NN };

struct NoiseParams {
  std::string name;
  Pattern pattern = Pattern::XX;
};

// Reads one of the three protocol names; anything else fails with UnsupportedProtocol.
NoiseResult<NoiseParams> parse_params(std::string_view name);

// An X25519 key pair. The private key is the 32 bytes as given (libsodium clamps it inside every product).
class KeyPair {
 public:
  KeyPair() = default;
  KeyPair(const Key& private_key, const Key& public_key) : private_(private_key), public_(public_key) {}
  ~KeyPair();
  KeyPair(const KeyPair& other) = default;
  KeyPair& operator=(const KeyPair& other) = default;

  // A pair whose public key is derived from `private_key`.
  static KeyPair from_private(const Key& private_key);
  // A fresh pair from the operating system's random source.
  static KeyPair generate();

  const Key& private_key() const { return private_; }
  const Key& public_key() const { return public_; }

 private:
  Key private_{};
  Key public_{};
};

// X25519 product of a private scalar and a public point; fails with DhFailed when the result is all zeros.
NoiseResult<Key> dh(const Key& private_key, const Key& public_key);

// One direction of ChaCha20-Poly1305 with the 64-bit counter nonce (4 zero bytes, then the counter little-endian).
class CipherState {
 public:
  CipherState() = default;
  ~CipherState();
  CipherState(const CipherState&) = default;
  CipherState& operator=(const CipherState&) = default;

  void initialize_key(const Key& key);
  bool has_key() const { return has_key_; }
  std::uint64_t nonce() const { return nonce_; }

  // Writes ciphertext (plaintext length + 16 with a key, a copy without) into `out`; returns its length.
  NoiseResult<std::size_t> encrypt_with_ad(std::span<const std::uint8_t> ad, std::span<const std::uint8_t> plaintext,
                                           std::span<std::uint8_t> out);
  // Writes the plaintext into `out`; returns its length. A failed tag leaves the nonce unchanged.
  NoiseResult<std::size_t> decrypt_with_ad(std::span<const std::uint8_t> ad, std::span<const std::uint8_t> ciphertext,
                                           std::span<std::uint8_t> out);

 private:
  Key key_{};
  bool has_key_ = false;
  std::uint64_t nonce_ = 0;
};

struct HandshakeConfig {
  NoiseParams params;
  bool initiator = false;
  std::span<const std::uint8_t> prologue;
  // The own static key pair (XX and IK need one on both sides; NN none).
  std::optional<KeyPair> local_static;
  // The responder's static public key, known beforehand: required for IK on the initiator side.
  std::optional<Key> remote_static;
  // Ephemeral key pair to use instead of a fresh one; for known-answer tests only.
  std::optional<KeyPair> fixed_ephemeral;
};

class HandshakeState {
 public:
  // Initializes the state (protocol name, prologue, pre-messages). Fails with MissingKey when a needed key is absent.
  static NoiseResult<HandshakeState> create(HandshakeConfig config);
  ~HandshakeState();
  HandshakeState(HandshakeState&&) noexcept = default;
  HandshakeState& operator=(HandshakeState&&) noexcept = default;

  // Writes the next handshake message carrying `payload` into `out`; returns its length. A failure ends the
  // handshake: every later call fails with WrongTurn.
  NoiseResult<std::size_t> write_message(std::span<const std::uint8_t> payload, std::span<std::uint8_t> out);
  // Reads the next handshake message and writes its payload into `out`; returns the payload length. A failure
  // ends the handshake as for write_message.
  NoiseResult<std::size_t> read_message(std::span<const std::uint8_t> message, std::span<std::uint8_t> out);

  bool is_initiator() const { return initiator_; }
  bool is_finished() const;
  // True when the next message is ours to write.
  bool is_my_turn() const;
  // The handshake hash h as it stands now (after the last message processed).
  const Hash& handshake_hash() const;
  // The peer's static public key once it is known (read from a message, or given for IK).
  const std::optional<Key>& remote_static() const { return remote_static_; }
  const Key& local_static_public() const { return local_static_.public_key(); }

  // The two transport ciphers after the last message: (initiator to responder, responder to initiator).
  NoiseResult<std::pair<CipherState, CipherState>> split() const;

 private:
  struct Symmetric;
  HandshakeState() = default;
  NoiseError fail(NoiseErrc code, std::string text);
  // Mixes the DH that a token (its Token value) asks for into the chaining key.
  NoiseResult<void> mix_dh(int token);

  Pattern pattern_ = Pattern::XX;
  bool initiator_ = false;
  int message_index_ = 0;
  bool failed_ = false;
  KeyPair local_static_;
  std::optional<KeyPair> ephemeral_;
  std::optional<KeyPair> fixed_ephemeral_;
  std::optional<Key> remote_static_;
  std::optional<Key> remote_ephemeral_;
  // Chaining key, hash and the handshake cipher (kept out of line so that moving a state is cheap).
  struct SymmetricDeleter {
    void operator()(Symmetric* s) const;
  };
  std::unique_ptr<Symmetric, SymmetricDeleter> symmetric_;
};

}  // namespace tarnwick::noise
