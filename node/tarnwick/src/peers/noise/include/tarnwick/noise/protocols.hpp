#pragma once
// The node's three uses of Noise: the handshake of a direct peer connection (XX), the handshake of a relay
// session between peers without a direct connection (IK), and the exchange through which a configuration server
// hands the node the root key of its secure link (NN). Each has its protocol name and its prologue, fixed ASCII
// labels that every node (and the configuration server) uses; the prologues differ, so a message of one handshake
// never passes as another.

#include <cstdint>
#include <span>
#include <string_view>

namespace tarnwick::noise {

inline constexpr std::string_view kPeerConnProtocol = "Noise_XX_25519_ChaChaPoly_SHA256";
inline constexpr std::string_view kRelayProtocol = "Noise_IK_25519_ChaChaPoly_SHA256";
inline constexpr std::string_view kWebClientProtocol = "Noise_NN_25519_ChaChaPoly_SHA256";

// 23 bytes.
inline constexpr std::string_view kPeerConnPrologue = "tarnwick-peerconn-noise";
// 20 bytes.
inline constexpr std::string_view kRelayPrologue = "tarnwick-relay-ik-v1";

// 27 bytes: the program, the web client, version 1 of its handshake.
inline constexpr std::string_view kWebClientPrologue = "tarnwick-webclient-noise-v1";

static_assert(kPeerConnPrologue.size() == 23);
static_assert(kWebClientPrologue.size() == 27);
static_assert(kRelayPrologue.size() == 20);

inline std::span<const std::uint8_t> bytes_of_label(std::string_view label) {
  return {reinterpret_cast<const std::uint8_t*>(label.data()), label.size()};
}

}  // namespace tarnwick::noise
