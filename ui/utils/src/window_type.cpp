#include "velmora/ui/utils/window_type.hpp"

namespace velmora::ui::utils {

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

std::optional<WindowType> windowTypeFromName(std::string_view name) {
  for (WindowType type : kAllWindowTypes) {
    if (windowTypeName(type) == name) return type;
  }
  return std::nullopt;
}

}  // namespace velmora::ui::utils
