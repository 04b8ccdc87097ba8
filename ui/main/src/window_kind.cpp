/*
 * Finds the fixed description of a session window, either by window type or by app-type string;
 * both lookups scan one small table and return a copy of the matching row, or nullopt.
 */
#include "velmora/ui/main/window_kind.hpp"

#include <array>

namespace velmora::ui::main {

namespace {

constexpr std::array<SessionWindowKind, 5> kSessionWindowKinds = {{
    {WindowType::RemoteDesktop, DesktopType::remote, "remote", "DesktopRemoteScreen"},
    {WindowType::FileTransfer, DesktopType::fileTransfer, "file transfer", "DesktopFileTransferScreen"},
    {WindowType::ViewCamera, DesktopType::viewCamera, "view camera", "DesktopViewCameraScreen"},
    {WindowType::PortForward, DesktopType::portForward, "port forward", "DesktopPortForwardScreen"},
    {WindowType::Terminal, DesktopType::terminal, "terminal", "DesktopTerminalScreen"},
}};

}  // namespace

std::optional<SessionWindowKind> sessionWindowKind(WindowType type) {
  for (const SessionWindowKind& row : kSessionWindowKinds) {
    if (row.window_type == type) return row;
  }
  return std::nullopt;
}

std::optional<SessionWindowKind> sessionWindowKindOfAppType(std::string_view app_type) {
  for (const SessionWindowKind& row : kSessionWindowKinds) {
    // Compares the whole text, case included, so a different spelling finds no row and callers
    // must handle nullopt.
    if (row.app_type == app_type) return row;
  }
  return std::nullopt;
}

}  // namespace velmora::ui::main
