/*
 * XORs a packet's payload in place with a repeating 16-byte key. Both directions run the same
 * operation, so the header's encrypted flag alone tells which state the payload is in, and each
 * method checks it first and changes it last.
 */
#include "xor.hpp"

#include <openssl/crypto.h>

#include "velmora/log/log.hpp"

namespace tarnwick::tunnel {

using velmora::log::Level;

namespace {

constexpr std::string_view kTarget = "tarnwick::peers::encrypt::xor";

// Byte 16 meets key[0] again. A second pass with the same key restores the payload.
void apply(const std::array<std::uint8_t, 16>& key, std::span<std::uint8_t> payload) {
  for (std::size_t i = 0; i < payload.size(); ++i) payload[i] ^= key[i % 16];
}

}  // namespace

// OPENSSL_cleanse is not optimised away, as a plain memset on a dying object may be.
XorCipher::~XorCipher() { OPENSSL_cleanse(key_.data(), key_.size()); }

EncryptResult XorCipher::decrypt(ZCPacket& packet) const {
  std::uint8_t* header = packet.mut_peer_manager_header();
  if (header == nullptr) return velmora::err(EncryptionError{EncryptionErrorKind::PacketTooShort, packet.size(), {}});
  if (!header_has_flag(header, FLAG_ENCRYPTED)) return {};
  apply(key_, packet.payload());
  clear_header_flag(header, FLAG_ENCRYPTED);
  return {};
}

EncryptResult XorCipher::encrypt_with_nonce(ZCPacket& packet, std::optional<std::span<const std::uint8_t>>) const {
  std::uint8_t* header = packet.mut_peer_manager_header();
  if (header == nullptr) return velmora::err(EncryptionError{EncryptionErrorKind::PacketTooShort, packet.size(), {}});
  // Another XOR here would bring the plain bytes back under a set flag.
  if (header_has_flag(header, FLAG_ENCRYPTED)) {
    velmora::log::event(Level::Warn, kTarget, "packet is already encrypted", {{"zc_packet", debug_string(packet)}});
    return {};
  }
  apply(key_, packet.payload());
  set_header_flag(header, FLAG_ENCRYPTED);
  return {};
}

}  // namespace tarnwick::tunnel
