#pragma once
// Packet ciphers: they transform everything behind the 16-byte peer header in place and mark flags bit 0.
//
// AES-GCM packet after encryption (no associated data: neither head room nor header is authenticated):
//   | head room | PeerManagerHeader (flags |= 1) | ciphertext (payload length) | tag (16) | nonce (12) |
// XOR packet: same length as the plaintext, payload byte i ^= key[i % 16], flags |= 1, no tail, no integrity.

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "tarnwick/tunnel/packet_def.hpp"
#include "velmora/base/result.hpp"

namespace tarnwick::tunnel {

enum class EncryptionErrorKind { PacketTooShort, DecryptionFailed, EncryptionFailed, InvalidTag };

struct EncryptionError {
  EncryptionErrorKind kind = EncryptionErrorKind::EncryptionFailed;
  std::size_t length = 0;            // PacketTooShort
  std::vector<std::uint8_t> tag;     // InvalidTag
};
// "packet is too short. len: 27", "decryption failed", "encryption failed", "invalid tag. tag: [1, 2]"
std::string display(const EncryptionError& e);
// PacketTooShort(27), DecryptionFailed, EncryptionFailed, InvalidTag([1, 2])
std::string debug_string(const EncryptionError& e);

using EncryptResult = velmora::Result<void, EncryptionError>;

// A shared, immutable packet cipher; any number of tasks and threads may use one at once on different packets.
class Encryptor {
 public:
  virtual ~Encryptor() = default;
  virtual EncryptResult decrypt(ZCPacket& packet) const = 0;
  virtual EncryptResult encrypt(ZCPacket& packet) const { return encrypt_with_nonce(packet, std::nullopt); }
  // Without a nonce this is encrypt(); AES-GCM takes exactly 12 bytes, XOR ignores it.
  virtual EncryptResult encrypt_with_nonce(ZCPacket& packet,
                                           std::optional<std::span<const std::uint8_t>> nonce) const = 0;
};

enum class EncryptionAlgorithm : std::uint8_t { Xor = 0, AesGcm = 1, Aes256Gcm = 2 };
// "xor", "aes-gcm", "aes-256-gcm"
std::string_view to_string(EncryptionAlgorithm algorithm);

// Builds the cipher named `name` (ASCII case ignored); an unknown name warns and gives AES-128-GCM.
std::shared_ptr<const Encryptor> create_encryptor(std::string_view name, const std::array<std::uint8_t, 16>& key_128,
                                                  const std::array<std::uint8_t, 32>& key_256);

}  // namespace tarnwick::tunnel
