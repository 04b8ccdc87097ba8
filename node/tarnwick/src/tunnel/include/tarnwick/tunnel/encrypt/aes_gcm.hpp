#pragma once
#include <atomic>
#include <memory>
#include <vector>

#include <openssl/types.h>

#include "tarnwick/tunnel/encrypt/encryptor.hpp"

namespace tarnwick::tunnel {

// AES-128-GCM or AES-256-GCM with a 96-bit nonce and a 128-bit tag (OpenSSL EVP). Each thread keeps its own
// initialised cipher contexts per cipher object, so the key schedule is expanded once per thread and key and
// no lock is taken per packet.
class AesGcmCipher final : public Encryptor {
 public:
  AesGcmCipher(std::span<const std::uint8_t> key, bool aes_256);
  ~AesGcmCipher() override;
  EncryptResult decrypt(ZCPacket& packet) const override;
  EncryptResult encrypt_with_nonce(ZCPacket& packet,
                                   std::optional<std::span<const std::uint8_t>> nonce) const override;
  bool is_256() const { return aes_256_; }

  struct Contexts;

 private:
  // This thread's keyed context for this cipher (made on first use), or null when OpenSSL could not make one.
  EVP_CIPHER_CTX* context() const;

  std::vector<std::uint8_t> key_;
  bool aes_256_;
  std::uint64_t id_;
  std::shared_ptr<std::atomic<bool>> alive_;
};

}  // namespace tarnwick::tunnel
