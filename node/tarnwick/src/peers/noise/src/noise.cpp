/*
 * Drives a Noise handshake as a walk over token lists: the pattern and the message index pick a
 * list, and writing and reading go through the same one in the same order. Each DH token feeds its
 * product into the chaining key, which also rekeys the handshake cipher, while every byte sent
 * enters the running hash that later encryptions authenticate. Both sides must therefore perform
 * identical steps, or the next tag check fails. The first error marks the state as failed for
 * good; after the last message, split() turns the chaining key into the two transport ciphers.
 */
#include "tarnwick/noise/noise.hpp"

#include <sodium.h>

#include "sha256.hpp"

#include <algorithm>
#include <cstring>

namespace tarnwick::noise {

namespace {

// Declared in this unnamed namespace, so the header cannot name it; mix_dh therefore takes the
// value as an int and casts it back.
enum class Token { E, S, EE, ES, SE, SS };

// The tokens of message `index` (0 is the initiator's first) of a pattern; empty past the last message.
std::span<const Token> tokens_of(Pattern pattern, int index) {
  // The arrays must be static: the returned span only points at them and would dangle over
  // automatic ones.
  static constexpr Token kXX0[] = {Token::E};
  static constexpr Token kXX1[] = {Token::E, Token::EE, Token::S, Token::ES};
  static constexpr Token kXX2[] = {Token::S, Token::SE};
  static constexpr Token kIK0[] = {Token::E, Token::ES, Token::S, Token::SS};
  static constexpr Token kIK1[] = {Token::E, Token::EE, Token::SE};
  static constexpr Token kNN0[] = {Token::E};
  static constexpr Token kNN1[] = {Token::E, Token::EE};
  if (pattern == Pattern::XX) {
    switch (index) {
      case 0: return kXX0;
      case 1: return kXX1;
      case 2: return kXX2;
      default: return {};
    }
  }
  if (pattern == Pattern::NN) {
    switch (index) {
      case 0: return kNN0;
      case 1: return kNN1;
      default: return {};
    }
  }
  // IK is what remains once XX and NN have returned, so a new pattern needs its own branch above
  // and its count in message_count.
  switch (index) {
    case 0: return kIK0;
    case 1: return kIK1;
    default: return {};
  }
}

// Must agree with the lists in tokens_of: with a count too high, a further message would have no
// tokens and carry just a payload.
int message_count(Pattern pattern) { return pattern == Pattern::XX ? 3 : 2; }

// The function-local static runs sodium_init once even when several threads arrive together. A
// result of 1 means libsodium was already initialized, hence the test for >= 0.
bool ensure_sodium() {
  static const bool ready = sodium_init() >= 0;
  return ready;
}

NoiseError error(NoiseErrc code, std::string text) { return NoiseError{code, std::move(text)}; }

Hash hmac(std::span<const std::uint8_t> key, std::initializer_list<std::span<const std::uint8_t>> parts) {
  return detail::hmac_sha256(key, parts);
}

// The framework's HKDF with two outputs (chaining key and key); the third output is never needed here.
std::pair<Hash, Hash> hkdf2(const Hash& chaining_key, std::span<const std::uint8_t> input) {
  // Extract step: the chaining key is the HMAC key and the input the message, so the empty input
  // split() passes is valid. The two lines with the counter bytes then expand the result.
  Hash temp = hmac(chaining_key, {input});
  const std::uint8_t one = 1;
  const std::uint8_t two = 2;
  Hash out1 = hmac(temp, {std::span(&one, 1)});
  // Covers the first output followed by the byte 2, so out1 has to be computed before it.
  Hash out2 = hmac(temp, {out1, std::span(&two, 1)});
  // Both outputs can be recomputed from this value, so it must not stay on the stack.
  sodium_memzero(temp.data(), temp.size());
  return {out1, out2};
}

}  // namespace

// The match is exact, and the name is kept because create() seeds the hash with it: peers using
// different names end with different hashes.
NoiseResult<NoiseParams> parse_params(std::string_view name) {
  if (name == "Noise_XX_25519_ChaChaPoly_SHA256") return NoiseParams{std::string(name), Pattern::XX};
  if (name == "Noise_IK_25519_ChaChaPoly_SHA256") return NoiseParams{std::string(name), Pattern::IK};
  if (name == "Noise_NN_25519_ChaChaPoly_SHA256") return NoiseParams{std::string(name), Pattern::NN};
  return velmora::err(error(NoiseErrc::UnsupportedProtocol, "unsupported protocol: " + std::string(name)));
}

// Each copy of a pair wipes its own storage; the public half is no secret and stays.
KeyPair::~KeyPair() { sodium_memzero(private_.data(), private_.size()); }

KeyPair KeyPair::from_private(const Key& private_key) {
  ensure_sodium();
  Key public_key;
  crypto_scalarmult_base(public_key.data(), private_key.data());
  return KeyPair(private_key, public_key);
}

KeyPair KeyPair::generate() {
  ensure_sodium();
  Key private_key;
  randombytes_buf(private_key.data(), private_key.size());
  KeyPair pair = from_private(private_key);
  // Key is a plain array with no destructor of its own, so this local copy has to be wiped by
  // hand; the pair keeps the one that is needed.
  sodium_memzero(private_key.data(), private_key.size());
  return pair;
}

NoiseResult<Key> dh(const Key& private_key, const Key& public_key) {
  ensure_sodium();
  Key shared;
  // libsodium refuses (returns -1) exactly when the product is all zeros.
  if (crypto_scalarmult(shared.data(), private_key.data(), public_key.data()) != 0) {
    sodium_memzero(shared.data(), shared.size());
    return velmora::err(error(NoiseErrc::DhFailed, "dh failed: all-zero shared secret"));
  }
  return shared;
}

CipherState::~CipherState() { sodium_memzero(key_.data(), key_.size()); }

// Counting restarts at 0, so a key must not be set a second time after it has encrypted something:
// the same nonces would repeat under it.
void CipherState::initialize_key(const Key& key) {
  key_ = key;
  has_key_ = true;
  nonce_ = 0;
}

NoiseResult<std::size_t> CipherState::encrypt_with_ad(std::span<const std::uint8_t> ad,
                                                      std::span<const std::uint8_t> plaintext,
                                                      std::span<std::uint8_t> out) {
  // Before the first DH there is no key and data passes in clear, as the payload of the first XX
  // message does. The copy tolerates overlapping buffers and skips empty input, whose pointer may
  // be null.
  if (!has_key_) {
    if (out.size() < plaintext.size()) return velmora::err(error(NoiseErrc::MessageTooLong, "message too long"));
    if (!plaintext.empty()) std::memmove(out.data(), plaintext.data(), plaintext.size());
    return plaintext.size();
  }
  // The highest counter value is reserved and not used for a packet; stopping here also keeps the
  // increment below from wrapping to 0 and reusing nonces.
  if (nonce_ == UINT64_MAX) return velmora::err(error(NoiseErrc::NonceExhausted, "nonce exhausted"));
  if (out.size() < plaintext.size() + kTagLen) return velmora::err(error(NoiseErrc::MessageTooLong, "message too long"));
  std::uint8_t nonce[12] = {};
  // Example: counter 258 (0x0102) puts 2 in byte 4 and 1 in byte 5, and the other ten bytes stay
  // zero.
  for (int i = 0; i < 8; ++i) nonce[4 + i] = static_cast<std::uint8_t>(nonce_ >> (8 * i));
  unsigned long long written = 0;
  crypto_aead_chacha20poly1305_ietf_encrypt(out.data(), &written, plaintext.data(), plaintext.size(), ad.data(),
                                            ad.size(), nullptr, nonce, key_.data());
  ++nonce_;
  return static_cast<std::size_t>(written);
}

NoiseResult<std::size_t> CipherState::decrypt_with_ad(std::span<const std::uint8_t> ad,
                                                      std::span<const std::uint8_t> ciphertext,
                                                      std::span<std::uint8_t> out) {
  if (!has_key_) {
    if (out.size() < ciphertext.size()) return velmora::err(error(NoiseErrc::MessageTooLong, "message too long"));
    if (!ciphertext.empty()) std::memmove(out.data(), ciphertext.data(), ciphertext.size());
    return ciphertext.size();
  }
  if (nonce_ == UINT64_MAX) return velmora::err(error(NoiseErrc::NonceExhausted, "nonce exhausted"));
  // Has to precede the next check, whose unsigned subtraction would wrap for fewer than 16 bytes.
  // Exactly 16 bytes is a valid, empty plaintext.
  if (ciphertext.size() < kTagLen) return velmora::err(error(NoiseErrc::MessageTooShort, "message too short"));
  if (out.size() < ciphertext.size() - kTagLen) {
    return velmora::err(error(NoiseErrc::MessageTooLong, "message too long"));
  }
  std::uint8_t nonce[12] = {};
  for (int i = 0; i < 8; ++i) nonce[4 + i] = static_cast<std::uint8_t>(nonce_ >> (8 * i));
  unsigned long long written = 0;
  // Returning before the increment keeps the counter in step with the sender, so a damaged
  // ciphertext does not spoil the genuine one for the same nonce.
  if (crypto_aead_chacha20poly1305_ietf_decrypt(out.data(), &written, nullptr, ciphertext.data(), ciphertext.size(),
                                                ad.data(), ad.size(), nonce, key_.data()) != 0) {
    return velmora::err(error(NoiseErrc::DecryptFailed, "decrypt failed: authentication tag mismatch"));
  }
  ++nonce_;
  return static_cast<std::size_t>(written);
}

// The framework's SymmetricState: chaining key, handshake hash and the cipher of the handshake.
struct HandshakeState::Symmetric {
  Hash ck{};
  Hash h{};
  CipherState cipher;

  ~Symmetric() {
    sodium_memzero(ck.data(), ck.size());
    sodium_memzero(h.data(), h.size());
  }

  // Static and taking the hash as a parameter, so that decrypt_and_hash can advance a copy while h
  // stays as it is.
  static void mix_hash_into(Hash& hash, std::span<const std::uint8_t> data) { hash = detail::sha256({hash, data}); }
  void mix_hash(std::span<const std::uint8_t> data) { mix_hash_into(h, data); }

  // One DH product replaces both the chaining key and the cipher key, and the cipher's nonce goes
  // back to 0. The chaining key carries all earlier products forward, so each new key depends on
  // every DH so far.
  void mix_key(std::span<const std::uint8_t> input) {
    auto [next_ck, key] = hkdf2(ck, input);
    ck = next_ck;
    cipher.initialize_key(key);
    sodium_memzero(key.data(), key.size());
    sodium_memzero(next_ck.data(), next_ck.size());
  }

  // The hash before this field is the associated data; afterwards the bytes as sent are mixed in,
  // not the plaintext, because the reader hashes what it received. Without a key the two are the
  // same.
  NoiseResult<std::size_t> encrypt_and_hash(std::span<const std::uint8_t> plaintext, std::span<std::uint8_t> out) {
    VELMORA_TRY(std::size_t n, cipher.encrypt_with_ad(h, plaintext, out));
    mix_hash(out.first(n));
    return n;
  }

  NoiseResult<std::size_t> decrypt_and_hash(std::span<const std::uint8_t> ciphertext, std::span<std::uint8_t> out) {
    // The next hash is taken before decrypting, since `out` may overwrite the ciphertext (in-place reads); it
    // replaces h only once the tag verified.
    Hash next = h;
    mix_hash_into(next, ciphertext);
    // Still uses the old h, as the writer did. Any earlier difference in name, prologue or message
    // bytes therefore shows up here as a failed tag.
    VELMORA_TRY(std::size_t n, cipher.decrypt_with_ad(h, ciphertext, out));
    h = next;
    return n;
  }
};

// The header only declares Symmetric; deleting it here, where the type is complete, runs the
// destructor that wipes its secrets.
void HandshakeState::SymmetricDeleter::operator()(Symmetric* s) const { delete s; }

HandshakeState::~HandshakeState() = default;

NoiseResult<HandshakeState> HandshakeState::create(HandshakeConfig config) {
  ensure_sodium();
  HandshakeState state;
  state.pattern_ = config.params.pattern;
  state.initiator_ = config.initiator;
  // NN has no static keys; a pair given for it is never used.
  if (state.pattern_ != Pattern::NN) {
    if (!config.local_static) return velmora::err(error(NoiseErrc::MissingKey, "local static key not set"));
    state.local_static_ = *config.local_static;
  }
  // Only the IK initiator must know the peer's static key in advance; an IK responder and both XX
  // sides learn it from an S token.
  if (state.pattern_ == Pattern::IK && state.initiator_) {
    if (!config.remote_static) return velmora::err(error(NoiseErrc::MissingKey, "remote static key not set"));
    state.remote_static_ = config.remote_static;
  }
  state.fixed_ephemeral_ = config.fixed_ephemeral;
  state.symmetric_.reset(new Symmetric());
  Symmetric& sym = *state.symmetric_;
  const std::string& name = config.params.name;
  // The three names parse_params accepts are exactly 32 bytes long and fill h without hashing; a
  // shorter one would be padded by the zeros h starts with.
  if (name.size() <= kHashLen) {
    std::memcpy(sym.h.data(), name.data(), name.size());
  } else {
    sym.h = detail::sha256({std::span(reinterpret_cast<const std::uint8_t*>(name.data()), name.size())});
  }
  // Copied before the prologue is mixed in, so the chaining key starts from the name alone. A
  // prologue mismatch changes just h and surfaces at the first tag: in XX, when the initiator
  // reads the second message.
  sym.ck = sym.h;
  sym.mix_hash(config.prologue);
  if (state.pattern_ == Pattern::IK) {
    // Pre-message "<- s": the responder's static key enters the hash on both sides.
    sym.mix_hash(state.initiator_ ? std::span<const std::uint8_t>(*state.remote_static_)
                                  : std::span<const std::uint8_t>(state.local_static_.public_key()));
  }
  return state;
}

bool HandshakeState::is_finished() const { return message_index_ >= message_count(pattern_); }

// Even-numbered messages belong to the initiator. Example: at index 1 the responder compares false
// with false and may write. False can also mean failed or finished, not just that the peer is due.
bool HandshakeState::is_my_turn() const {
  return !failed_ && !is_finished() && ((message_index_ % 2 == 0) == initiator_);
}

// The reference points into this state and lasts no longer than it; a moved-from state has no hash
// to return.
const Hash& HandshakeState::handshake_hash() const { return symmetric_->h; }

NoiseError HandshakeState::fail(NoiseErrc code, std::string text) {
  failed_ = true;
  return error(code, std::move(text));
}

NoiseResult<void> HandshakeState::mix_dh(int token_value) {
  const Token token = static_cast<Token>(token_value);
  // "es" and "se" name the initiator's key first, whoever writes the message.
  const bool i = initiator_;
  const KeyPair* e = ephemeral_ ? &*ephemeral_ : nullptr;
  const KeyPair* own = nullptr;
  const std::optional<Key>* theirs = nullptr;
  switch (token) {
    case Token::EE: own = e, theirs = &remote_ephemeral_; break;
    case Token::SS: own = &local_static_, theirs = &remote_static_; break;
    // Both sides reach the same product from opposite halves: the initiator combines its ephemeral
    // private key with the peer's static public key, the responder its static private key with the
    // peer's ephemeral public key.
    case Token::ES:
      own = i ? e : &local_static_;
      theirs = i ? &remote_static_ : &remote_ephemeral_;
      break;
    case Token::SE:
      own = i ? &local_static_ : e;
      theirs = i ? &remote_ephemeral_ : &remote_static_;
      break;
    default: break;
  }
  // Also catches a token that is not a DH, for which the switch leaves both pointers null.
  if (own == nullptr || theirs == nullptr || !theirs->has_value()) {
    return velmora::err(fail(NoiseErrc::MissingKey, "key for dh not known"));
  }
  auto shared = dh(own->private_key(), **theirs);
  if (!shared) return velmora::err(fail(shared.error().code, shared.error().text));
  symmetric_->mix_key(*shared);
  sodium_memzero(shared->data(), shared->size());
  return {};
}

NoiseResult<std::size_t> HandshakeState::write_message(std::span<const std::uint8_t> payload,
                                                       std::span<std::uint8_t> out) {
  // A call out of turn is itself a failure that ends the handshake; even after the last message it
  // sets failed_, and split() then refuses. Callers should ask is_my_turn() first.
  if (!is_my_turn()) return velmora::err(fail(NoiseErrc::WrongTurn, "not our turn to write"));
  Symmetric& sym = *symmetric_;
  std::size_t pos = 0;
  auto room = [&] { return out.subspan(pos); };
  for (Token token : tokens_of(pattern_, message_index_)) {
    switch (token) {
      case Token::E: {
        // Kept beyond this message, since later DH tokens need its private half: the XX initiator
        // makes it in message 0 and uses it for ee and es in message 1.
        ephemeral_ = fixed_ephemeral_ ? *fixed_ephemeral_ : KeyPair::generate();
        if (room().size() < kKeyLen) return velmora::err(fail(NoiseErrc::MessageTooLong, "message too long"));
        std::memcpy(out.data() + pos, ephemeral_->public_key().data(), kKeyLen);
        sym.mix_hash(out.subspan(pos, kKeyLen));
        pos += kKeyLen;
        break;
      }
      case Token::S: {
        // Takes 48 bytes, key plus tag: in XX and IK a DH always comes before the static key, so
        // it does not travel in clear.
        auto n = sym.encrypt_and_hash(local_static_.public_key(), room());
        if (!n) return velmora::err(fail(n.error().code, n.error().text));
        pos += *n;
        break;
      }
      default: {
        auto mixed = mix_dh(static_cast<int>(token));
        // mix_dh has already marked the handshake as failed, so its error is passed on as it is.
        if (!mixed) return velmora::err(mixed.error());
        break;
      }
    }
  }
  // The payload comes last in every message, and once a key exists even an empty one adds a
  // 16-byte tag. XX with empty payloads thus takes 32, then 32 + 48 + 16 = 96, then 48 + 16 = 64
  // bytes.
  auto n = sym.encrypt_and_hash(payload, room());
  if (!n) return velmora::err(fail(n.error().code, n.error().text));
  pos += *n;
  if (pos > kMaxMessageLen) return velmora::err(fail(NoiseErrc::MessageTooLong, "message too long"));
  ++message_index_;
  return pos;
}

NoiseResult<std::size_t> HandshakeState::read_message(std::span<const std::uint8_t> message,
                                                      std::span<std::uint8_t> out) {
  // All three tests are needed: is_my_turn() is also false for a failed or finished handshake,
  // which would otherwise look like the peer's turn.
  if (failed_ || is_finished() || is_my_turn()) {
    return velmora::err(fail(NoiseErrc::WrongTurn, "not our turn to read"));
  }
  if (message.size() > kMaxMessageLen) return velmora::err(fail(NoiseErrc::MessageTooLong, "message too long"));
  Symmetric& sym = *symmetric_;
  std::size_t pos = 0;
  for (Token token : tokens_of(pattern_, message_index_)) {
    switch (token) {
      case Token::E: {
        // The subtraction cannot wrap, because pos moves only past bytes already checked to be
        // there.
        if (message.size() - pos < kKeyLen) return velmora::err(fail(NoiseErrc::MessageTooShort, "message too short"));
        Key re;
        std::memcpy(re.data(), message.data() + pos, kKeyLen);
        remote_ephemeral_ = re;
        sym.mix_hash(message.subspan(pos, kKeyLen));
        pos += kKeyLen;
        break;
      }
      case Token::S: {
        const std::size_t len = kKeyLen + (sym.cipher.has_key() ? kTagLen : 0);
        if (message.size() - pos < len) return velmora::err(fail(NoiseErrc::MessageTooShort, "message too short"));
        Key rs;
        auto n = sym.decrypt_and_hash(message.subspan(pos, len), rs);
        if (!n) return velmora::err(fail(n.error().code, n.error().text));
        // Set before the DH and payload tag that prove the peer holds the matching private key, so
        // it may remain set when this message fails; rely on it only after a successful read.
        remote_static_ = rs;
        pos += len;
        break;
      }
      default: {
        auto mixed = mix_dh(static_cast<int>(token));
        if (!mixed) return velmora::err(mixed.error());
        break;
      }
    }
  }
  // Whatever follows the tokens is payload. While no key exists it is accepted unauthenticated: a
  // first XX message of 40 bytes yields 8 payload bytes in clear.
  auto n = sym.decrypt_and_hash(message.subspan(pos), out);
  if (!n) return velmora::err(fail(n.error().code, n.error().text));
  ++message_index_;
  return *n;
}

// Leaves the state unchanged, so a second call returns the same keys with nonces at 0 again;
// encrypting with both results would repeat nonces. Calling too early is harmless to the
// handshake, as it does not go through fail().
NoiseResult<std::pair<CipherState, CipherState>> HandshakeState::split() const {
  if (!is_finished() || failed_) return velmora::err(error(NoiseErrc::NotFinished, "handshake not finished"));
  auto [k1, k2] = hkdf2(symmetric_->ck, {});
  std::pair<CipherState, CipherState> ciphers;
  ciphers.first.initialize_key(k1);
  ciphers.second.initialize_key(k2);
  sodium_memzero(k1.data(), k1.size());
  sodium_memzero(k2.data(), k2.size());
  return ciphers;
}

}  // namespace tarnwick::noise
