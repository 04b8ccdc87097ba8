#pragma once
// HKDF-SHA256 (RFC 5869) from OpenSSL 3: extract and expand in one call.

#include <cstdint>
#include <span>

namespace tarnwick::peers {

// Fills `out` (at most 255 * 32 bytes) from `ikm`, an optional `salt` (empty: no salt, i.e. 32 zero bytes) and
// `info`. Returns false only when OpenSSL cannot run the derivation.
bool hkdf_sha256(std::span<const std::uint8_t> ikm, std::span<const std::uint8_t> salt,
                 std::span<const std::uint8_t> info, std::span<std::uint8_t> out);

}  // namespace tarnwick::peers
