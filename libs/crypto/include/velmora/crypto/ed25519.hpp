#pragma once
// Ed25519 signature checks (RFC 8032, pure Ed25519: the message itself is signed, no prehash, no context), for the
// update feed, the downloaded release and the bundle signatures.
//
// Thread-safe, no state; OpenSSL does the arithmetic.

#include <cstddef>
#include <cstdint>
#include <span>

namespace velmora::crypto {

inline constexpr std::size_t kEd25519PublicKeySize = 32;
inline constexpr std::size_t kEd25519SignatureSize = 64;

// Whether `signature` is a valid signature of `message` under `public_key`. A key or signature of the wrong size,
// a key that is no curve point, or a signature whose scalar is not reduced is no valid signature.
bool ed25519_verify(std::span<const std::uint8_t> signature, std::span<const std::uint8_t> message,
                    std::span<const std::uint8_t> public_key);

}  // namespace velmora::crypto
