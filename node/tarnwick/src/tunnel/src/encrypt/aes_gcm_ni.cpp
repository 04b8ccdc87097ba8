#include "aes_gcm_ni.hpp"

#if defined(__x86_64__) || defined(__i386__)

#include <cpuid.h>
#include <immintrin.h>

#include "aes_gcm_ni_blocks.hpp"
#include "aes_gcm_vaes.hpp"

namespace tarnwick::tunnel {

using namespace gcm_blocks;

namespace {

// ---- AES (FIPS-197) ----

// One step of the key expansion: each new word is the previous new word xor the word four (or eight) back,
// the first of them xor `assist` (the substituted, rotated word with the round constant, spread to every lane).
TW_NI_INLINE __m128i expand_step(__m128i previous, __m128i assist) {
  previous = _mm_xor_si128(previous, _mm_slli_si128(previous, 4));
  previous = _mm_xor_si128(previous, _mm_slli_si128(previous, 8));
  return _mm_xor_si128(previous, assist);
}

// Lane 3 of the key generation assist is SubWord(RotWord(w)) xor rcon, lane 2 SubWord(w), of the last word w.
#define TW_ASSIST_ROT(k, rcon) _mm_shuffle_epi32(_mm_aeskeygenassist_si128((k), (rcon)), 0xff)
#define TW_ASSIST_SUB(k) _mm_shuffle_epi32(_mm_aeskeygenassist_si128((k), 0), 0xaa)

TW_NI void expand_128(std::uint8_t (*rk)[16], const std::uint8_t* key) {
  __m128i k = load(key);
  store(rk[0], k);
  k = expand_step(k, TW_ASSIST_ROT(k, 0x01)); store(rk[1], k);
  k = expand_step(k, TW_ASSIST_ROT(k, 0x02)); store(rk[2], k);
  k = expand_step(k, TW_ASSIST_ROT(k, 0x04)); store(rk[3], k);
  k = expand_step(k, TW_ASSIST_ROT(k, 0x08)); store(rk[4], k);
  k = expand_step(k, TW_ASSIST_ROT(k, 0x10)); store(rk[5], k);
  k = expand_step(k, TW_ASSIST_ROT(k, 0x20)); store(rk[6], k);
  k = expand_step(k, TW_ASSIST_ROT(k, 0x40)); store(rk[7], k);
  k = expand_step(k, TW_ASSIST_ROT(k, 0x80)); store(rk[8], k);
  k = expand_step(k, TW_ASSIST_ROT(k, 0x1b)); store(rk[9], k);
  k = expand_step(k, TW_ASSIST_ROT(k, 0x36)); store(rk[10], k);
}

TW_NI void expand_256(std::uint8_t (*rk)[16], const std::uint8_t* key) {
  __m128i a = load(key);
  __m128i b = load(key + 16);
  store(rk[0], a);
  store(rk[1], b);
  a = expand_step(a, TW_ASSIST_ROT(b, 0x01)); store(rk[2], a);
  b = expand_step(b, TW_ASSIST_SUB(a)); store(rk[3], b);
  a = expand_step(a, TW_ASSIST_ROT(b, 0x02)); store(rk[4], a);
  b = expand_step(b, TW_ASSIST_SUB(a)); store(rk[5], b);
  a = expand_step(a, TW_ASSIST_ROT(b, 0x04)); store(rk[6], a);
  b = expand_step(b, TW_ASSIST_SUB(a)); store(rk[7], b);
  a = expand_step(a, TW_ASSIST_ROT(b, 0x08)); store(rk[8], a);
  b = expand_step(b, TW_ASSIST_SUB(a)); store(rk[9], b);
  a = expand_step(a, TW_ASSIST_ROT(b, 0x10)); store(rk[10], a);
  b = expand_step(b, TW_ASSIST_SUB(a)); store(rk[11], b);
  a = expand_step(a, TW_ASSIST_ROT(b, 0x20)); store(rk[12], a);
  b = expand_step(b, TW_ASSIST_SUB(a)); store(rk[13], b);
  a = expand_step(a, TW_ASSIST_ROT(b, 0x40)); store(rk[14], a);
}

#undef TW_ASSIST_ROT
#undef TW_ASSIST_SUB

}  // namespace

bool aes_gcm_ni_available() {
  static const bool available = [] {
    unsigned eax = 0, ebx = 0, ecx = 0, edx = 0;
    if (__get_cpuid(1, &eax, &ebx, &ecx, &edx) == 0) return false;
    const unsigned needed = bit_AES | bit_PCLMUL | bit_SSSE3 | bit_SSE4_1;
    return (ecx & needed) == needed;
  }();
  return available;
}

TW_NI void aes_gcm_ni_expand(AesGcmKeys& keys, const std::uint8_t* key, bool aes_256, bool allow_wide) {
  keys.wide = allow_wide && aes_gcm_vaes_available();
  if (aes_256) {
    keys.rounds = 14;
    expand_256(keys.round_keys, key);
  } else {
    keys.rounds = 10;
    expand_128(keys.round_keys, key);
  }
  // H = E_K(0^128); its powers up to 8 serve the GHASH steps over several blocks.
  const __m128i h = reverse_bytes(encrypt_block(keys, _mm_setzero_si128()));
  __m128i power = h;
  store(keys.h_powers[0], power);
  for (int i = 1; i < 8; ++i) {
    power = multiply(power, h);
    store(keys.h_powers[i], power);
  }
}

TW_NI void aes_gcm_ni_seal(const AesGcmKeys& keys, const std::uint8_t* nonce, std::uint8_t* text, std::size_t len,
                           std::uint8_t* tag) {
  if (keys.wide) {
    aes_gcm_vaes_seal(keys, nonce, text, len, tag);
    return;
  }
  const __m128i n = nonce_block(nonce);
  const PowerSums sums = power_sums(keys);
  __m128i y = _mm_setzero_si128();
  std::uint32_t counter = 2;
  std::size_t done = 0;
  // Each step encrypts 8 blocks and hashes the 8 the step before encrypted; the last of them after the loop.
  if (len >= 128) {
    crypt_and_absorb_8<false>(keys, sums, n, text, counter, nullptr, y);
    for (done = 128, counter += 8; len - done >= 128; done += 128, counter += 8) {
      crypt_and_absorb_8<true>(keys, sums, n, text + done, counter, text + done - 128, y);
    }
    y = absorb_blocks<8>(keys, sums, y, text + done - 128);
  }
  apply_key_stream(keys, n, text + done, len - done, counter);
  y = ghash_update(keys, sums, y, text + done, len - done);
  store(tag, tag_from(keys, n, ghash_lengths(keys, y, len)));
}

TW_NI bool aes_gcm_ni_open(const AesGcmKeys& keys, const std::uint8_t* nonce, std::uint8_t* text, std::size_t len,
                           const std::uint8_t* tag) {
  if (keys.wide) return aes_gcm_vaes_open(keys, nonce, text, len, tag);
  const __m128i n = nonce_block(nonce);
  const PowerSums sums = power_sums(keys);
  __m128i y = _mm_setzero_si128();
  std::uint32_t counter = 2;
  std::size_t done = 0;
  // Each step hashes 8 blocks of ciphertext and decrypts them in place.
  for (; len - done >= 128; done += 128, counter += 8) {
    crypt_and_absorb_8<true>(keys, sums, n, text + done, counter, text + done, y);
  }
  y = ghash_update(keys, sums, y, text + done, len - done);
  apply_key_stream(keys, n, text + done, len - done, counter);
  return tag_matches_else_restore(keys, n, y, text, len, tag);
}

}  // namespace tarnwick::tunnel

#else  // not x86: the OpenSSL path serves every cipher.

namespace tarnwick::tunnel {
bool aes_gcm_ni_available() { return false; }
void aes_gcm_ni_expand(AesGcmKeys&, const std::uint8_t*, bool, bool) {}
void aes_gcm_ni_seal(const AesGcmKeys&, const std::uint8_t*, std::uint8_t*, std::size_t, std::uint8_t*) {}
bool aes_gcm_ni_open(const AesGcmKeys&, const std::uint8_t*, std::uint8_t*, std::size_t, const std::uint8_t*) {
  return false;
}
}  // namespace tarnwick::tunnel

#endif
