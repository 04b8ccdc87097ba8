#pragma once
// The 128-bit building blocks of the processor's AES-GCM: block loads, AES rounds, GHASH multiplies and their
// reduction, counter mode, shared by the 128-bit form (aes_gcm_ni.cpp) and the 256-bit one (aes_gcm_vaes.cpp).
// Included only by those two files, which are the only ones that run these instructions.
#include <immintrin.h>

#include <cstddef>
#include <cstdint>

#include "tarnwick/tunnel/encrypt/aes_gcm.hpp"

// Only these functions carry the instruction set extensions: the rest of the program keeps the baseline, and
// nothing here runs unless the processor said it has them.
#define TW_NI __attribute__((target("aes,pclmul,ssse3,sse4.1")))
#define TW_NI_INLINE __attribute__((target("aes,pclmul,ssse3,sse4.1"), always_inline)) inline

namespace tarnwick::tunnel::gcm_blocks {

// Reverses the 16 bytes of a block. GCM numbers the bits of a block from the most significant bit of its first
// byte; reversed, a block is a 128-bit integer whose bit 127 is the coefficient of x^0 and bit 0 that of x^127
// (the field element with its bits reflected), which is what the carry-less multiply below works on.
TW_NI_INLINE __m128i reverse_bytes(__m128i x) {
  return _mm_shuffle_epi8(x, _mm_set_epi8(0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15));
}

TW_NI_INLINE __m128i load(const std::uint8_t* p) { return _mm_loadu_si128(reinterpret_cast<const __m128i*>(p)); }
TW_NI_INLINE void store(std::uint8_t* p, __m128i x) { _mm_storeu_si128(reinterpret_cast<__m128i*>(p), x); }


TW_NI_INLINE __m128i encrypt_block(const AesGcmKeys& keys, __m128i x) {
  x = _mm_xor_si128(x, load(keys.round_keys[0]));
  for (int r = 1; r < keys.rounds; ++r) x = _mm_aesenc_si128(x, load(keys.round_keys[r]));
  return _mm_aesenclast_si128(x, load(keys.round_keys[keys.rounds]));
}

// ---- GHASH (GF(2^128) modulo x^128 + x^7 + x^2 + x + 1, bits reflected as described at reverse_bytes) ----

// A product before reduction: low, middle (at bits 64..191) and high 128-bit parts. Products are summed here
// and reduced once, so a run of blocks times the powers of H costs one reduction.
struct Wide {
  __m128i lo, mid, hi;
};

TW_NI_INLINE void multiply_add(Wide& acc, __m128i a, __m128i b) {
  acc.lo = _mm_xor_si128(acc.lo, _mm_clmulepi64_si128(a, b, 0x00));
  acc.hi = _mm_xor_si128(acc.hi, _mm_clmulepi64_si128(a, b, 0x11));
  acc.mid =
      _mm_xor_si128(acc.mid, _mm_xor_si128(_mm_clmulepi64_si128(a, b, 0x01), _mm_clmulepi64_si128(a, b, 0x10)));
}

TW_NI_INLINE Wide wide_zero() { return {_mm_setzero_si128(), _mm_setzero_si128(), _mm_setzero_si128()}; }

// x0 xor x0 * (x^1 + x^2 + x^7) in reflected bits, where multiplying by x^k is a right shift by k; the bits shifted
// out at the bottom are left to the caller.
TW_NI_INLINE __m128i times_poly_low(__m128i x0) {
  const __m128i in_lane =
      _mm_xor_si128(_mm_xor_si128(_mm_srli_epi64(x0, 1), _mm_srli_epi64(x0, 2)), _mm_srli_epi64(x0, 7));
  const __m128i across =
      _mm_xor_si128(_mm_xor_si128(_mm_slli_epi64(x0, 63), _mm_slli_epi64(x0, 62)), _mm_slli_epi64(x0, 57));
  return _mm_xor_si128(_mm_xor_si128(x0, in_lane), _mm_srli_si128(across, 8));
}

// Reduces a 256-bit product to a field element. In reflected bits the upper 128 bits hold the coefficients of
// x^0..x^127 and the lower 128 those of x^128..x^255 (u, times x^128). With x^128 = 1 + x + x^2 + x^7, the
// result is the upper half xor u * (1 + x + x^2 + x^7); the terms of u * (x + x^2 + x^7) beyond x^127 (at most
// x^134) fold back the same way, so they are added to u before multiplying.
TW_NI_INLINE __m128i reduce(const Wide& w) {
  __m128i x0 = _mm_xor_si128(w.lo, _mm_slli_si128(w.mid, 8));
  __m128i x1 = _mm_xor_si128(w.hi, _mm_srli_si128(w.mid, 8));
  // The carry-less product of two reflected 128-bit values is the reflected 255-bit product: one bit short of
  // a 256-bit reflection, so the whole product moves up by one bit.
  const __m128i top0 = _mm_srli_epi64(x0, 63);
  const __m128i top1 = _mm_srli_epi64(x1, 63);
  x0 = _mm_or_si128(_mm_slli_epi64(x0, 1), _mm_slli_si128(top0, 8));
  x1 = _mm_or_si128(_mm_or_si128(_mm_slli_epi64(x1, 1), _mm_slli_si128(top1, 8)), _mm_srli_si128(top0, 8));
  // u's coefficients of x^127, x^126..x^121 (the low bits of x0) times x, x^2, x^7 land on x^128..x^134, which
  // fold to x^0..x^6: a left shift by 127, 126 and 121, i.e. into the upper 64-bit lane only.
  const __m128i spill =
      _mm_xor_si128(_mm_xor_si128(_mm_slli_epi64(x0, 63), _mm_slli_epi64(x0, 62)), _mm_slli_epi64(x0, 57));
  x0 = _mm_xor_si128(x0, _mm_slli_si128(spill, 8));
  return _mm_xor_si128(x1, times_poly_low(x0));
}

TW_NI_INLINE __m128i multiply(__m128i a, __m128i b) {
  Wide w = wide_zero();
  multiply_add(w, a, b);
  return reduce(w);
}

// Karatsuba's form of multiply_add: the middle part as one product of the halves' sums (`b_sum` holds b's two
// halves xored, in its low lane), put right once for a whole run by karatsuba_finish: three multiplies a block
// instead of four.
TW_NI_INLINE void multiply_add_sum(Wide& acc, __m128i a, __m128i b, __m128i b_sum) {
  acc.lo = _mm_xor_si128(acc.lo, _mm_clmulepi64_si128(a, b, 0x00));
  acc.hi = _mm_xor_si128(acc.hi, _mm_clmulepi64_si128(a, b, 0x11));
  const __m128i a_sum = _mm_xor_si128(a, _mm_shuffle_epi32(a, 0x4e));
  acc.mid = _mm_xor_si128(acc.mid, _mm_clmulepi64_si128(a_sum, b_sum, 0x00));
}

// (a_lo + a_hi)(b_lo + b_hi) summed over the run holds the low and high products too: taken out, the middle part
// is multiply_add's.
TW_NI_INLINE __m128i reduce_sums(Wide w) {
  w.mid = _mm_xor_si128(w.mid, _mm_xor_si128(w.lo, w.hi));
  return reduce(w);
}

// The halves of each power of H xored, for multiply_add_sum (computed per message: a few instructions against
// a multiply saved on every block).
struct PowerSums {
  __m128i at[8];
};

TW_NI_INLINE PowerSums power_sums(const AesGcmKeys& keys) {
  PowerSums sums;
#pragma GCC unroll 8
  for (int i = 0; i < 8; ++i) {
    const __m128i h = load(keys.h_powers[i]);
    sums.at[i] = _mm_xor_si128(h, _mm_shuffle_epi32(h, 0x4e));
  }
  return sums;
}

// Absorbs N blocks at once: ((y + c1) H + c2) H ... = (y + c1) H^N + c2 H^(N-1) + ... + cN H, one reduction.
template <int N>
TW_NI_INLINE __m128i absorb_blocks(const AesGcmKeys& keys, const PowerSums& sums, __m128i y,
                                   const std::uint8_t* data) {
  Wide w = wide_zero();
  multiply_add_sum(w, _mm_xor_si128(y, reverse_bytes(load(data))), load(keys.h_powers[N - 1]), sums.at[N - 1]);
#pragma GCC unroll 8
  for (int i = 1; i < N; ++i) {
    multiply_add_sum(w, reverse_bytes(load(data + 16 * i)), load(keys.h_powers[N - 1 - i]), sums.at[N - 1 - i]);
  }
  return reduce_sums(w);
}

// The GHASH state `y` after absorbing `len` more bytes (the last block zero padded).
TW_NI_INLINE __m128i ghash_update(const AesGcmKeys& keys, const PowerSums& sums, __m128i y, const std::uint8_t* data,
                                  std::size_t len) {
  const __m128i h1 = load(keys.h_powers[0]);
  for (; len >= 128; data += 128, len -= 128) y = absorb_blocks<8>(keys, sums, y, data);
  if (len >= 64) {
    y = absorb_blocks<4>(keys, sums, y, data);
    data += 64;
    len -= 64;
  }
  for (; len >= 16; data += 16, len -= 16) y = multiply(_mm_xor_si128(y, reverse_bytes(load(data))), h1);
  if (len > 0) {
    alignas(16) std::uint8_t last[16] = {};
    for (std::size_t i = 0; i < len; ++i) last[i] = data[i];
    y = multiply(_mm_xor_si128(y, reverse_bytes(load(last))), h1);
  }
  return y;
}

// The last GHASH step: the length block is 64 bits of zero (associated data) and the text's bit length, both
// big-endian; reflected, that is the bit length as the low 64-bit lane. The state and the result are in
// reflected bits.
TW_NI_INLINE __m128i ghash_lengths(const AesGcmKeys& keys, __m128i y, std::size_t total) {
  const __m128i lengths = _mm_set_epi64x(0, static_cast<long long>(static_cast<std::uint64_t>(total) * 8));
  return multiply(_mm_xor_si128(y, lengths), load(keys.h_powers[0]));
}

// ---- counter mode ----

// Counter block i: the nonce followed by i as a 32-bit big-endian number.
TW_NI_INLINE __m128i counter_block(__m128i nonce_block, std::uint32_t i) {
  return _mm_insert_epi32(nonce_block, static_cast<int>(__builtin_bswap32(i)), 3);
}

// The nonce in a block's first 12 bytes (the last four are left for the counter).
TW_NI_INLINE __m128i nonce_block(const std::uint8_t* nonce) {
  alignas(16) std::uint8_t block[16] = {};
  for (int i = 0; i < 12; ++i) block[i] = nonce[i];
  return load(block);
}

// XORs N blocks at `data` with the key stream of counter blocks `counter`, `counter` + 1, ...: N independent
// chains of rounds in flight keep the AES unit busy.
template <int N>
TW_NI_INLINE void apply_key_stream_blocks(const AesGcmKeys& keys, __m128i nonce, std::uint8_t* data,
                                          std::uint32_t counter) {
  __m128i rk = load(keys.round_keys[0]);
  __m128i b[N];
#pragma GCC unroll 8
  for (int i = 0; i < N; ++i) b[i] = _mm_xor_si128(counter_block(nonce, counter + i), rk);
  for (int r = 1; r < keys.rounds; ++r) {
    rk = load(keys.round_keys[r]);
#pragma GCC unroll 8
    for (int i = 0; i < N; ++i) b[i] = _mm_aesenc_si128(b[i], rk);
  }
  rk = load(keys.round_keys[keys.rounds]);
#pragma GCC unroll 8
  for (int i = 0; i < N; ++i) {
    store(data + 16 * i, _mm_xor_si128(load(data + 16 * i), _mm_aesenclast_si128(b[i], rk)));
  }
}

// XORs `len` bytes with the key stream of counter blocks `counter`, `counter` + 1, ... (block 1 is kept for the
// tag, so a message starts at 2). The counter wraps within its 32 bits, as GCM's increment does.
TW_NI_INLINE void apply_key_stream(const AesGcmKeys& keys, __m128i nonce, std::uint8_t* data, std::size_t len,
                                   std::uint32_t counter = 2) {
  for (; len >= 128; data += 128, len -= 128, counter += 8) apply_key_stream_blocks<8>(keys, nonce, data, counter);
  for (; len >= 64; data += 64, len -= 64, counter += 4) apply_key_stream_blocks<4>(keys, nonce, data, counter);
  for (; len >= 16; data += 16, len -= 16, ++counter) {
    store(data, _mm_xor_si128(load(data), encrypt_block(keys, counter_block(nonce, counter))));
  }
  if (len > 0) {
    alignas(16) std::uint8_t stream[16];
    store(stream, encrypt_block(keys, counter_block(nonce, counter)));
    for (std::size_t i = 0; i < len; ++i) data[i] ^= stream[i];
  }
}

// ---- both in one pass ----

// Counter mode over the 8 blocks at `data` (counter blocks from `counter`) and, between its rounds, the 8 blocks
// at `hashed` absorbed into the GHASH state `y` (with kAbsorb). The rounds and the carry-less multiplies run on
// different units of the processor, so together they take little more than the longer of the two, where one pass
// after the other takes both. `hashed` is either `data` itself (every block is read before the key stream is
// written over it: decryption hashes the ciphertext it replaces) or the 8 blocks before it (encryption hashes
// what the previous step wrote).
template <bool kAbsorb>
TW_NI_INLINE void crypt_and_absorb_8(const AesGcmKeys& keys, const PowerSums& sums, __m128i nonce,
                                     std::uint8_t* data, std::uint32_t counter, const std::uint8_t* hashed,
                                     __m128i& y) {
  __m128i rk = load(keys.round_keys[0]);
  __m128i b[8];
#pragma GCC unroll 8
  for (int i = 0; i < 8; ++i) b[i] = _mm_xor_si128(counter_block(nonce, counter + i), rk);
  Wide w = wide_zero();
  // Rounds 1 to 8 (every key size has at least 9 before the last), one block of GHASH with each.
#pragma GCC unroll 8
  for (int r = 1; r <= 8; ++r) {
    rk = load(keys.round_keys[r]);
#pragma GCC unroll 8
    for (int i = 0; i < 8; ++i) b[i] = _mm_aesenc_si128(b[i], rk);
    if constexpr (kAbsorb) {
      const int i = r - 1;
      __m128i block = reverse_bytes(load(hashed + 16 * i));
      if (i == 0) block = _mm_xor_si128(block, y);
      multiply_add_sum(w, block, load(keys.h_powers[7 - i]), sums.at[7 - i]);
    }
  }
  for (int r = 9; r < keys.rounds; ++r) {
    rk = load(keys.round_keys[r]);
#pragma GCC unroll 8
    for (int i = 0; i < 8; ++i) b[i] = _mm_aesenc_si128(b[i], rk);
  }
  if constexpr (kAbsorb) y = reduce_sums(w);
  rk = load(keys.round_keys[keys.rounds]);
#pragma GCC unroll 8
  for (int i = 0; i < 8; ++i) {
    store(data + 16 * i, _mm_xor_si128(load(data + 16 * i), _mm_aesenclast_si128(b[i], rk)));
  }
}

// The tag's 16 bytes from the final GHASH state: that state xor the encrypted first counter block.
TW_NI_INLINE __m128i tag_from(const AesGcmKeys& keys, __m128i nonce, __m128i y) {
  return _mm_xor_si128(reverse_bytes(y), encrypt_block(keys, counter_block(nonce, 1)));
}

// The end of an open, shared by both forms: true when the tag matches. Every byte of the difference is looked at,
// whatever the first one says (no early exit). On a mismatch, counter mode being its own inverse, the key stream
// once more gives back the packet exactly as it arrived.
TW_NI_INLINE bool tag_matches_else_restore(const AesGcmKeys& keys, __m128i nonce, __m128i y, std::uint8_t* text,
                                           std::size_t len, const std::uint8_t* tag) {
  const __m128i diff = _mm_xor_si128(tag_from(keys, nonce, ghash_lengths(keys, y, len)), load(tag));
  if (_mm_testz_si128(diff, diff) != 0) return true;
  apply_key_stream(keys, nonce, text, len);
  return false;
}

}  // namespace tarnwick::tunnel::gcm_blocks
