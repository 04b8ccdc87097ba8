// This program's version of the stack library's Internet checksum, which the library calls through its procedure
// linkage table for every header and payload it sums (exported from the executable, see CMakeLists.txt). The
// library's portable one adds 16 bits a step; this one adds 64 bits a step, or 32 bytes a step where the processor
// has 256-bit integer vectors. The value is the same (a one's complement sum does not depend on how the words are
// grouped), so peers see the same bytes.
//
// The library copies a segment's payload and then sums the copy (its "checksum on copy"); here the sum is taken
// from the registers the copy passes through, one pass over the bytes instead of two. A received TCP segment is
// summed the same way while it is copied into the library's buffer, and the library's check of that segment then
// takes the sum already made (see remember_sum).

#include <immintrin.h>

#include <cstdint>
#include <cstring>

#include "lwip.hpp"
#include "stack_checksum.hpp"

namespace tarnwick::gateway::detail {

namespace {

// The sum of the 16-bit words in `count` 32-byte blocks at `bytes`, unfolded; with kCopy each block is also stored
// at `to` as it is summed. Each 32-bit lane adds two words a block (at most 0x1FFFE), so a lane holds 2^15 blocks
// before it could overflow: the lanes go into the 64-bit total every 2^14 blocks.
template <bool kCopy>
__attribute__((target("avx2"))) std::uint64_t sum_blocks_avx2(std::uint8_t* to, const std::uint8_t* bytes,
                                                              std::size_t count) {
  constexpr std::size_t kBlocksPerFold = std::size_t{1} << 14;
  const __m256i low_words = _mm256_set1_epi32(0xFFFF);
  std::uint64_t total = 0;
  while (count > 0) {
    const std::size_t run = count < kBlocksPerFold ? count : kBlocksPerFold;
    __m256i lanes = _mm256_setzero_si256();
    for (std::size_t i = 0; i < run; ++i, bytes += 32) {
      const __m256i block = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(bytes));
      if constexpr (kCopy) {
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(to), block);
        to += 32;
      }
      lanes = _mm256_add_epi32(lanes, _mm256_and_si256(block, low_words));
      lanes = _mm256_add_epi32(lanes, _mm256_srli_epi32(block, 16));
    }
    alignas(32) std::uint32_t out[8];
    _mm256_store_si256(reinterpret_cast<__m256i*>(out), lanes);
    for (const std::uint32_t lane : out) total += lane;
    count -= run;
  }
  return total;
}

std::uint16_t fold(std::uint64_t sum) {
  sum = (sum & 0xFFFFFFFFu) + (sum >> 32);
  sum = (sum & 0xFFFFFFFFu) + (sum >> 32);
  sum = (sum & 0xFFFFu) + (sum >> 16);
  sum = (sum & 0xFFFFu) + (sum >> 16);
  return static_cast<std::uint16_t>(sum);
}

// The sum one received segment's check will ask for (in jobs, on the thread that runs them).
struct RememberedSum {
  const void* data = nullptr;
  int length = 0;
  std::uint16_t sum = 0;
};
thread_local RememberedSum t_remembered;

bool has_avx2() {
  static const bool yes = __builtin_cpu_supports("avx2");
  return yes;
}

}  // namespace

std::uint16_t internet_sum(const void* data, int length) {
  const auto* bytes = static_cast<const std::uint8_t*>(data);
  std::size_t left = length > 0 ? static_cast<std::size_t>(length) : 0;
  std::uint64_t sum = 0;
  if (left >= 64 && has_avx2()) {
    const std::size_t blocks = left / 32;
    sum = sum_blocks_avx2<false>(nullptr, bytes, blocks);
    bytes += blocks * 32;
    left -= blocks * 32;
    // Folded into 32 bits, so that the 8-byte steps below cannot carry out of 64.
    sum = (sum & 0xFFFFFFFFu) + (sum >> 32);
    sum = (sum & 0xFFFFFFFFu) + (sum >> 32);
  }
  // Words as they lie in memory (the library's convention): the folded sum is the sum of the 16-bit words loaded
  // in this machine's order, with an odd last byte as the low-addressed half of a word. Summed as 32-bit halves
  // into 64 bits: no carry to carry round until the end (2^16 and 2^32 are both 1 modulo 0xFFFF).
  while (left >= 8) {
    std::uint64_t word;
    std::memcpy(&word, bytes, sizeof word);
    sum += (word & 0xFFFFFFFFu) + (word >> 32);
    bytes += 8;
    left -= 8;
  }
  // The last 0-7 bytes by loads of their own sizes (a copy into a zeroed word went through memory, and its load
  // waited for the byte stores).
  if (left >= 4) {
    std::uint32_t word;
    std::memcpy(&word, bytes, sizeof word);
    sum += word;
    bytes += 4;
    left -= 4;
  }
  if (left >= 2) {
    std::uint16_t word;
    std::memcpy(&word, bytes, sizeof word);
    sum += word;
    bytes += 2;
    left -= 2;
  }
  if (left == 1) {
    std::uint16_t word = 0;
    std::memcpy(&word, bytes, 1);
    sum += word;
  }
  return fold(sum);
}

std::uint16_t internet_sum_copy(void* to, const void* from, std::size_t length) {
  auto* out = static_cast<std::uint8_t*>(to);
  const auto* bytes = static_cast<const std::uint8_t*>(from);
  if (length < 64 || !has_avx2()) {
    std::memcpy(out, bytes, length);
    return internet_sum(out, static_cast<int>(length));
  }
  const std::size_t blocks = length / 32;
  const std::uint64_t head = sum_blocks_avx2<true>(out, bytes, blocks);
  const std::size_t done = blocks * 32;
  // The rest starts at an even offset, so its words line up with the blocks' words: the two sums just add.
  std::memcpy(out + done, bytes + done, length - done);
  const std::uint16_t tail = internet_sum(out + done, static_cast<int>(length - done));
  return fold(head + tail);
}

void remember_sum(const void* data, int length, std::uint16_t sum) { t_remembered = {data, length, sum}; }

void forget_sum() { t_remembered = {}; }

}  // namespace tarnwick::gateway::detail

extern "C" u16_t lwip_standard_chksum(const void* dataptr, int len) {
  auto& remembered = tarnwick::gateway::detail::t_remembered;
  if (remembered.data != nullptr && dataptr == remembered.data && len == remembered.length) {
    // Asked once: whatever asks again (after changing the bytes, say) is summed afresh.
    remembered.data = nullptr;
    return remembered.sum;
  }
  return tarnwick::gateway::detail::internet_sum(dataptr, len);
}

extern "C" u16_t lwip_chksum_copy(void* dst, const void* src, u16_t len) {
  return tarnwick::gateway::detail::internet_sum_copy(dst, src, len);
}
