#pragma once
// SHA-256 and HMAC-SHA256 for the engine, on OpenSSL's EVP digests: the SHA extensions of the processor make them
// several times faster than a portable implementation, which matters for a handshake's forty-odd hashes. The
// digest is fetched once per process; each thread reuses one context.

#include <cstdint>
#include <initializer_list>
#include <span>

#include "tarnwick/noise/noise.hpp"

namespace tarnwick::noise::detail {

// SHA-256 over the concatenation of `parts`.
Hash sha256(std::initializer_list<std::span<const std::uint8_t>> parts);

// HMAC-SHA256 (RFC 2104) keyed with `key` over the concatenation of `parts`; a key longer than the 64-byte block
// is hashed first.
Hash hmac_sha256(std::span<const std::uint8_t> key, std::initializer_list<std::span<const std::uint8_t>> parts);

// Wipes `bytes` (not optimised away).
void wipe(std::span<std::uint8_t> bytes);

}  // namespace tarnwick::noise::detail
