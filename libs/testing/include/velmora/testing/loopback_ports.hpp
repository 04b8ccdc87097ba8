#pragma once
// Loopback ports for tests that start servers or forwards of their own.

#include <cstdint>

namespace velmora::testing {

// A TCP port on 127.0.0.1 that nothing listened on a moment ago (the kernel's next ephemeral one); throws
// TestSetupError when no socket can be bound.
std::int32_t free_loopback_port();

// Whether a TCP connection to 127.0.0.1:port is accepted now.
bool loopback_accepts(std::int32_t port);

}  // namespace velmora::testing
