#pragma once
// What the launch modes use of the screens and shell parts around them: the session object without a session and
// its models, the address book and the account, window geometry and names, links, the multi-window manager's
// shown-window list, the floating overlays, and the root screens of each window kind. Each of those parts brings
// its own implementation; `StandInNeighbours` answers for them until then (see its comment).

#include <QWidget>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "velmora/ui/main/window_kind.hpp"
#include "velmora/ui/runtime/task.hpp"
#include "velmora/ui/runtime/value.hpp"

namespace velmora::ui::desktop::widgets {
class DraggablePositions;
}

namespace velmora::ui::main {

class ShellNeighbours {
 public:
  virtual ~ShellNeighbours() = default;

  // The session object without a session (`globalFFI`), put into the registry as a permanent entry.
  virtual void createGlobalFfi() = 0;
  // Its service model: start the service; the manager window's hide flag.
  virtual void serverModelStartService() = 0;
  virtual void serverModelSetHideCm(bool hide) = 0;
  // Its peer-tab model: the left Shift key's state.
  virtual void peerTabModelSetShiftDown(bool down) = 0;
  // The window state's update address.
  virtual void setUpdateUrl(const std::string& url) = 0;

  virtual runtime::Task<void> abModelLoadCache() = 0;
  virtual runtime::Task<void> groupModelLoadCache() = 0;
  virtual void userModelRefreshCurrentUser() = 0;
  // The account's login dialog of this window: true once logged in; none where the window has no account.
  virtual runtime::Task<std::optional<bool>> loginDialog() { co_return std::nullopt; }

  // Window geometry and names.
  virtual runtime::Task<bool> restoreWindowPosition(WindowType type, std::optional<std::int64_t> windowId,
                                                    std::optional<std::string> peerId,
                                                    std::optional<std::int64_t> display) = 0;
  virtual std::string getWindowName(std::optional<WindowType> overrideType) = 0;
  virtual void reloadAllWindows() = 0;
  virtual runtime::Task<void> windowOnTop(std::optional<std::int64_t> windowId) = 0;

  // Links.
  virtual runtime::Task<bool> initLaunchLink() = 0;
  virtual bool handleUriLink(const std::vector<std::string>& cmdArgs) = 0;
  virtual void listenLinks(bool handleByUi) = 0;

  // The multi-window manager's shown windows.
  virtual runtime::Task<void> registerActiveWindow(std::int64_t windowId) = 0;

  // The floating overlays' saved positions.
  virtual void draggablePositionsLoad() = 0;
  // The window's positions once loaded (none before, and in windows without floating panels).
  virtual desktop::widgets::DraggablePositions* draggablePositions() const { return nullptr; }

  // Root screens. The caller owns the widget.
  virtual QWidget* desktopTabPage() = 0;
  virtual QWidget* sessionScreen(WindowType type, const runtime::Value& launchMap) = 0;
  virtual QWidget* desktopServerPage() = 0;
  virtual QWidget* installPage() = 0;
};

}  // namespace velmora::ui::main
