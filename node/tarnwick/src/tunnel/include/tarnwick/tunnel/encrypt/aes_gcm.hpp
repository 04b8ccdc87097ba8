#pragma once
#include <atomic>
#include <cstdint>
#include <memory>
#include <vector>

#include <openssl/types.h>

#include "tarnwick/tunnel/encrypt/encryptor.hpp"

namespace tarnwick::tunnel {

// The key material of the processor path: the AES round keys and the GHASH key H with H^2..H^8, as that path
// holds them. Plain bytes, written once when a cipher is made.
struct AesGcmKeys {
  alignas(16) std::uint8_t round_keys[15][16];
  alignas(16) std::uint8_t h_powers[8][16];
  int rounds;
  // Seal and open run two blocks per register (VAES and VPCLMULQDQ) rather than one.
  bool wide;
};

// Which implementation a cipher runs on. `Best` takes the processor's AES and carry-less multiply instructions
// when the processor has them (their 256-bit form where it has that too), else OpenSSL; `OpenSsl` forces OpenSSL
// and `Processor128` the 128-bit form of the instructions even where the 256-bit one exists (for tests and
// benchmarks that compare them; without the instructions it runs on OpenSSL as `Best` does).
enum class AesGcmBackend : std::uint8_t { Best, OpenSsl, Processor128 };

// AES-128-GCM or AES-256-GCM with a 96-bit nonce and a 128-bit tag. On the processor path the key schedule and
// the GHASH key are computed in the constructor and never change, so one object serves any number of threads
// with no per-thread state. On the OpenSSL path each thread keeps its own initialised cipher context per cipher
// object, so the key schedule is expanded once per thread and key and no lock is taken per packet.
class AesGcmCipher final : public Encryptor {
 public:
  AesGcmCipher(std::span<const std::uint8_t> key, bool aes_256, AesGcmBackend backend = AesGcmBackend::Best);
  ~AesGcmCipher() override;
  AesGcmCipher(const AesGcmCipher&) = delete;
  AesGcmCipher& operator=(const AesGcmCipher&) = delete;
  EncryptResult decrypt(ZCPacket& packet) const override;
  EncryptResult encrypt_with_nonce(ZCPacket& packet,
                                   std::optional<std::span<const std::uint8_t>> nonce) const override;
  bool is_256() const { return aes_256_; }
  // True when this cipher runs on the processor's instructions rather than OpenSSL.
  bool on_processor() const { return on_processor_; }
  // True when it runs on their 256-bit form (two blocks per register).
  bool on_processor_wide() const { return on_processor_ && keys_.wide; }

  struct Contexts;

 private:
  // This thread's keyed context for this cipher (made on first use), or null when OpenSSL could not make one.
  EVP_CIPHER_CTX* context() const;

  bool on_processor_ = false;
  bool aes_256_;
  // The OpenSSL path only: this object's id among the thread contexts, the key, and whether the object still
  // lives. Kept next to the object's start, so that path touches no more of the object than it did.
  std::uint64_t id_ = 0;
  std::vector<std::uint8_t> key_;
  std::shared_ptr<std::atomic<bool>> alive_;
  // The processor path only.
  AesGcmKeys keys_{};
};

}  // namespace tarnwick::tunnel
