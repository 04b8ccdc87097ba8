#include "tarnwick/tunnel/encrypt/aes_gcm.hpp"

#include <pthread.h>
#include <sys/random.h>

#include <array>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <unordered_map>

#include <openssl/crypto.h>
#include <openssl/evp.h>

#include "velmora/log/log.hpp"

namespace tarnwick::tunnel {

using velmora::log::Level;

namespace {

constexpr std::string_view kTarget = "tarnwick::peers::encrypt::aes_gcm";
constexpr std::size_t kTagSize = 16;
constexpr std::size_t kNonceSize = 12;
constexpr std::size_t kTailSize = kTagSize + kNonceSize;
// GCM's limit on one message (2^36 - 32 bytes of plaintext); packets never come near it.
constexpr std::uint64_t kMaxPlaintext = (std::uint64_t(1) << 36);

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

EncryptionError error(EncryptionErrorKind kind, std::size_t len = 0) { return EncryptionError{kind, len, {}}; }

}  // namespace

// One thread's initialised contexts for one cipher object; the key schedule lives inside them.
struct AesGcmCipher::Contexts {
  CtxPtr enc;
  CtxPtr dec;
  std::weak_ptr<std::atomic<bool>> owner_alive;
};

namespace {

thread_local std::unordered_map<std::uint64_t, AesGcmCipher::Contexts> t_contexts;

// The last two ciphers this thread used (a session's send and receive cipher, or both ends of a pair), in front of
// the map so the common packet pays no hash lookup. Map nodes never move, so the pointers stay good until their
// entry is erased, and every erase on this thread forgets the entry here first. Ids are never reused.
struct RecentContexts {
  std::uint64_t id[2] = {0, 0};
  AesGcmCipher::Contexts* contexts[2] = {nullptr, nullptr};
  void forget(std::uint64_t cipher_id) {
    for (int i = 0; i < 2; ++i) {
      if (id[i] == cipher_id) {
        id[i] = 0;
        contexts[i] = nullptr;
      }
    }
  }
  AesGcmCipher::Contexts& remember(std::uint64_t cipher_id, AesGcmCipher::Contexts& c) {
    id[1] = id[0];
    contexts[1] = contexts[0];
    id[0] = cipher_id;
    contexts[0] = &c;
    return c;
  }
};
thread_local RecentContexts t_recent;

}  // namespace

AesGcmCipher::AesGcmCipher(std::span<const std::uint8_t> key, bool aes_256)
    : key_(key.begin(), key.end()), aes_256_(aes_256), id_(g_next_cipher_id.fetch_add(1)),
      alive_(std::make_shared<std::atomic<bool>>(true)) {
  // Expand the key on the constructing thread right away, so the first packet does not pay for it.
  (void)contexts();
}

AesGcmCipher::~AesGcmCipher() {
  alive_->store(false);
  t_recent.forget(id_);
  t_contexts.erase(id_);
  OPENSSL_cleanse(key_.data(), key_.size());
}

AesGcmCipher::Contexts& AesGcmCipher::contexts() const {
  if (t_recent.id[0] == id_) return *t_recent.contexts[0];
  if (t_recent.id[1] == id_) return t_recent.remember(id_, *t_recent.contexts[1]);
  auto it = t_contexts.find(id_);
  if (it != t_contexts.end()) return t_recent.remember(id_, it->second);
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
  const EVP_CIPHER* cipher = aes_256_ ? EVP_aes_256_gcm() : EVP_aes_128_gcm();
  Contexts c;
  c.enc.reset(EVP_CIPHER_CTX_new());
  c.dec.reset(EVP_CIPHER_CTX_new());
  c.owner_alive = alive_;
  if (!c.enc || !c.dec || EVP_EncryptInit_ex(c.enc.get(), cipher, nullptr, key_.data(), nullptr) != 1 ||
      EVP_DecryptInit_ex(c.dec.get(), cipher, nullptr, key_.data(), nullptr) != 1) {
    // Without a context no packet can be processed; each operation then reports its failure.
    c.enc.reset();
    c.dec.reset();
  }
  return t_recent.remember(id_, t_contexts.emplace(id_, std::move(c)).first->second);
}

EncryptResult AesGcmCipher::encrypt_with_nonce(ZCPacket& packet,
                                               std::optional<std::span<const std::uint8_t>> nonce) const {
  std::uint8_t* header = packet.mut_peer_manager_header();
  if (header == nullptr) return velmora::err(error(EncryptionErrorKind::PacketTooShort, packet.size()));
  if ((header[9] & FLAG_ENCRYPTED) != 0) {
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
  auto payload = packet.payload();
  if (payload.size() > kMaxPlaintext) return velmora::err(error(EncryptionErrorKind::EncryptionFailed));
  Contexts& c = contexts();
  EVP_CIPHER_CTX* ctx = c.enc.get();
  std::uint8_t tag[kTagSize];
  int out_len = 0;
  if (ctx == nullptr || EVP_EncryptInit_ex(ctx, nullptr, nullptr, nullptr, iv) != 1 ||
      (!payload.empty() &&
       EVP_EncryptUpdate(ctx, payload.data(), &out_len, payload.data(), static_cast<int>(payload.size())) != 1) ||
      EVP_EncryptFinal_ex(ctx, payload.data() + payload.size(), &out_len) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_GET_TAG, kTagSize, tag) != 1) {
    return velmora::err(error(EncryptionErrorKind::EncryptionFailed));
  }
  header[9] |= FLAG_ENCRYPTED;
  ByteBuf& inner = packet.inner();
  inner.reserve(kTailSize);
  inner.append(std::span<const std::uint8_t>(tag, kTagSize));
  inner.append(std::span<const std::uint8_t>(iv, kNonceSize));
  return {};
}

EncryptResult AesGcmCipher::decrypt(ZCPacket& packet) const {
  std::uint8_t* header = packet.mut_peer_manager_header();
  if (header == nullptr) return velmora::err(error(EncryptionErrorKind::PacketTooShort, packet.size()));
  if ((header[9] & FLAG_ENCRYPTED) == 0) return {};
  auto payload = packet.payload();
  if (payload.size() < kTailSize) return velmora::err(error(EncryptionErrorKind::PacketTooShort, payload.size()));
  std::size_t text_len = payload.size() - kTailSize;
  std::uint8_t* text = payload.data();
  std::uint8_t tag[kTagSize];
  std::uint8_t iv[kNonceSize];
  std::memcpy(tag, text + text_len, kTagSize);
  std::memcpy(iv, text + text_len + kTagSize, kNonceSize);
  if (text_len > kMaxPlaintext + kTagSize) {
    std::printf("error: aes-gcm decryption failed: ciphertext too long\n");
    return velmora::err(error(EncryptionErrorKind::DecryptionFailed));
  }
  Contexts& c = contexts();
  EVP_CIPHER_CTX* ctx = c.dec.get();
  int out_len = 0;
  if (ctx == nullptr || EVP_DecryptInit_ex(ctx, nullptr, nullptr, nullptr, iv) != 1 ||
      (text_len > 0 && EVP_DecryptUpdate(ctx, text, &out_len, text, static_cast<int>(text_len)) != 1) ||
      EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_SET_TAG, kTagSize, tag) != 1) {
    return velmora::err(error(EncryptionErrorKind::DecryptionFailed));
  }
  // OpenSSL compares the tag in constant time here.
  if (EVP_DecryptFinal_ex(ctx, text + text_len, &out_len) != 1) {
    // The payload was already run through the key stream: run it through again (CTR mode is its own
    // inverse) so the packet is left exactly as it arrived.
    EVP_CIPHER_CTX* enc = c.enc.get();
    int n = 0;
    if (enc != nullptr && EVP_EncryptInit_ex(enc, nullptr, nullptr, nullptr, iv) == 1 && text_len > 0) {
      (void)EVP_EncryptUpdate(enc, text, &n, text, static_cast<int>(text_len));
    }
    std::printf("error: aes-gcm decryption failed: authentication tag mismatch\n");
    std::fflush(stdout);
    return velmora::err(error(EncryptionErrorKind::DecryptionFailed));
  }
  header[9] &= static_cast<std::uint8_t>(~FLAG_ENCRYPTED);
  packet.inner().truncate(packet.size() - kTailSize);
  return {};
}

}  // namespace tarnwick::tunnel
