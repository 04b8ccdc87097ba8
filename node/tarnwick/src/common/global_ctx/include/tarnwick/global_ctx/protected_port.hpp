#pragma once
// The ports of the process that proxies must never reach (the management portal's), shared by every instance of
// the process. A port is protected while more registrations than releases were made for it.

#include <cstdint>

namespace tarnwick::global_ctx {

void register_protected_port(std::uint16_t port);
// Undoes one registration; a port never registered changes nothing.
void release_protected_port(std::uint16_t port);
bool is_protected_port(std::uint16_t port);

}  // namespace tarnwick::global_ctx
