#pragma once
// What kind of window an engine is, and the values every engine keeps of its own launch.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "velmora/ui/utils/window_type.hpp"

namespace velmora::ui::main {

// The kinds and the launch values live with the multi-window manager, which every window's helpers share.
using utils::DesktopType;
using utils::WindowGlobals;
using utils::WindowType;
using utils::windowTypeFromInt;
using utils::windowTypeName;

// One row of the launch table of the session sub-windows.
struct SessionWindowKind {
  WindowType window_type;
  DesktopType desktop_type;
  std::string_view app_type;     // passed to initEnv
  std::string_view root_screen;  // the screen of the window
};
// The row of a session kind; none for Main and Unknown.
std::optional<SessionWindowKind> sessionWindowKind(WindowType type);
// The row whose app type is `app_type`; none when no session window has it.
std::optional<SessionWindowKind> sessionWindowKindOfAppType(std::string_view app_type);


}  // namespace velmora::ui::main
