#include "velmora/crypto/ed25519.hpp"

#include <openssl/err.h>
#include <openssl/evp.h>

#include <memory>

namespace velmora::crypto {

namespace {

bool verify(std::span<const std::uint8_t> signature, std::span<const std::uint8_t> message,
            std::span<const std::uint8_t> public_key) {
  if (signature.size() != kEd25519SignatureSize || public_key.size() != kEd25519PublicKeySize) return false;
  const std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key(
      EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, public_key.data(), public_key.size()), &EVP_PKEY_free);
  if (!key) return false;
  const std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> context(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
  if (!context || EVP_DigestVerifyInit(context.get(), nullptr, nullptr, nullptr, key.get()) != 1) return false;
  // One-shot: Ed25519 reads the message twice, so OpenSSL offers no streaming form.
  return EVP_DigestVerify(context.get(), signature.data(), signature.size(), message.data(), message.size()) == 1;
}

}  // namespace

bool ed25519_verify(std::span<const std::uint8_t> signature, std::span<const std::uint8_t> message,
                    std::span<const std::uint8_t> public_key) {
  // A refused signature leaves its reasons on this thread's error queue, where the next TLS call would find them:
  // they are taken off again, and only they.
  ERR_set_mark();
  const bool valid = verify(signature, message, public_key);
  ERR_pop_to_mark();
  return valid;
}

}  // namespace velmora::crypto
