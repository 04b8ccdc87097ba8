#pragma once
// Engine plug-ins: the platform facilities that a window's UI code reaches through its engine (window manager,
// multi-window, drop target, texture renderer, ...). The host registers them on each window's engine through a
// registrar; the UI code finds them in its UiInstance's object registry by type.

#include <string_view>

namespace velmora::platform::ui_engine {

enum class PluginKind {
  kDropTarget,
  kMultiWindow,
  kDeviceInfo,
  kFileSelector,
  kCustomCursor,
  kPackageInfo,
  kPathProvider,
  kScreenInfo,
  kSqlite,
  kTextureRgba,
  kIncomingLinks,
  kUrlLauncher,
  kVideoPlayer,
  kDisplayWakelock,
  kWindowManager,
  kWindowSize,
};

std::string_view plugin_kind_name(PluginKind kind);

class Plugin {
 public:
  virtual ~Plugin() = default;
  virtual PluginKind kind() const = 0;
};

// A registered plug-in whose facility comes with the screens that use it; registering it keeps each window's
// plug-in list complete and in order until then.
class PlaceholderPlugin final : public Plugin {
 public:
  explicit PlaceholderPlugin(PluginKind kind) : kind_(kind) {}
  PluginKind kind() const override { return kind_; }

 private:
  PluginKind kind_;
};

}  // namespace velmora::platform::ui_engine
