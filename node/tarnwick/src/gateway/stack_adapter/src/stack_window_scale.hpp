#pragma once
// The window scale a stack announces. The stack library writes a shift fixed at its build (1) into every SYN, which
// caps a connection's window at 131070 bytes: at the mesh's round trips, about 1 Gbit/s. A stack whose receive
// window is larger announces the shift that window needs instead: its SYNs are rewritten on the way out (the
// option's byte and the checksum), and its connections count their announced windows with that shift.

#include <cstdint>
#include <span>

namespace tarnwick::gateway::detail {

// The smallest shift, at least the library's own, whose scaled 16-bit window holds `receive_window` (at most 14).
std::uint8_t receive_scale_for(std::uint32_t receive_window);

// In an IPv4 TCP segment with SYN set, sets the shift of its window scale option to `shift` and mends the TCP
// checksum. Returns whether it changed the packet: anything else (no SYN, no such option, cut headers, a fragment,
// the shift already `shift`) is left as it is.
bool set_syn_window_scale(std::span<std::uint8_t> packet, std::uint8_t shift);

}  // namespace tarnwick::gateway::detail
