#pragma once
// The other session windows of the same session during a drag or a touch pan: their coordinates, each with the
// offset of its frame from this window's frame, and this window's frame, so that a pointer carried out of this
// window onto another one is mapped into that window's remote image.

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "velmora/ui/models/canvas_coords.hpp"
#include "velmora/ui/models/session_window.hpp"
#include "velmora/ui/runtime/task.hpp"

namespace velmora::ui::models {

// Asks the main window for the other shown session windows' coordinates and reads this window's frame; each entry
// read gets its relative offset (its frame's origin minus this frame's) and is appended to `list`. Answers this
// window's frame, or none (logged) when it cannot be read; entries that do not read are logged and left out.
runtime::Task<std::optional<EdgeRect>> fillRemoteCoordsAndGetCurFrame(
    const SessionWindowHooks& window, std::shared_ptr<std::vector<RemoteWindowCoords>> list,
    std::function<void(const std::string&)> log);

// The first window whose area (from its relative offset over its frame's size, edges included) holds (x, y).
const RemoteWindowCoords* findRemoteCoords(const std::vector<RemoteWindowCoords>& list, double x, double y);

// Whether (x, y), taken from this window's top-left corner, lies inside a frame of that size (edges included).
bool isInWindowFrame(const EdgeRect& frame, double x, double y);

}  // namespace velmora::ui::models
