#pragma once
// What kind of window an engine is, and the values every engine keeps of its own launch. The multi-window manager,
// the geometry helpers and the tab bar read them; the launcher sets them once, before the window's environment.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace velmora::ui::utils {

// The index is the number carried in the launch JSON's "type".
enum class WindowType { Main = 0, RemoteDesktop = 1, FileTransfer = 2, ViewCamera = 3, PortForward = 4, Terminal = 5,
                        Unknown = 6 };

enum class DesktopType { main, cm, remote, fileTransfer, viewCamera, portForward, terminal };

// 0..5 name their kinds; any other number is Unknown.
WindowType windowTypeFromInt(std::int64_t number);
// "Main", "RemoteDesktop", ... "Unknown": the member names, as keys and window methods spell them.
std::string_view windowTypeName(WindowType type);
// The member whose name is `name`; none for any other text.
std::optional<WindowType> windowTypeFromName(std::string_view name);

// Every kind, in index order.
inline constexpr WindowType kAllWindowTypes[] = {WindowType::Main,       WindowType::RemoteDesktop,
                                                  WindowType::FileTransfer, WindowType::ViewCamera,
                                                  WindowType::PortForward,  WindowType::Terminal,
                                                  WindowType::Unknown};

// The engine's own copy of its launch (one per window).
struct WindowGlobals {
  std::vector<std::string> kBootArgs;
  std::optional<std::int64_t> currentWindowId;
  std::optional<WindowType> currentWindowType;
  std::optional<DesktopType> currentDesktopType;
  bool cmWindowReady = false;
};

}  // namespace velmora::ui::utils
