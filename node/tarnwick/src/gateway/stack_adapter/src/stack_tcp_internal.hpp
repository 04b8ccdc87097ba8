#pragma once

#include "stack_core.hpp"

namespace tarnwick::gateway::detail {

// Resets every connection pinned to the stack's interface, TIME_WAIT ones included (stack thread).
void abort_interface_connections(StackCore* core);

}  // namespace tarnwick::gateway::detail
