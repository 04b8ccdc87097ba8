#pragma once
// The node's two uses of Noise: the handshake of a direct peer connection (XX) and the handshake of a relay
// session between peers without a direct connection (IK). Each has its protocol name and its prologue, fixed
// ASCII labels that every node uses; the two prologues differ, so a message of one handshake never passes as the
// other.

#include <cstdint>
#include <span>
#include <string_view>

namespace tarnwick::noise {

inline constexpr std::string_view kPeerConnProtocol = "Noise_XX_25519_ChaChaPoly_SHA256";
inline constexpr std::string_view kRelayProtocol = "Noise_IK_25519_ChaChaPoly_SHA256";

// 23 bytes.
inline constexpr std::string_view kPeerConnPrologue = "tarnwick-peerconn-noise";
// 20 bytes.
inline constexpr std::string_view kRelayPrologue = "tarnwick-relay-ik-v1";

static_assert(kPeerConnPrologue.size() == 23);
static_assert(kRelayPrologue.size() == 20);

inline std::span<const std::uint8_t> bytes_of_label(std::string_view label) {
  return {reinterpret_cast<const std::uint8_t*>(label.data()), label.size()};
}

}  // namespace tarnwick::noise
