#include "velmora_ui/main/window_kind.hpp"

#include <array>

namespace velmora::ui::main {

WindowType windowTypeFromInt(std::int64_t number) {
  if (number >= 0 && number <= 5) return static_cast<WindowType>(number);
  return WindowType::Unknown;
}

std::string_view windowTypeName(WindowType type) {
  switch (type) {
    case WindowType::Main: return "Main";
    case WindowType::RemoteDesktop: return "RemoteDesktop";
    case WindowType::FileTransfer: return "FileTransfer";
    case WindowType::ViewCamera: return "ViewCamera";
    case WindowType::PortForward: return "PortForward";
    case WindowType::Terminal: return "Terminal";
    case WindowType::Unknown: return "Unknown";
  }
  return "Unknown";
}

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
    if (row.app_type == app_type) return row;
  }
  return std::nullopt;
}

}  // namespace velmora::ui::main
