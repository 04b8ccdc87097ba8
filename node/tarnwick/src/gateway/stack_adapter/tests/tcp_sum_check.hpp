#pragma once
// The receiver's check of a TCP segment: whether a whole IPv4 packet's TCP checksum sums right with its
// pseudo-header. The stack tests judge the segments the stack sends (and rewrites) by it.

#include <cstddef>
#include <cstdint>
#include <vector>

namespace tarnwick::gateway::test_support {

inline bool tcp_checksum_right(const std::vector<std::uint8_t>& packet) {
  const std::size_t ihl = (packet[0] & 0x0Fu) * 4u;
  const std::size_t length = packet.size() - ihl;
  std::uint32_t sum = 6 + static_cast<std::uint32_t>(length);
  for (std::size_t i = 12; i < 20; i += 2) sum += (std::uint32_t{packet[i]} << 8) | packet[i + 1];
  for (std::size_t i = 0; i < length; i += 2) {
    const std::uint32_t low = i + 1 < length ? packet[ihl + i + 1] : 0;
    sum += (std::uint32_t{packet[ihl + i]} << 8) | low;
  }
  while (sum > 0xFFFF) sum = (sum & 0xFFFF) + (sum >> 16);
  return sum == 0xFFFF;
}

}  // namespace tarnwick::gateway::test_support
