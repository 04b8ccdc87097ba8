/*
 * Declares the Encryptor that keeps its own copy of a 16-byte key for its whole life and wipes it
 * on destruction.
 */
#pragma once
#include <array>

#include "tarnwick/tunnel/encrypt/encryptor.hpp"

namespace tarnwick::tunnel {

// A keyed XOR scrambler: hides the payload, authenticates nothing.
class XorCipher final : public Encryptor {
 public:
  explicit XorCipher(const std::array<std::uint8_t, 16>& key) : key_(key) {}
  ~XorCipher() override;
  EncryptResult decrypt(ZCPacket& packet) const override;
  // The nonce is ignored, so equal payloads give equal output.
  EncryptResult encrypt_with_nonce(ZCPacket& packet,
                                   std::optional<std::span<const std::uint8_t>> nonce) const override;

 private:
  std::array<std::uint8_t, 16> key_;
};

}  // namespace tarnwick::tunnel
