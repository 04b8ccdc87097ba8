#pragma once
// The windows of this process (the drag source's panels) as the window list shows them.

#include <vector>

#include "service/display_system/window_list.hpp"

namespace service::display_system::detail {

// Visible panels, frontmost first.
std::vector<WindowInfo> own_windows();
// The state's windows, front to back.
std::vector<WindowInfo> state_windows(const nlohmann::json& state);

}  // namespace service::display_system::detail
