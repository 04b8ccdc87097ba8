/*
 * Computes SipHash-1-3 incrementally, with one round per eight-byte word and three to finish.
 * Bytes gather in tail_ until a word is full, so splitting the input across several writes does
 * not change the result.
 */
#include "tarnwick/common/siphash.hpp"

namespace tarnwick::common {
namespace {

// Needs b from 1 to 63, since a shift by 64 is undefined.
constexpr std::uint64_t rotl(std::uint64_t x, int b) { return (x << b) | (x >> (64 - b)); }

struct State {
  std::uint64_t v0, v1, v2, v3;

  void round() {
    v0 += v1;
    v1 = rotl(v1, 13);
    v1 ^= v0;
    v0 = rotl(v0, 32);
    v2 += v3;
    v3 = rotl(v3, 16);
    v3 ^= v2;
    v0 += v3;
    v3 = rotl(v3, 21);
    v3 ^= v0;
    v2 += v1;
    v1 = rotl(v1, 17);
    v1 ^= v2;
    v2 = rotl(v2, 32);
  }
};

}  // namespace

SipHasher13::SipHasher13(std::uint64_t k0, std::uint64_t k1)
    : v0_(k0 ^ 0x736f6d6570736575ULL),
      v1_(k1 ^ 0x646f72616e646f6dULL),
      v2_(k0 ^ 0x6c7967656e657261ULL),
      v3_(k1 ^ 0x7465646279746573ULL) {}

void SipHasher13::compress(std::uint64_t word) {
  State s{v0_, v1_, v2_, v3_};
  s.v3 ^= word;
  s.round();
  s.v0 ^= word;
  v0_ = s.v0, v1_ = s.v1, v2_ = s.v2, v3_ = s.v3;
}

void SipHasher13::write(std::span<const std::uint8_t> bytes) {
  for (std::uint8_t byte : bytes) {
    // The first byte lands lowest; tail_length_ stays within 0 to 7 here, so the shift is at most
    // 56.
    tail_ |= static_cast<std::uint64_t>(byte) << (8 * tail_length_);
    if (++tail_length_ == 8) {
      compress(tail_);
      tail_ = 0;
      tail_length_ = 0;
    }
  }
  length_ += bytes.size();
}

// Works on a copy of the state, so writing may continue afterwards. After 10 bytes, tail_ holds
// the last two and the top byte is 10.
std::uint64_t SipHasher13::finish() const {
  // The last word holds the pending bytes and the low byte of the total length in its top byte.
  std::uint64_t last = tail_ | (length_ & 0xff) << 56;
  State s{v0_, v1_, v2_, v3_};
  s.v3 ^= last;
  s.round();
  s.v0 ^= last;
  s.v2 ^= 0xff;
  s.round();
  s.round();
  s.round();
  return s.v0 ^ s.v1 ^ s.v2 ^ s.v3;
}

}  // namespace tarnwick::common
