#include "tarnwick/tunnel/encrypt/aes_gcm.hpp"

#include <pthread.h>
#include <sys/random.h>

#include <array>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <unordered_map>

#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/params.h>

#include "aes_gcm_ni.hpp"
#include "velmora/log/log.hpp"

namespace tarnwick::tunnel {

using velmora::log::Level;

namespace {

constexpr std::string_view kTarget = "tarnwick::peers::encrypt::aes_gcm";
constexpr std::size_t kTagSize = 16;
constexpr std::size_t kNonceSize = 12;
constexpr std::size_t kTailSize = kTagSize + kNonceSize;
// The packet's limit on one plaintext; packets never come near it.
constexpr std::uint64_t kMaxPlaintext = (std::uint64_t(1) << 36);
// GCM's own limit on one message (2^32 - 2 counter blocks): OpenSSL refuses anything longer, and so does the
// processor path, so both give the same results.
constexpr std::uint64_t kGcmMaxText = (std::uint64_t(1) << 36) - 32;

std::atomic<std::uint64_t> g_next_cipher_id{1};

// Nonces come from the operating system's random source (getrandom), read 4 KiB at a time per thread: one
// system call per ~340 packets instead of one per packet. Bytes are handed out once and wiped; a forked child
// drops its inherited buffer, so parent and child never send the same nonce.
std::atomic<unsigned> g_fork_generation{0};
std::once_flag g_atfork_once;

bool os_random_nonce(std::uint8_t* out) {
  struct Pool {
    std::array<std::uint8_t, 4096> bytes;
    std::size_t pos = 4096;
    unsigned generation = 0;
  };
  thread_local Pool pool;
  std::call_once(g_atfork_once, [] { ::pthread_atfork(nullptr, nullptr, [] { g_fork_generation.fetch_add(1); }); });
  unsigned gen = g_fork_generation.load(std::memory_order_relaxed);
  if (pool.generation != gen) {
    OPENSSL_cleanse(pool.bytes.data(), pool.bytes.size());
    pool.pos = pool.bytes.size();
    pool.generation = gen;
  }
  if (pool.pos + kNonceSize > pool.bytes.size()) {
    std::size_t filled = 0;
    while (filled < pool.bytes.size()) {
      ssize_t n = ::getrandom(pool.bytes.data() + filled, pool.bytes.size() - filled, 0);
      if (n < 0) {
        if (errno == EINTR) continue;
        return false;
      }
      filled += static_cast<std::size_t>(n);
    }
    pool.pos = 0;
  }
  std::memcpy(out, pool.bytes.data() + pool.pos, kNonceSize);
  OPENSSL_cleanse(pool.bytes.data() + pool.pos, kNonceSize);
  pool.pos += kNonceSize;
  return true;
}

struct CtxFree {
  void operator()(EVP_CIPHER_CTX* ctx) const { EVP_CIPHER_CTX_free(ctx); }
};
using CtxPtr = std::unique_ptr<EVP_CIPHER_CTX, CtxFree>;

// Fetched once per process: a context keyed with an explicitly fetched cipher goes straight to the provider's
// implementation, and the fetch's name look-up never runs again. Null when no provider offers it (every
// operation then fails).
const EVP_CIPHER* fetched_cipher(bool aes_256) {
  static EVP_CIPHER* const aes_128 = EVP_CIPHER_fetch(nullptr, "AES-128-GCM", nullptr);
  static EVP_CIPHER* const aes_256_cipher = EVP_CIPHER_fetch(nullptr, "AES-256-GCM", nullptr);
  return aes_256 ? aes_256_cipher : aes_128;
}

// Sets the nonce and the direction on a keyed context; the key schedule stays. (GCM runs AES forwards both ways,
// so one keyed context serves encryption and decryption.)
bool start_message(EVP_CIPHER_CTX* ctx, const std::uint8_t* nonce, int encrypt) {
  return EVP_CipherInit_ex2(ctx, nullptr, nullptr, nonce, encrypt, nullptr) == 1;
}

// Runs `len` bytes through the started message in place. EVP_Cipher on an AEAD context calls the provider's
// one-shot function directly; it takes at most an int's worth at once, so longer spans go in pieces.
bool run_through(EVP_CIPHER_CTX* ctx, std::uint8_t* data, std::size_t len) {
  constexpr std::size_t kPiece = std::size_t(1) << 30;
  while (len > 0) {
    const std::size_t n = len < kPiece ? len : kPiece;
    if (EVP_Cipher(ctx, data, data, static_cast<unsigned int>(n)) < 0) return false;
    data += n;
    len -= n;
  }
  return true;
}

// Ends the message: computes the tag when encrypting, checks the tag set before when decrypting (false on a
// mismatch; OpenSSL compares in constant time).
bool finish_message(EVP_CIPHER_CTX* ctx) { return EVP_Cipher(ctx, nullptr, nullptr, 0) >= 0; }

bool tag_param(EVP_CIPHER_CTX* ctx, std::uint8_t* tag, bool set) {
  OSSL_PARAM params[2] = {OSSL_PARAM_construct_octet_string(OSSL_CIPHER_PARAM_AEAD_TAG, tag, kTagSize),
                          OSSL_PARAM_construct_end()};
  return (set ? EVP_CIPHER_CTX_set_params(ctx, params) : EVP_CIPHER_CTX_get_params(ctx, params)) == 1;
}

EncryptionError error(EncryptionErrorKind kind, std::size_t len = 0) { return EncryptionError{kind, len, {}}; }

}  // namespace

// One thread's keyed context for one cipher object, for both directions; the key schedule lives inside it.
struct AesGcmCipher::Contexts {
  CtxPtr ctx;
  std::weak_ptr<std::atomic<bool>> owner_alive;
};

namespace {

thread_local std::unordered_map<std::uint64_t, AesGcmCipher::Contexts> t_contexts;

// The contexts of the last two ciphers this thread used (a session's send and receive cipher, or both ends of a
// pair), in front of the map so the common packet pays no hash lookup and touches no map node: after an idle
// spell every memory page a packet touches costs a fresh address translation. A context lives until its map entry
// is erased, and every erase on this thread forgets the entry here first. Ids are never reused.
struct RecentContexts {
  std::uint64_t id[2] = {0, 0};
  EVP_CIPHER_CTX* ctx[2] = {nullptr, nullptr};
  void forget(std::uint64_t cipher_id) {
    for (int i = 0; i < 2; ++i) {
      if (id[i] == cipher_id) {
        id[i] = 0;
        ctx[i] = nullptr;
      }
    }
  }
  EVP_CIPHER_CTX* remember(std::uint64_t cipher_id, EVP_CIPHER_CTX* c) {
    id[1] = id[0];
    ctx[1] = ctx[0];
    id[0] = cipher_id;
    ctx[0] = c;
    return c;
  }
};
thread_local RecentContexts t_recent;

}  // namespace

AesGcmCipher::AesGcmCipher(std::span<const std::uint8_t> key, bool aes_256, AesGcmBackend backend)
    : aes_256_(aes_256) {
  if (backend != AesGcmBackend::OpenSsl && aes_gcm_ni_available() && key.size() == (aes_256 ? 32u : 16u)) {
    aes_gcm_ni_expand(keys_, key.data(), aes_256, backend == AesGcmBackend::Best);
    on_processor_ = true;
    return;
  }
  key_.assign(key.begin(), key.end());
  id_ = g_next_cipher_id.fetch_add(1);
  alive_ = std::make_shared<std::atomic<bool>>(true);
  // Expand the key on the constructing thread right away, so the first packet does not pay for it.
  (void)context();
}

AesGcmCipher::~AesGcmCipher() {
  OPENSSL_cleanse(&keys_, sizeof keys_);
  if (on_processor_) return;
  alive_->store(false);
  t_recent.forget(id_);
  t_contexts.erase(id_);
  OPENSSL_cleanse(key_.data(), key_.size());
}

EVP_CIPHER_CTX* AesGcmCipher::context() const {
  if (t_recent.id[0] == id_) return t_recent.ctx[0];
  if (t_recent.id[1] == id_) return t_recent.remember(id_, t_recent.ctx[1]);
  auto it = t_contexts.find(id_);
  if (it != t_contexts.end()) return t_recent.remember(id_, it->second.ctx.get());
  // A miss is rare (once per thread and cipher): drop the contexts of ciphers that are gone, so their key
  // schedules do not outlive them on this thread.
  for (auto i = t_contexts.begin(); i != t_contexts.end();) {
    auto alive = i->second.owner_alive.lock();
    if (!alive || !alive->load()) {
      t_recent.forget(i->first);
      i = t_contexts.erase(i);
    } else {
      ++i;
    }
  }
  const EVP_CIPHER* cipher = fetched_cipher(aes_256_);
  Contexts c;
  c.ctx.reset(EVP_CIPHER_CTX_new());
  c.owner_alive = alive_;
  if (!c.ctx || cipher == nullptr ||
      EVP_CipherInit_ex2(c.ctx.get(), cipher, key_.data(), nullptr, 1, nullptr) != 1) {
    // Without a context no packet can be processed; each operation then reports its failure.
    c.ctx.reset();
  }
  return t_recent.remember(id_, t_contexts.emplace(id_, std::move(c)).first->second.ctx.get());
}

[[gnu::hot]] EncryptResult AesGcmCipher::encrypt_with_nonce(ZCPacket& packet,
                                               std::optional<std::span<const std::uint8_t>> nonce) const {
  std::uint8_t* header = packet.mut_peer_manager_header();
  if (header == nullptr) return velmora::err(error(EncryptionErrorKind::PacketTooShort, packet.size()));
  if (header_has_flag(header, FLAG_ENCRYPTED)) {
    velmora::log::event(Level::Warn, kTarget, "packet is already encrypted", {{"zc_packet", debug_string(packet)}});
    return {};
  }
  std::uint8_t iv[kNonceSize];
  if (nonce) {
    if (nonce->size() != kNonceSize) return velmora::err(error(EncryptionErrorKind::EncryptionFailed));
    std::memcpy(iv, nonce->data(), kNonceSize);
  } else if (!os_random_nonce(iv)) {
    // Never send a packet under a nonce that may repeat.
    return velmora::err(error(EncryptionErrorKind::EncryptionFailed));
  }
  // With a header the buffer reaches at least the payload offset. Offsets are worked out here rather than through
  // the packet's out-of-line helpers: fewer code pages to touch on a cold packet.
  ByteBuf& inner = packet.inner();
  const std::size_t offset = payload_offset(packet.kind());
  const std::size_t text_len = inner.size() - offset;
  if (text_len > kMaxPlaintext) return velmora::err(error(EncryptionErrorKind::EncryptionFailed));
  if (on_processor_ && text_len > kGcmMaxText) return velmora::err(error(EncryptionErrorKind::EncryptionFailed));
  EVP_CIPHER_CTX* ctx = on_processor_ ? nullptr : context();
  // Room for the tail first (this may move the buffer), so the tag is written straight into place.
  if (inner.spare() < kTailSize) inner.reserve(kTailSize);
  std::uint8_t* text = inner.data() + offset;
  std::uint8_t* tail = text + text_len;
  if (on_processor_) {
    aes_gcm_ni_seal(keys_, iv, text, text_len, tail);
  } else if (ctx == nullptr || !start_message(ctx, iv, 1) || !run_through(ctx, text, text_len) ||
             !finish_message(ctx) || !tag_param(ctx, tail, false)) {
    // The payload may be half encrypted: the packet is not to be sent.
    return velmora::err(error(EncryptionErrorKind::EncryptionFailed));
  }
  std::memcpy(tail + kTagSize, iv, kNonceSize);
  inner.commit(kTailSize);
  inner.data()[head_room(packet.kind()) + 9] |= FLAG_ENCRYPTED;
  return {};
}

[[gnu::hot]] EncryptResult AesGcmCipher::decrypt(ZCPacket& packet) const {
  std::uint8_t* header = packet.mut_peer_manager_header();
  if (header == nullptr) return velmora::err(error(EncryptionErrorKind::PacketTooShort, packet.size()));
  if (!header_has_flag(header, FLAG_ENCRYPTED)) return {};
  ByteBuf& inner = packet.inner();
  const std::size_t offset = payload_offset(packet.kind());
  const std::size_t payload_len = inner.size() - offset;
  if (payload_len < kTailSize) return velmora::err(error(EncryptionErrorKind::PacketTooShort, payload_len));
  const std::size_t text_len = payload_len - kTailSize;
  std::uint8_t* text = inner.data() + offset;
  // Tag and nonce are read where they lie: decryption writes only the ciphertext's bytes.
  std::uint8_t* tag = text + text_len;
  const std::uint8_t* iv = tag + kTagSize;
  if (text_len > kMaxPlaintext + kTagSize) {
    std::printf("error: aes-gcm decryption failed: ciphertext too long\n");
    return velmora::err(error(EncryptionErrorKind::DecryptionFailed));
  }
  bool opened = false;
  if (on_processor_) {
    // A refused packet is given back exactly as it arrived.
    opened = text_len <= kGcmMaxText && aes_gcm_ni_open(keys_, iv, text, text_len, tag);
  } else {
    EVP_CIPHER_CTX* ctx = context();
    if (ctx == nullptr || !start_message(ctx, iv, 0) || !tag_param(ctx, tag, true)) {
      return velmora::err(error(EncryptionErrorKind::DecryptionFailed));
    }
    if (!run_through(ctx, text, text_len)) return velmora::err(error(EncryptionErrorKind::DecryptionFailed));
    opened = finish_message(ctx);
    // The payload was already run through the key stream: run it through again (CTR mode is its own inverse) so
    // the packet is left exactly as it arrived.
    if (!opened && start_message(ctx, iv, 1)) (void)run_through(ctx, text, text_len);
  }
  if (!opened) {
    std::printf("error: aes-gcm decryption failed: authentication tag mismatch\n");
    std::fflush(stdout);
    return velmora::err(error(EncryptionErrorKind::DecryptionFailed));
  }
  clear_header_flag(header, FLAG_ENCRYPTED);
  inner.truncate(inner.size() - kTailSize);
  return {};
}

}  // namespace tarnwick::tunnel
