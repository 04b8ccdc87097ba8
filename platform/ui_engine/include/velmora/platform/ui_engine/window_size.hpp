#pragma once
// The window-size plug-in: the local screens with their frames, the part of each that windows may use (without
// the desktop's panels) and their scale factors, as the window system reports them now.

#include <QRect>
#include <vector>

#include "velmora/platform/ui_engine/plugin.hpp"

namespace velmora::platform::ui_engine {

struct ScreenDescription {
  QRect frame;
  QRect visible_frame;
  double scale_factor = 1;
};

class WindowSizePlugin final : public Plugin {
 public:
  PluginKind kind() const override { return PluginKind::kWindowSize; }
  // Every screen, the primary one first.
  std::vector<ScreenDescription> screens() const;
};

}  // namespace velmora::platform::ui_engine
