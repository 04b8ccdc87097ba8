#pragma once
// Which packets a stack may see. The stack library forwards packets that are not for its own address (and would
// route them between the process's stacks), so everything is checked here first.

#include <cstdint>
#include <span>

namespace tarnwick::gateway {

enum class StackInputVerdict {
  accept,
  malformed,        // not IPv4, header length or total length impossible for the bytes given
  not_for_stack,    // destination is not the stack's address
  bad_source,       // unspecified, broadcast, multicast, loopback, reserved, or the stack's own address
};

// IPv4 header (RFC 791), as read here:
//   byte 0: version (high 4 bits, must be 4) and IHL in 32-bit words (low 4 bits, at least 5)
//   bytes 2-3: total length, big-endian: at least IHL*4, at most the bytes given
//   bytes 12-15: source address, bytes 16-19: destination address
// `own_address` is in host byte order.
StackInputVerdict check_stack_input(std::span<const std::uint8_t> packet, std::uint32_t own_address);

}  // namespace tarnwick::gateway
