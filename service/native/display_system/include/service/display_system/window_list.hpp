#pragma once
// The on-screen window list (front to back) and the running applications.
//
// The stand-in lists this process's visible panels first (above every window of the state, as their level puts
// them), then the state's "windows" in their order.
//
// Threads: any.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "service/display_system/types.hpp"

namespace service::display_system {

inline constexpr int kCursorWindowLevelKey = 19;

struct WindowInfo {
  std::int64_t number = 0;
  std::optional<std::string> name;
  std::int64_t owner_pid = 0;
  std::int64_t layer = 0;
  std::optional<Rect> bounds;
  // The bounds entry as the list holds it ({"X", "Y", "Width", "Height"}); null when there is none.
  nlohmann::json bounds_entry;
  std::optional<double> alpha;
};

class WindowList {
 public:
  virtual ~WindowList() = default;
  virtual std::vector<WindowInfo> on_screen_windows() = 0;
  // The executable of the running application of that process; none when no application runs under it.
  virtual std::optional<std::string> running_application_executable(std::int64_t pid) = 0;
  virtual std::int64_t window_level_for_key(int key) = 0;
};

WindowList& window_list();

}  // namespace service::display_system
