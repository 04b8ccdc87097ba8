#pragma once
// A peer's packet for a user-space stack, taken in a plain receive step: while the connection's receive loop has
// more right behind it, the stack holds it for them (one job of the stack library for the burst, not one a
// packet), and the loop runs the held input when the burst ends.

#include "tarnwick/gateway/stack_net.hpp"
#include "tarnwick/peers/receive_burst.hpp"

namespace tarnwick::instance {

// For push_packet's `more_follows`; when true, the loop will run the held input.
inline bool stack_input_more_follows() {
  if (!peers::ReceiveBurst::more_follows()) return false;
  peers::ReceiveBurst::hold(&gateway::run_held_stack_input);
  return true;
}

}  // namespace tarnwick::instance
