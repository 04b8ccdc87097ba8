#pragma once
// Streaming SipHash-1-3 (one compression round per 8-byte word, three finalisation rounds) with a 128-bit key.
//
// write() appends raw bytes to the message; finish() gives the hash of everything written so far without
// ending the stream, so later writes continue the same message. The state is a plain value: copies hash on
// independently.

#include <cstdint>
#include <span>

namespace tarnwick::common {

class SipHasher13 {
 public:
  explicit SipHasher13(std::uint64_t k0 = 0, std::uint64_t k1 = 0);

  void write(std::span<const std::uint8_t> bytes);
  std::uint64_t finish() const;

 private:
  void compress(std::uint64_t word);

  std::uint64_t v0_, v1_, v2_, v3_;
  std::uint64_t tail_ = 0;        // pending bytes, little-endian, not yet a full word
  std::size_t tail_length_ = 0;   // 0..7
  std::uint64_t length_ = 0;      // total bytes written
};

}  // namespace tarnwick::common
