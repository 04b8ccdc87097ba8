#include "aes_gcm_vaes.hpp"

#if defined(__x86_64__) || defined(__i386__)

#include <cpuid.h>
#include <immintrin.h>

#include <cstring>

#include "aes_gcm_ni.hpp"
#include "aes_gcm_ni_blocks.hpp"

// The 256-bit instructions are enabled on this file's functions only, which run only where the processor said
// it has them; the 128-bit pieces they inline come out in the same (VEX) encoding, so nothing here mixes the two.
#define TW_WIDE __attribute__((target("aes,pclmul,ssse3,sse4.1,avx,avx2,vaes,vpclmulqdq")))
#define TW_WIDE_INLINE __attribute__((target("aes,pclmul,ssse3,sse4.1,avx,avx2,vaes,vpclmulqdq"), always_inline)) inline

namespace tarnwick::tunnel {

using namespace gcm_blocks;

namespace {

TW_WIDE_INLINE __m256i load2(const std::uint8_t* p) {
  return _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p));
}
TW_WIDE_INLINE void store2(std::uint8_t* p, __m256i x) { _mm256_storeu_si256(reinterpret_cast<__m256i*>(p), x); }
TW_WIDE_INLINE __m256i both_lanes(const std::uint8_t* p) { return _mm256_broadcastsi128_si256(load(p)); }

// reverse_bytes on each of the two blocks.
TW_WIDE_INLINE __m256i reverse_bytes2(__m256i x) {
  return _mm256_shuffle_epi8(x, _mm256_broadcastsi128_si256(
                                    _mm_set_epi8(0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15)));
}

TW_WIDE_INLINE __m128i fold_lanes(__m256i x) {
  return _mm_xor_si128(_mm256_castsi256_si128(x), _mm256_extracti128_si256(x, 1));
}

// A group is 8 blocks, two to a register: block 2j in register j's low lane, block 2j + 1 in its high one. The
// GHASH powers for a group, H^8 .. H^1 laid out the same way (block i of a group is multiplied by H^(8 - i)),
// with the halves of each xored for Karatsuba's middle product.
struct GroupPowers {
  __m256i h[4];
  __m256i sums[4];
};

TW_WIDE_INLINE GroupPowers group_powers(const AesGcmKeys& keys) {
  GroupPowers p;
#pragma GCC unroll 4
  for (int j = 0; j < 4; ++j) {
    p.h[j] = _mm256_set_m128i(load(keys.h_powers[6 - 2 * j]), load(keys.h_powers[7 - 2 * j]));
    p.sums[j] = _mm256_xor_si256(p.h[j], _mm256_shuffle_epi32(p.h[j], 0x4e));
  }
  return p;
}

struct Wide2 {
  __m256i lo, mid, hi;
};

TW_WIDE_INLINE Wide2 wide2_zero() { return {_mm256_setzero_si256(), _mm256_setzero_si256(), _mm256_setzero_si256()}; }

TW_WIDE_INLINE void multiply_add_sum2(Wide2& acc, __m256i a, __m256i b, __m256i b_sum) {
  acc.lo = _mm256_xor_si256(acc.lo, _mm256_clmulepi64_epi128(a, b, 0x00));
  acc.hi = _mm256_xor_si256(acc.hi, _mm256_clmulepi64_epi128(a, b, 0x11));
  const __m256i a_sum = _mm256_xor_si256(a, _mm256_shuffle_epi32(a, 0x4e));
  acc.mid = _mm256_xor_si256(acc.mid, _mm256_clmulepi64_epi128(a_sum, b_sum, 0x00));
}

// Register j of a group's data, bytes reversed, the GHASH state added to the first block.
TW_WIDE_INLINE __m256i hashed_pair(const std::uint8_t* data, int j, __m128i y) {
  __m256i a = reverse_bytes2(load2(data + 32 * j));
  if (j == 0) a = _mm256_xor_si256(a, _mm256_zextsi128_si256(y));
  return a;
}

// Both lanes' products summed and reduced once: the state after the group.
TW_WIDE_INLINE __m128i reduce_group(const Wide2& w) {
  return reduce_sums(Wide{fold_lanes(w.lo), fold_lanes(w.mid), fold_lanes(w.hi)});
}

TW_WIDE_INLINE __m128i absorb_group(const GroupPowers& p, __m128i y, const std::uint8_t* data) {
  Wide2 w = wide2_zero();
#pragma GCC unroll 4
  for (int j = 0; j < 4; ++j) multiply_add_sum2(w, hashed_pair(data, j, y), p.h[j], p.sums[j]);
  return reduce_group(w);
}

// Counter blocks as 32-bit little-endian numbers in the last word of each lane; this mask turns that word
// big-endian and clears the rest, so xoring it onto (nonce xor first round key) gives the round's input.
TW_WIDE_INLINE __m256i counter_mask() {
  return _mm256_broadcastsi128_si256(
      _mm_set_epi8(12, 13, 14, 15, -128, -128, -128, -128, -128, -128, -128, -128, -128, -128, -128, -128));
}

// Counter mode over the group at `data` (counter blocks from `counter`) and, between its rounds, the group at
// `hashed` absorbed into `y` (with kAbsorb), as crypt_and_absorb_8 does with one block per register.
template <bool kAbsorb>
TW_WIDE_INLINE void crypt_and_absorb_group(const AesGcmKeys& keys, const GroupPowers& p, __m256i nonce_key,
                                           std::uint8_t* data, std::uint32_t counter, const std::uint8_t* hashed,
                                           __m128i& y) {
  const __m256i mask = counter_mask();
  const __m256i first = _mm256_set_epi32(static_cast<int>(counter + 1), 0, 0, 0, static_cast<int>(counter), 0, 0, 0);
  __m256i b[4];
#pragma GCC unroll 4
  for (int j = 0; j < 4; ++j) {
    const __m256i c = _mm256_add_epi32(first, _mm256_set_epi32(2 * j, 0, 0, 0, 2 * j, 0, 0, 0));
    b[j] = _mm256_xor_si256(nonce_key, _mm256_shuffle_epi8(c, mask));
  }
  Wide2 w = wide2_zero();
  // Rounds 1 to 4 carry one register of GHASH each; every key size has at least 9 rounds before the last.
#pragma GCC unroll 4
  for (int r = 1; r <= 4; ++r) {
    const __m256i rk = both_lanes(keys.round_keys[r]);
#pragma GCC unroll 4
    for (int j = 0; j < 4; ++j) b[j] = _mm256_aesenc_epi128(b[j], rk);
    if constexpr (kAbsorb) multiply_add_sum2(w, hashed_pair(hashed, r - 1, y), p.h[r - 1], p.sums[r - 1]);
  }
  for (int r = 5; r < keys.rounds; ++r) {
    const __m256i rk = both_lanes(keys.round_keys[r]);
#pragma GCC unroll 4
    for (int j = 0; j < 4; ++j) b[j] = _mm256_aesenc_epi128(b[j], rk);
  }
  if constexpr (kAbsorb) y = reduce_group(w);
  const __m256i last = both_lanes(keys.round_keys[keys.rounds]);
#pragma GCC unroll 4
  for (int j = 0; j < 4; ++j) {
    store2(data + 32 * j, _mm256_xor_si256(load2(data + 32 * j), _mm256_aesenclast_epi128(b[j], last)));
  }
}

// The key stream of R registers (2R counter blocks from `counter`) xored onto the 32R bytes at `data`.
template <int R>
TW_WIDE_INLINE void key_stream_registers(const AesGcmKeys& keys, __m256i nonce_key, std::uint8_t* data,
                                         std::uint32_t counter) {
  const __m256i mask = counter_mask();
  const __m256i first = _mm256_set_epi32(static_cast<int>(counter + 1), 0, 0, 0, static_cast<int>(counter), 0, 0, 0);
  __m256i b[R];
#pragma GCC unroll 4
  for (int j = 0; j < R; ++j) {
    const __m256i c = _mm256_add_epi32(first, _mm256_set_epi32(2 * j, 0, 0, 0, 2 * j, 0, 0, 0));
    b[j] = _mm256_xor_si256(nonce_key, _mm256_shuffle_epi8(c, mask));
  }
  for (int r = 1; r < keys.rounds; ++r) {
    const __m256i rk = both_lanes(keys.round_keys[r]);
#pragma GCC unroll 4
    for (int j = 0; j < R; ++j) b[j] = _mm256_aesenc_epi128(b[j], rk);
  }
  const __m256i last = both_lanes(keys.round_keys[keys.rounds]);
#pragma GCC unroll 4
  for (int j = 0; j < R; ++j) {
    store2(data + 32 * j, _mm256_xor_si256(load2(data + 32 * j), _mm256_aesenclast_epi128(b[j], last)));
  }
}

// The GHASH state after the R registers at `data` (the state already joined to their first block), multiplied
// by H^2R .. H^1: the last R of a group's powers.
template <int R>
TW_WIDE_INLINE __m128i absorb_registers(const GroupPowers& p, const std::uint8_t* data) {
  Wide2 w = wide2_zero();
#pragma GCC unroll 4
  for (int j = 0; j < R; ++j) {
    multiply_add_sum2(w, reverse_bytes2(load2(data + 32 * j)), p.h[4 - R + j], p.sums[4 - R + j]);
  }
  return reduce_group(w);
}

// The last 0-127 bytes (at most 8 blocks, the last one partial) in one go: their key stream all at once, from a
// zero-padded copy, where block by block each would wait out the rounds of the one before; up to 64 bytes take
// half the registers.
TW_WIDE_INLINE void crypt_tail(const AesGcmKeys& keys, __m256i nonce_key, std::uint8_t* data, std::size_t len,
                               std::uint32_t counter) {
  if (len == 0) return;
  alignas(32) std::uint8_t group[128] = {};
  std::memcpy(group, data, len);
  if (len <= 64) {
    key_stream_registers<2>(keys, nonce_key, group, counter);
  } else {
    key_stream_registers<4>(keys, nonce_key, group, counter);
  }
  std::memcpy(data, group, len);
}

// The GHASH state after the last 0-127 bytes, zero padded, with one reduction. The n blocks sit at the end of
// the registers taken, so they meet H^n .. H^1 (the zero blocks before them add nothing), and the state joins the
// first of them.
TW_WIDE_INLINE __m128i absorb_tail(const GroupPowers& p, __m128i y, const std::uint8_t* data, std::size_t len) {
  if (len == 0) return y;
  const std::size_t blocks = (len + 15) / 16;
  const std::size_t room = blocks <= 4 ? 4 : 8;
  alignas(32) std::uint8_t group[128] = {};
  std::uint8_t* first = group + 16 * (room - blocks);
  std::memcpy(first, data, len);
  store(first, _mm_xor_si128(load(first), reverse_bytes(y)));
  return room == 4 ? absorb_registers<2>(p, group) : absorb_registers<4>(p, group);
}

}  // namespace

bool aes_gcm_vaes_available() {
  static const bool available = [] {
    if (!aes_gcm_ni_available()) return false;
    unsigned eax = 0, ebx = 0, ecx = 0, edx = 0;
    if (__get_cpuid(1, &eax, &ebx, &ecx, &edx) == 0) return false;
    if ((ecx & (bit_OSXSAVE | bit_AVX)) != (bit_OSXSAVE | bit_AVX)) return false;
    // The operating system must save the 128- and 256-bit register state (XCR0 bits 1 and 2).
    unsigned xcr0_lo = 0, xcr0_hi = 0;
    __asm__ volatile("xgetbv" : "=a"(xcr0_lo), "=d"(xcr0_hi) : "c"(0));
    if ((xcr0_lo & 0x6u) != 0x6u) return false;
    if (__get_cpuid_count(7, 0, &eax, &ebx, &ecx, &edx) == 0) return false;
    return (ebx & bit_AVX2) != 0 && (ecx & bit_VAES) != 0 && (ecx & bit_VPCLMULQDQ) != 0;
  }();
  return available;
}

TW_WIDE void aes_gcm_vaes_seal(const AesGcmKeys& keys, const std::uint8_t* nonce, std::uint8_t* text,
                               std::size_t len, std::uint8_t* tag) {
  const __m128i n = nonce_block(nonce);
  const GroupPowers p = group_powers(keys);
  const __m256i nonce_key = _mm256_broadcastsi128_si256(_mm_xor_si128(n, load(keys.round_keys[0])));
  __m128i y = _mm_setzero_si128();
  std::uint32_t counter = 2;
  std::size_t done = 0;
  // As in the 128-bit form: each step encrypts a group and hashes the group the step before encrypted.
  if (len >= 128) {
    crypt_and_absorb_group<false>(keys, p, nonce_key, text, counter, nullptr, y);
    for (done = 128, counter += 8; len - done >= 128; done += 128, counter += 8) {
      crypt_and_absorb_group<true>(keys, p, nonce_key, text + done, counter, text + done - 128, y);
    }
    y = absorb_group(p, y, text + done - 128);
  }
  crypt_tail(keys, nonce_key, text + done, len - done, counter);
  y = absorb_tail(p, y, text + done, len - done);
  store(tag, tag_from(keys, n, ghash_lengths(keys, y, len)));
}

TW_WIDE bool aes_gcm_vaes_open(const AesGcmKeys& keys, const std::uint8_t* nonce, std::uint8_t* text,
                               std::size_t len, const std::uint8_t* tag) {
  const __m128i n = nonce_block(nonce);
  const GroupPowers p = group_powers(keys);
  const __m256i nonce_key = _mm256_broadcastsi128_si256(_mm_xor_si128(n, load(keys.round_keys[0])));
  __m128i y = _mm_setzero_si128();
  std::uint32_t counter = 2;
  std::size_t done = 0;
  // Each step hashes a group of ciphertext and decrypts it in place.
  for (; len - done >= 128; done += 128, counter += 8) {
    crypt_and_absorb_group<true>(keys, p, nonce_key, text + done, counter, text + done, y);
  }
  y = absorb_tail(p, y, text + done, len - done);
  crypt_tail(keys, nonce_key, text + done, len - done, counter);
  return tag_matches_else_restore(keys, n, y, text, len, tag);
}

}  // namespace tarnwick::tunnel

#else  // not x86: never available.

namespace tarnwick::tunnel {
bool aes_gcm_vaes_available() { return false; }
void aes_gcm_vaes_seal(const AesGcmKeys&, const std::uint8_t*, std::uint8_t*, std::size_t, std::uint8_t*) {}
bool aes_gcm_vaes_open(const AesGcmKeys&, const std::uint8_t*, std::uint8_t*, std::size_t, const std::uint8_t*) {
  return false;
}
}  // namespace tarnwick::tunnel

#endif
