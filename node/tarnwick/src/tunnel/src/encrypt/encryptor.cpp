/*
 * Turns a configured algorithm name into a shared, ready-keyed cipher and gives algorithms and
 * encryption errors their text. create_encryptor picks the cipher, and its fallback warning takes
 * the default's name from to_string, so the log uses the same spelling. An error has two
 * renderings: display words it for a reader, debug_string writes the variant with its value.
 */
#include "tarnwick/tunnel/encrypt/encryptor.hpp"

#include "tarnwick/tunnel/encrypt/aes_gcm.hpp"
#include "velmora/base/text_case.hpp"
#include "velmora/log/log.hpp"
#include "xor.hpp"

namespace tarnwick::tunnel {

using velmora::log::Level;

namespace {

// Bytes are written in decimal: {1, 255} gives "[1, 255]" and an empty tag gives "[]".
std::string tag_list(const std::vector<std::uint8_t>& tag) {
  std::string out = "[";
  for (std::size_t i = 0; i < tag.size(); ++i) {
    if (i > 0) out += ", ";
    out += std::to_string(tag[i]);
  }
  return out + "]";
}

}  // namespace

std::string display(const EncryptionError& e) {
  switch (e.kind) {
    case EncryptionErrorKind::PacketTooShort: return "packet is too short. len: " + std::to_string(e.length);
    case EncryptionErrorKind::DecryptionFailed: return "decryption failed";
    case EncryptionErrorKind::EncryptionFailed: return "encryption failed";
    case EncryptionErrorKind::InvalidTag: return "invalid tag. tag: " + tag_list(e.tag);
  }
  return "?";
}

std::string debug_string(const EncryptionError& e) {
  switch (e.kind) {
    case EncryptionErrorKind::PacketTooShort: return "PacketTooShort(" + std::to_string(e.length) + ")";
    case EncryptionErrorKind::DecryptionFailed: return "DecryptionFailed";
    case EncryptionErrorKind::EncryptionFailed: return "EncryptionFailed";
    case EncryptionErrorKind::InvalidTag: return "InvalidTag(" + tag_list(e.tag) + ")";
  }
  return "?";
}

std::string_view to_string(EncryptionAlgorithm algorithm) {
  switch (algorithm) {
    case EncryptionAlgorithm::Xor: return "xor";
    case EncryptionAlgorithm::AesGcm: return "aes-gcm";
    case EncryptionAlgorithm::Aes256Gcm: return "aes-256-gcm";
  }
  return "?";
}

// Names match without regard to ASCII case, and each cipher gets the key of its own length. An
// unknown name, the empty one included, is no error: it is logged and then shares the last line
// with "aes-gcm", so a caller gets a working 128-bit cipher and never a null pointer.
std::shared_ptr<const Encryptor> create_encryptor(std::string_view name, const std::array<std::uint8_t, 16>& key_128,
                                                  const std::array<std::uint8_t, 32>& key_256) {
  if (velmora::equal_ignoring_ascii_case(name, "aes-256-gcm")) return std::make_shared<AesGcmCipher>(key_256, true);
  if (velmora::equal_ignoring_ascii_case(name, "xor")) return std::make_shared<XorCipher>(key_128);
  if (!velmora::equal_ignoring_ascii_case(name, "aes-gcm")) {
    velmora::log::event(Level::Warn, "CORE",
                        "Unknown encryption algorithm: " + std::string(name) + ", falling back to default " +
                            std::string(to_string(EncryptionAlgorithm::AesGcm)));
  }
  return std::make_shared<AesGcmCipher>(key_128, false);
}

}  // namespace tarnwick::tunnel
