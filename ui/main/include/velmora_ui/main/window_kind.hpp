#pragma once
// What kind of window an engine is, and the values every engine keeps of its own launch.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace velmora::ui::main {

// The index is the number carried in the launch JSON's "type".
enum class WindowType { Main = 0, RemoteDesktop = 1, FileTransfer = 2, ViewCamera = 3, PortForward = 4, Terminal = 5,
                        Unknown = 6 };

enum class DesktopType { main, cm, remote, fileTransfer, viewCamera, portForward, terminal };

// 0..5 name their kinds; any other number is Unknown.
WindowType windowTypeFromInt(std::int64_t number);
std::string_view windowTypeName(WindowType type);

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

// The engine's own copy of its launch (one per window).
struct WindowGlobals {
  std::vector<std::string> kBootArgs;
  std::optional<std::int64_t> currentWindowId;
  std::optional<WindowType> currentWindowType;
  std::optional<DesktopType> currentDesktopType;
  bool cmWindowReady = false;
};

}  // namespace velmora::ui::main
