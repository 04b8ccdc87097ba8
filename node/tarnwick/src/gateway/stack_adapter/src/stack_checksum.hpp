#pragma once
// The Internet checksum's one's complement sum, as the stack library defines it: the sum of `length` bytes at
// `data` taken as 16-bit words in memory order, folded to 16 bits, not complemented.

#include <cstdint>

extern "C" {
// Defined here in place of the library's (which its headers do not declare).
std::uint16_t lwip_standard_chksum(const void* dataptr, int len);
}

namespace tarnwick::gateway::detail {

std::uint16_t internet_sum(const void* data, int length);

}  // namespace tarnwick::gateway::detail
