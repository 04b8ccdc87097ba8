/*
 * Works out the window shift that fits a receive buffer and writes a shift into an outgoing SYN in
 * place. The rewrite first proves from the packet's own length fields that each byte it will touch
 * exists, then walks the TCP options. Once it finds the window scale option it changes one byte
 * and mends the checksum from that change alone, so the payload is never summed. No state is kept
 * between calls.
 */
#include "stack_window_scale.hpp"

#include "lwip.hpp"

namespace tarnwick::gateway::detail {
namespace {

constexpr std::uint8_t kMaxShift = 14;  // RFC 7323
constexpr std::uint8_t kOptionEnd = 0, kOptionNop = 1, kOptionWindowScale = 3;

// RFC 1624: the checksum after one 16-bit word of the summed data changed from `before` to `after`.
std::uint16_t adjusted_checksum(std::uint16_t checksum, std::uint16_t before, std::uint16_t after) {
  // Three 16-bit terms reach at most 0x2FFFD, so 32 bits hold the carries. A first fold can still
  // leave 0x10000 (from 0x1FFFF), which the second brings to 1.
  std::uint32_t sum = static_cast<std::uint16_t>(~checksum) + static_cast<std::uint32_t>(static_cast<std::uint16_t>(~before)) + after;
  sum = (sum & 0xFFFF) + (sum >> 16);
  sum = (sum & 0xFFFF) + (sum >> 16);
  return static_cast<std::uint16_t>(~sum);
}

std::uint16_t word_at(std::span<const std::uint8_t> bytes, std::size_t offset) {
  return static_cast<std::uint16_t>((bytes[offset] << 8) | bytes[offset + 1]);
}

}  // namespace

std::uint8_t receive_scale_for(std::uint32_t receive_window) {
  // For 1048576 bytes, shift 4 reaches only 65535 * 16 = 1048560, so the result is 5.
  std::uint8_t shift = TCP_RCV_SCALE;
  while (shift < kMaxShift && (std::uint64_t{0xFFFF} << shift) < receive_window) ++shift;
  return shift;
}

bool set_syn_window_scale(std::span<std::uint8_t> packet, std::uint8_t shift) {
  if (packet.size() < 20 || (packet[0] >> 4) != 4 || packet[9] != 6) return false;
  const std::size_t ip_header = static_cast<std::size_t>(packet[0] & 0x0F) * 4;
  const std::size_t total = word_at(packet, 2);
  // The mask takes the more-fragments bit and the offset but not don't-fragment (0x4000), which a
  // whole packet may carry.
  const bool fragment = (word_at(packet, 6) & 0x3FFF) != 0;
  if (ip_header < 20 || total > packet.size() || fragment || total < ip_header + 20) return false;
  // Cut at the IP total length, so bytes after the packet's end are never taken for options.
  const auto tcp = packet.subspan(ip_header, total - ip_header);
  if ((tcp[13] & 0x02) == 0) return false;
  const std::size_t tcp_header = static_cast<std::size_t>(tcp[12] >> 4) * 4;
  if (tcp_header < 20 || tcp_header > tcp.size()) return false;
  std::size_t at = 20;
  while (at < tcp_header) {
    const std::uint8_t kind = tcp[at];
    if (kind == kOptionEnd) return false;
    if (kind == kOptionNop) {
      ++at;
      continue;
    }
    if (at + 1 >= tcp_header) return false;
    const std::size_t length = tcp[at + 1];
    // A length of 0 would keep the loop on the same option forever.
    if (length < 2 || at + length > tcp_header) return false;
    if (kind == kOptionWindowScale && length == 3) {
      const std::size_t byte = at + 2;
      if (tcp[byte] == shift) return false;
      // The checksum sums 16-bit words from the segment's start (an even offset in the packet).
      const std::size_t word = byte & ~std::size_t{1};
      // With the shift at byte 27, the word is bytes 26 and 27: the option's length and its shift.
      const std::uint16_t before = word_at(tcp, word);
      tcp[byte] = shift;
      const std::uint16_t after = word_at(tcp, word);
      const std::uint16_t checksum = adjusted_checksum(word_at(tcp, 16), before, after);
      tcp[16] = static_cast<std::uint8_t>(checksum >> 8);
      tcp[17] = static_cast<std::uint8_t>(checksum);
      return true;
    }
    at += length;
  }
  return false;
}

}  // namespace tarnwick::gateway::detail
