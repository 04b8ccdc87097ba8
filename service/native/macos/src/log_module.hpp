#pragma once
#include <string_view>

namespace service::macos {

// The platform layer's log lines (the system log of the platform).
inline constexpr std::string_view kLogModule = "libparlane::platform::macos";

}  // namespace service::macos
