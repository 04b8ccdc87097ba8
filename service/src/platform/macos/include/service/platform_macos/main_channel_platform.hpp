#pragma once
// The platform layer the per-user agent's dispatcher of the main channel uses.

#include "service/ipc/main_channel_platform.hpp"

namespace service::platform_macos {

// The process-wide implementation: the keeper is started once, when the application is installed and the
// virtual-display interface and console session are there, on a thread of its own.
ipc::MainChannelPlatform& main_channel_platform();

}  // namespace service::platform_macos
