/*
 * Sorts a raw IPv4 packet into a verdict, checking lengths first, then destination, then source,
 * so that the address reads stay inside the packet.
 */
#include "tarnwick/gateway/stack_input_check.hpp"

namespace tarnwick::gateway {
namespace {

// The caller makes sure that at + 4 bytes exist; nothing is checked here.
std::uint32_t read_be32(std::span<const std::uint8_t> bytes, std::size_t at) {
  return (std::uint32_t{bytes[at]} << 24) | (std::uint32_t{bytes[at + 1]} << 16) |
         (std::uint32_t{bytes[at + 2]} << 8) | std::uint32_t{bytes[at + 3]};
}

bool usable_source(std::uint32_t source) {
  const std::uint32_t first = source >> 24;
  if (source == 0 || source == 0xFFFFFFFFu) return false;
  if (first == 127) return false;           // loopback
  if (first >= 224) return false;           // multicast and reserved (class E)
  if (first == 0) return false;             // "this network"
  return true;
}

}  // namespace

StackInputVerdict check_stack_input(std::span<const std::uint8_t> packet, std::uint32_t own_address) {
  if (packet.size() < 20) return StackInputVerdict::malformed;
  if ((packet[0] >> 4) != 4) return StackInputVerdict::malformed;
  // The low nibble counts 32-bit words: 0x45 gives 5 * 4 = 20 bytes.
  const std::size_t header_length = std::size_t{packet[0] & 0x0Fu} * 4;
  if (header_length < 20 || header_length > packet.size()) return StackInputVerdict::malformed;
  const std::size_t total_length = (std::size_t{packet[2]} << 8) | packet[3];
  // Trailing bytes are allowed: a total of 40 passes in a 46-byte packet but is malformed in a
  // 30-byte one.
  if (total_length < header_length || total_length > packet.size()) return StackInputVerdict::malformed;
  const std::uint32_t source = read_be32(packet, 12);
  const std::uint32_t destination = read_be32(packet, 16);
  // own_address must be in host order, like the value read_be32 builds.
  if (destination != own_address) return StackInputVerdict::not_for_stack;
  if (source == own_address || !usable_source(source)) return StackInputVerdict::bad_source;
  return StackInputVerdict::accept;
}

}  // namespace tarnwick::gateway
