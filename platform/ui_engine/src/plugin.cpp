#include "velmora/platform/ui_engine/plugin.hpp"

namespace velmora::platform::ui_engine {

std::string_view plugin_kind_name(PluginKind kind) {
  switch (kind) {
    case PluginKind::kDropTarget: return "drop_target";
    case PluginKind::kMultiWindow: return "multi_window";
    case PluginKind::kDeviceInfo: return "device_info";
    case PluginKind::kFileSelector: return "file_selector";
    case PluginKind::kCustomCursor: return "custom_cursor";
    case PluginKind::kPackageInfo: return "package_info";
    case PluginKind::kPathProvider: return "path_provider";
    case PluginKind::kScreenInfo: return "screen_info";
    case PluginKind::kSqlite: return "sqlite";
    case PluginKind::kTextureRgba: return "texture_rgba_renderer";
    case PluginKind::kIncomingLinks: return "incoming_links";
    case PluginKind::kUrlLauncher: return "url_launcher";
    case PluginKind::kVideoPlayer: return "video_player";
    case PluginKind::kDisplayWakelock: return "display_wakelock";
    case PluginKind::kWindowManager: return "window_manager";
    case PluginKind::kWindowSize: return "window_size";
  }
  return "unknown";
}

}  // namespace velmora::platform::ui_engine
