#pragma once
// What a session window's screens, tab hosts and pages reach of the window they live in: its instance and clock,
// the core, the shared helpers and theme, its dialogs, its session objects' context, the window's own id, the
// multi-window manager, geometry, window state and connect helper, and the tab bar's window operations. The window's
// launcher gives one per window; tests give their own. Everything is called on the window's UI thread.

#include <cstdint>
#include <optional>
#include <string>

#include "velmora/ui/runtime/task.hpp"

namespace velmora::ui::bridge {
class ParlaneImpl;
}
namespace velmora::ui::runtime {
class UiInstance;
class Scheduler;
class Messenger;
}  // namespace velmora::ui::runtime
namespace velmora::ui::common {
class CommonHelpers;
struct ThemeData;
namespace views {
class WindowDialogs;
}
}  // namespace velmora::ui::common
namespace velmora::ui::models {
struct SessionContext;
class PlatformFFI;
}  // namespace velmora::ui::models
namespace velmora::ui::utils {
class ParlaneMultiWindowManager;
class WindowGeometry;
class StateGlobal;
class ConnectHelper;
class WakelockManager;
}  // namespace velmora::ui::utils
namespace velmora::ui::desktop::widgets {
struct DesktopTabWindow;
class DraggablePositions;
}  // namespace velmora::ui::desktop::widgets

namespace velmora::ui::desktop::pages {

class WindowServices {
 public:
  virtual ~WindowServices() = default;

  // The window's instance (its object registry and globals), its UI thread and its message channel to the host.
  virtual runtime::UiInstance& ui() = 0;
  virtual runtime::Scheduler& scheduler() = 0;
  virtual runtime::Messenger& messenger() = 0;
  virtual void log(const std::string& line) = 0;

  // The core, once bound (null before).
  virtual bridge::ParlaneImpl* core() = 0;
  virtual common::CommonHelpers& common() = 0;
  // The theme the window draws with now.
  virtual const common::ThemeData& theme() = 0;
  virtual common::views::WindowDialogs& dialogs() = 0;
  // What the window's session objects reach of it, and the window's frame source.
  virtual models::SessionContext& sessionContext() = 0;
  virtual models::PlatformFFI& frames() = 0;

  // This window's id in the multi-window manager; none before the launch gave one.
  virtual std::optional<std::int64_t> windowId() = 0;
  virtual utils::ParlaneMultiWindowManager& manager() = 0;
  virtual utils::WindowGeometry& geometry() = 0;
  virtual utils::StateGlobal& state() = 0;
  virtual utils::ConnectHelper& connect() = 0;
  // Who in this window keeps the display awake.
  virtual utils::WakelockManager& wakelock() = 0;
  // What a tab bar of this window needs, and the label a session tab of a peer shows.
  virtual widgets::DesktopTabWindow tabWindow() = 0;
  virtual std::string tabLabel(const std::string& peerId) = 0;
  // The floating panels' saved positions (null in windows without them).
  virtual widgets::DraggablePositions* draggablePositions() = 0;
  // The account's login dialog: true once logged in; none where the window has no account.
  virtual runtime::Task<std::optional<bool>> loginDialog() = 0;
};

}  // namespace velmora::ui::desktop::pages
