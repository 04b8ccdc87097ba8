#pragma once
// The drag-out owner's rules that need no running application: the drop target a request's point resolves to,
// and the checks of the staging directory and its files (VelmoraDropRun in exports.hpp runs the drag itself).

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace service::macos {

// {"window", "pid", "point_x", "point_y", "bounds", "display_bounds", "pixel_width", "pixel_height"} for the
// topmost normal window under the request's point ("window" and "pid" 0 and no "bounds" when there is none), or
// {"error": "屏幕或落点已失效，请重新拖放。"} when the point is not usable. `own_panel` is passed over.
nlohmann::json resolve_drop_target(const nlohmann::json& request, std::optional<std::int64_t> own_panel);

// The resolved paths of the request's files when "root" is a private staging directory of this user
// ("Velmora-drop-..." owned by the effective user, no group or other permission, not a symbolic link) and every
// file resolves to an existing path inside it (1 to 128 files); none otherwise.
std::optional<std::vector<std::string>> checked_drop_files(const nlohmann::json& request);

}  // namespace service::macos
