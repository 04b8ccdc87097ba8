#pragma once

#include "stack_core.hpp"

namespace tarnwick::gateway::detail {

// Resets every connection pinned to the stack's interface, TIME_WAIT ones included (stack thread).
void abort_interface_connections(StackCore* core);

// Called with every packet just before the stack library reads it (stack thread).
// A SYN for the ports of a connection that waits in TIME_WAIT here ends that wait and is served as a new
// connection (the library alone would answer it for the old connection until TIME_WAIT ends, 120 s). The side that
// closed first keeps TIME_WAIT, so the peer's own stack has none and may reuse its port at once, with any sequence
// number: a proxy readdresses every peer connection from one source port to one endpoint here, whatever it was
// meant for. Only a SYN just below the old connection's next sequence number, where a stray copy of its own SYN
// would fall, is left to the library.
// A SYN to a listener past the stack's bound of handshakes drops the oldest one.
void before_input(StackCore* core, std::span<const std::uint8_t> packet);

}  // namespace tarnwick::gateway::detail
