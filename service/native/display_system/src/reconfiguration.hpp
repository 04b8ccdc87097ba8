#pragma once
// This process's display reconfiguration callbacks: changes made through the stand-in in this process (and the
// backdoor's simulated changes) are reported to them on the main queue.

#include "service/display_system/displays.hpp"

namespace service::display_system::detail {

void add_reconfiguration_callback(ReconfigurationCallback callback, void* user);
void remove_reconfiguration_callback(ReconfigurationCallback callback, void* user);
// Queues one call of every registered callback on the main queue.
void notify_reconfiguration(DisplayId display, std::uint32_t flags);

}  // namespace service::display_system::detail
