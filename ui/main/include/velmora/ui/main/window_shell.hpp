#pragma once
// The shell parts every window keeps for its whole life: the window services on the engine's plug-ins, the window
// state, the multi-window manager (`parlaneWinManager`), the geometry helpers, the connect helper and the display
// wakelock. One per window, made by the window's launcher before anything of the window runs. UI thread only.

#include <memory>
#include <string>

#include "velmora/ui/desktop/widgets/desktop_tab.hpp"
#include "velmora/ui/utils/connect.hpp"
#include "velmora/ui/utils/engine_window_service.hpp"
#include "velmora/ui/utils/multi_window_manager.hpp"
#include "velmora/ui/utils/state_global.hpp"
#include "velmora/ui/utils/wakelock_manager.hpp"
#include "velmora/ui/utils/window_geometry.hpp"

namespace velmora::ui::main {

class Launcher;

// The displayed label of a session tab: the peer's alias, host name or the product's session name, by the build.
std::string desktopTabLabel(bridge::ParlaneImpl* impl, bool product, const std::string& peerId);

class WindowShell {
 public:
  explicit WindowShell(Launcher& launcher);
  WindowShell(const WindowShell&) = delete;
  WindowShell& operator=(const WindowShell&) = delete;

  // This engine's own window: the sub-window's controller, else the window-manager plug-in's window.
  std::unique_ptr<utils::WindowHandle> thisWindow();
  // What a tab bar of this window needs.
  desktop::widgets::DesktopTabWindow tabWindow();
  std::string tabLabel(const std::string& peerId);

  utils::EngineMultiWindowService service;
  utils::EngineScreenList screens;
  utils::StateGlobal state;
  utils::ParlaneMultiWindowManager manager;
  utils::WindowGeometry geometry;
  utils::ConnectHelper connect;
  utils::WakelockManager wakelock;

 private:
  Launcher& launcher_;
};

}  // namespace velmora::ui::main
