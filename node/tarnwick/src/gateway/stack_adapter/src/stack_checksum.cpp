// This program's version of the stack library's Internet checksum, which the library calls through its procedure
// linkage table for every header and payload it sums (exported from the executable, see CMakeLists.txt). The
// library's portable one adds 16 bits a step; this one adds 64 bits a step. The value is the same (a one's complement sum does
// not depend on how the words are grouped), so peers see the same bytes.

#include <cstdint>
#include <cstring>

#include "lwip.hpp"
#include "stack_checksum.hpp"

namespace tarnwick::gateway::detail {

std::uint16_t internet_sum(const void* data, int length) {
  const auto* bytes = static_cast<const std::uint8_t*>(data);
  std::size_t left = length > 0 ? static_cast<std::size_t>(length) : 0;
  std::uint64_t sum = 0;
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
  std::uint8_t tail[8] = {};
  std::memcpy(tail, bytes, left);
  std::uint64_t word;
  std::memcpy(&word, tail, sizeof word);
  sum += (word & 0xFFFFFFFFu) + (word >> 32);
  sum = (sum & 0xFFFFFFFFu) + (sum >> 32);
  sum = (sum & 0xFFFFFFFFu) + (sum >> 32);
  sum = (sum & 0xFFFFu) + (sum >> 16);
  sum = (sum & 0xFFFFu) + (sum >> 16);
  return static_cast<std::uint16_t>(sum);
}

}  // namespace tarnwick::gateway::detail

extern "C" u16_t lwip_standard_chksum(const void* dataptr, int len) {
  return tarnwick::gateway::detail::internet_sum(dataptr, len);
}
