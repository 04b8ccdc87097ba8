#pragma once
// The network-secret digest and the packet data keys. Bit-exact across nodes: two nodes that derive these
// differently cannot join one network.
//
// All three use SipHash-1-3 with the all-zero key as a streaming hasher and build their output from 8-byte
// blocks, each block the hasher's current 64-bit value stored big-endian.

#include <array>
#include <cstdint>
#include <span>
#include <string_view>

namespace tarnwick::common {

// The fixed 19-byte label of the 256-bit data key: the program name and a suffix naming the key. Every node of a
// deployment must use the same bytes.
inline constexpr std::string_view kDataKeyLabel = "tarnwick-corekey256";
static_assert(kDataKeyLabel.size() == 19);

// Fills `out` (a multiple of 8 bytes; 16 and 32 are used) with the digest of first || second: block 0 hashes
// first || second, and after each block the whole output so far is appended to the stream. A length that is not
// a multiple of 8 is a broken precondition: the process stops with "digest length must be multiple of 8".
void derive_secret_digest(std::span<const std::uint8_t> first, std::span<const std::uint8_t> second,
                          std::span<std::uint8_t> out);
void derive_secret_digest(std::string_view first, std::string_view second, std::span<std::uint8_t> out);

// The 32-byte digest of a network name and secret (what a NetworkIdentity carries).
std::array<std::uint8_t, 32> network_secret_digest(std::string_view network_name, std::string_view network_secret);

// The 16-byte key of the "aes-gcm" and "xor" packet ciphers: derive_secret_digest(secret, "", 16).
std::array<std::uint8_t, 16> derive_data_key_128(std::string_view network_secret);

// The 32-byte key of the "aes-256-gcm" cipher: the stream secret || label, and before block i the key bytes so
// far and the byte i are appended.
std::array<std::uint8_t, 32> derive_data_key_256(std::string_view network_secret,
                                                 std::string_view label = kDataKeyLabel);

}  // namespace tarnwick::common
