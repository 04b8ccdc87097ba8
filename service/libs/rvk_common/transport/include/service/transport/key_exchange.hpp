#pragma once
// The service's side of the signed key exchange with the rendezvous server.
//
// The server offers KeyExchange{keys = [Ed25519-signed ephemeral Curve25519 public key], version, signed_params};
// the service answers KeyExchange{keys = [own ephemeral public key, box-sealed 32-byte session key], version 0 or
// 1} and installs the session key in its stream (version 0: one key both ways; version 1: one BLAKE2b-derived key
// per direction). The secure handshake that drives these steps belongs to the rendezvous client.

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

#include "service/protocol/rendezvous.hpp"
#include "service/transport/byte_buffer.hpp"
#include "service/transport/io_error.hpp"
#include "service/transport/secret_key.hpp"
#include "service/transport/session_cipher.hpp"
#include "velmora/base/result.hpp"

namespace service::transport {

using PublicKey = std::array<uint8_t, 32>;

// Fixed labels shared with the rendezvous server and the device-authentication peer.
inline constexpr std::string_view kParameterLabel = "VMKX-PARAMS";                                     // 11 bytes
inline constexpr std::string_view kDerivationLabel = "VMKX-DIR";                                       // 8 bytes
inline constexpr std::string_view kChannelLabel = "velmora-rendezvous-webrtc-channel-binding-v01";    // 45 bytes
static_assert(kParameterLabel.size() == 11 && kDerivationLabel.size() == 8 && kChannelLabel.size() == 45);

// What both sides feed into the version-1 derivation.
struct KeyExchangeTranscript {
  velmora::Bytes initiator_public_key;  // the service's ephemeral key (it made the session key)
  velmora::Bytes responder_public_key;  // the server's ephemeral key, taken from `keys`
  uint32_t offered_version = 0;
  uint32_t version = 0;  // in force: 0 or 1
};

struct SymmetricKeyMessage {
  PublicKey public_key;                // the service's ephemeral public key
  std::array<uint8_t, 48> sealed_key;  // tag then encrypted session key
  SecretKey session_key;
};

// Passes a verified 32-byte key through; an absent one is "Wrong their public length in key exchange".
velmora::Result<PublicKey, IoError> key_exchange_public_length_error(const std::optional<PublicKey>& key);

// The parameters inside a verified `signed_params` text (label, then a KeyExchangeParams); absent when the text
// is missing, too short, wrongly labelled or does not decode.
std::optional<protocol::KeyExchangeParams> parse_key_exchange_params(
    const std::optional<std::span<const uint8_t>>& verified_text);

// A fresh Curve25519 pair and random session key, sealed to `their_public` with a nonce of 24 zero bytes; the
// secret key is wiped before returning. A low-order key, which libsodium refuses to seal to, fails with
// "invalid public key in key exchange".
velmora::Result<SymmetricKeyMessage, IoError> create_symmetric_key_message(const PublicKey& their_public);

// Keyed BLAKE2b-256 (key = session key) over: derivation label, direction byte, offered_version (4 bytes LE),
// version (4 bytes LE), initiator public key, responder public key. Direction 1: initiator to responder.
velmora::Result<SecretKey, IoError> derive_direction_key(const SecretKey& session_key, uint8_t direction,
                                                         const KeyExchangeTranscript& transcript);

// Both direction keys as a cipher: the initiator sends with k1 and receives with k2, the responder the reverse.
// The session key is wiped in every case.
velmora::Result<SessionCipher, IoError> derive_session_cipher(SecretKey session_key, bool initiator,
                                                              const KeyExchangeTranscript& transcript);

// BLAKE2b-256 over the channel label and the cipher's two keys in ascending byte order (the send key twice when
// there is no receive key): the same on both ends of a channel.
std::optional<std::array<uint8_t, 32>> channel_binding_digest(const SessionCipher& cipher);

}  // namespace service::transport
