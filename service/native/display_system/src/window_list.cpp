#include "service/display_system/window_list.hpp"

#include "own_windows.hpp"
#include "records.hpp"
#include "service/display_system/state.hpp"

namespace service::display_system {

namespace detail {

std::vector<WindowInfo> state_windows(const nlohmann::json& state) {
  std::vector<WindowInfo> out;
  for (const auto& entry : member_array(state, "windows")) {
    auto number = member_integer(entry, "number");
    if (!number) continue;
    WindowInfo window;
    window.number = *number;
    window.name = member_string(entry, "name");
    window.owner_pid = member_integer(entry, "pid").value_or(0);
    window.layer = member_integer(entry, "layer").value_or(0);
    window.alpha = member_number(entry, "alpha");
    const auto& bounds = member_object(entry, "bounds");
    auto x = member_number(bounds, "X"), y = member_number(bounds, "Y");
    auto w = member_number(bounds, "Width"), h = member_number(bounds, "Height");
    if (x && y && w && h) {
      window.bounds = Rect{*x, *y, *w, *h};
      window.bounds_entry = bounds;
    }
    out.push_back(std::move(window));
  }
  return out;
}

}  // namespace detail

namespace {

class StandInWindowList final : public WindowList {
 public:
  std::vector<WindowInfo> on_screen_windows() override {
    auto windows = detail::own_windows();
    for (auto& window : detail::state_windows(*state_store().snapshot())) windows.push_back(std::move(window));
    return windows;
  }
  std::optional<std::string> running_application_executable(std::int64_t pid) override {
    const auto snapshot = state_store().snapshot();
    for (const auto& entry : member_array(*snapshot, "applications")) {
      if (member_integer(entry, "pid") != std::optional<std::int64_t>(pid)) continue;
      return member_string(entry, "executable").value_or("");
    }
    return std::nullopt;
  }
  std::int64_t window_level_for_key(int key) override {
    // The cursor level; the stand-in knows no other key.
    return key == kCursorWindowLevelKey ? 2147483630 : 0;
  }
};

}  // namespace

WindowList& window_list() {
  static StandInWindowList* instance = new StandInWindowList();
  return *instance;
}

}  // namespace service::display_system
