#pragma once
// The three helper roles whose work is the macOS platform layer's: the display-modes helper, the drag-out owner
// and the virtual-display owner. That layer is not built yet; until it is, each role answers as on a machine
// without the facility it needs (the display-modes helper finds no console session of its user, the owners find
// no display or drag interface), with the exit statuses their starters know for that case.

#include <cstdint>
#include <string_view>

namespace service::platform {

// Status 2: no graphical session of this user on the console.
int run_display_modes_helper(std::uint32_t display_id);
// Status 1: the drag cannot be made.
int velmora_drop_run(std::string_view request);
// Status 1, no output: the private virtual-display interface is missing.
int velmora_virtual_display_run_owner();

}  // namespace service::platform
