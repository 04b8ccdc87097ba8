#pragma once
// The Internet checksum's one's complement sum, as the stack library defines it: the sum of `length` bytes at
// `data` taken as 16-bit words in memory order, folded to 16 bits, not complemented.

#include <cstdint>

extern "C" {
// Defined here in place of the library's (which its headers do not declare).
std::uint16_t lwip_standard_chksum(const void* dataptr, int len);
// The library's copy that sums what it copies (same value as the copy's lwip_standard_chksum).
std::uint16_t lwip_chksum_copy(void* dst, const void* src, std::uint16_t len);
}

namespace tarnwick::gateway::detail {

std::uint16_t internet_sum(const void* data, int length);
// Copies `length` bytes and returns their sum (internet_sum of the copy), in one pass where the processor allows.
std::uint16_t internet_sum_copy(void* to, const void* from, std::size_t length);

// The next lwip_standard_chksum(data, length) on this thread, and only that one, returns `sum` without reading the
// bytes: the caller has just summed them (internet_sum_copy) and nothing changes them before the library's check.
void remember_sum(const void* data, int length, std::uint16_t sum);
// Drops a remembered sum not asked for.
void forget_sum();

}  // namespace tarnwick::gateway::detail
