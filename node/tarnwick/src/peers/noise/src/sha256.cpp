/*
 * Streams the parts through OpenSSL one by one, so callers need not join them into one buffer.
 * Both hash functions draw on the same per-thread context and start it afresh, so only one hash
 * can be in progress on a thread at a time. A failed fetch, allocation or init aborts the process,
 * which leaves callers no error to handle.
 */
#include "sha256.hpp"

#include <openssl/crypto.h>
#include <openssl/evp.h>

#include <cstdlib>
#include <memory>

namespace tarnwick::noise::detail {

namespace {

constexpr std::size_t kBlock = 64;

const EVP_MD* digest() {
  static EVP_MD* md = EVP_MD_fetch(nullptr, "SHA256", nullptr);
  if (md == nullptr) std::abort();  // OpenSSL without SHA-256 cannot run any handshake
  return md;
}

struct CtxFree {
  void operator()(EVP_MD_CTX* ctx) const { EVP_MD_CTX_free(ctx); }
};

EVP_MD_CTX* thread_context() {
  thread_local std::unique_ptr<EVP_MD_CTX, CtxFree> ctx(EVP_MD_CTX_new());
  if (!ctx) std::abort();
  return ctx.get();
}

}  // namespace

Hash sha256(std::initializer_list<std::span<const std::uint8_t>> parts) {
  EVP_MD_CTX* ctx = thread_context();
  Hash out{};
  unsigned int len = 0;
  if (EVP_DigestInit_ex2(ctx, digest(), nullptr) != 1) std::abort();
  for (auto part : parts) {
    if (!part.empty()) EVP_DigestUpdate(ctx, part.data(), part.size());
  }
  EVP_DigestFinal_ex(ctx, out.data(), &len);
  return out;
}

Hash hmac_sha256(std::span<const std::uint8_t> key, std::initializer_list<std::span<const std::uint8_t>> parts) {
  // Zero-filled, so a short key comes out padded to the block: a 32-byte key leaves 32 zero bytes
  // behind it.
  std::uint8_t block[kBlock] = {};
  if (key.size() > kBlock) {
    Hash hashed = sha256({key});
    std::copy(hashed.begin(), hashed.end(), block);
    wipe(hashed);
  } else if (!key.empty()) {
    std::copy(key.begin(), key.end(), block);
  }
  std::uint8_t pad[kBlock];
  for (std::size_t i = 0; i < kBlock; ++i) pad[i] = block[i] ^ 0x36;
  // Start the inner hash only after the long-key hash above, because sha256() resets this same
  // context. The outer hash likewise waits until the inner one is finalised.
  EVP_MD_CTX* ctx = thread_context();
  unsigned int len = 0;
  Hash inner{};
  if (EVP_DigestInit_ex2(ctx, digest(), nullptr) != 1) std::abort();
  EVP_DigestUpdate(ctx, pad, kBlock);
  for (auto part : parts) {
    if (!part.empty()) EVP_DigestUpdate(ctx, part.data(), part.size());
  }
  EVP_DigestFinal_ex(ctx, inner.data(), &len);
  for (std::size_t i = 0; i < kBlock; ++i) pad[i] = block[i] ^ 0x5c;
  Hash out = sha256({std::span<const std::uint8_t>(pad, kBlock), inner});
  wipe(block);
  wipe(pad);
  wipe(inner);
  return out;
}

void wipe(std::span<std::uint8_t> bytes) { OPENSSL_cleanse(bytes.data(), bytes.size()); }

}  // namespace tarnwick::noise::detail
