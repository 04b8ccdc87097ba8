#pragma once
// The 256-bit form of the processor's AES-GCM: two blocks per register through VAES and VPCLMULQDQ (with AVX2),
// the same bytes as the 128-bit form. Only call the functions below when `aes_gcm_vaes_available()` said yes and
// the keys were expanded by `aes_gcm_ni_expand`.
#include <cstddef>
#include <cstdint>

#include "tarnwick/tunnel/encrypt/aes_gcm.hpp"

namespace tarnwick::tunnel {

// Whether this processor offers VAES, VPCLMULQDQ and AVX2 and the operating system saves the 256-bit registers
// (asked once per process), on top of what the 128-bit form needs.
bool aes_gcm_vaes_available();

void aes_gcm_vaes_seal(const AesGcmKeys& keys, const std::uint8_t* nonce, std::uint8_t* text, std::size_t len,
                       std::uint8_t* tag);

bool aes_gcm_vaes_open(const AesGcmKeys& keys, const std::uint8_t* nonce, std::uint8_t* text, std::size_t len,
                       const std::uint8_t* tag);

}  // namespace tarnwick::tunnel
