#pragma once
// AES-GCM (96-bit nonce, no associated data, 16-byte tag) on the processor's AES and carry-less multiply
// instructions. Only call the functions below when `aes_gcm_ni_available()` said yes.
#include <cstddef>
#include <cstdint>

#include "tarnwick/tunnel/encrypt/aes_gcm.hpp"

namespace tarnwick::tunnel {

// Whether this processor offers AES-NI, PCLMULQDQ, SSSE3 and SSE4.1 (asked once per process).
bool aes_gcm_ni_available();

// Expands a 16-byte (AES-128) or 32-byte (AES-256) key and derives the GHASH key and its powers. With
// `allow_wide`, seal and open take the 256-bit form where the processor has it (aes_gcm_vaes.hpp); the bytes are
// the same either way.
void aes_gcm_ni_expand(AesGcmKeys& keys, const std::uint8_t* key, bool aes_256, bool allow_wide);

// Encrypts `len` bytes at `text` in place under the 12-byte `nonce` and writes the 16-byte tag to `tag`.
// `len` stays within the cipher's limit of 2^36 - 32 bytes (the caller checks).
void aes_gcm_ni_seal(const AesGcmKeys& keys, const std::uint8_t* nonce, std::uint8_t* text, std::size_t len,
                     std::uint8_t* tag);

// Decrypts `len` bytes at `text` in place when `tag` is theirs (compared in constant time). False on a mismatch,
// with `text` given back as it came.
bool aes_gcm_ni_open(const AesGcmKeys& keys, const std::uint8_t* nonce, std::uint8_t* text, std::size_t len,
                     const std::uint8_t* tag);

}  // namespace tarnwick::tunnel
