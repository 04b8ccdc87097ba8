#pragma once
// What a session reaches of the window that holds it beyond its dialogs: the other windows' methods, the local
// screens, the window's placement, the display windows it opens, the app's links and the file-save chooser. The
// window's launcher fills these in; a hook left empty is a window that cannot do that, and the step that needs it is
// skipped. UI thread only.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "velmora/ui/runtime/task.hpp"

namespace velmora::ui::models {

// A local screen's rectangle in logical pixels.
struct ScreenArea {
  double left = 0;
  double top = 0;
  double right = 0;
  double bottom = 0;
  friend bool operator==(const ScreenArea&, const ScreenArea&) = default;
};

struct SessionWindowHooks {
  // Calls `method` of window `windowId` with a text argument; the answer's text, or none (no answer, a failure or
  // an answer that is not text).
  std::function<runtime::Task<std::optional<std::string>>(int64_t windowId, std::string method, std::string arguments)>
      callWindow;
  // Asks the main window to move the system pointer by (dx, dy) logical pixels; true when it moved it.
  std::function<runtime::Task<bool>(int64_t dx, int64_t dy)> bumpMouse;
  // The other shown session windows' coordinates (JSON texts) as the main window gathers them.
  std::function<runtime::Task<std::vector<std::string>>()> otherRemoteWindowCoords;
  // This window's frame in logical pixels (decorations' top-left corner, content size); none when it cannot be read.
  std::function<std::optional<ScreenArea>()> windowFrame;
  // This window's id, none before it has one.
  std::function<std::optional<int64_t>()> windowId;
  // The local screens, the first one first.
  std::function<runtime::Task<std::vector<ScreenArea>>()> screenRects;
  // Moves this window to that screen and makes it full screen.
  std::function<runtime::Task<void>(std::optional<ScreenArea> screen)> moveToScreenAndSetFullscreen;
  // Opens one remote display of the peer in a new tab or window placed on `screen`.
  std::function<void(int display, const std::string& peerId, int displayCount, std::optional<ScreenArea> screen)>
      openMonitorInNewTabOrWindow;
  // Closes every session sub-window, then this window.
  std::function<void()> closeAllWindows;
  // Brings this window to the front.
  std::function<void()> bringToFront;
  // The app's link handler: true when it took the link.
  std::function<bool(const std::string& url)> handleLink;
  // The label of the peer's tab in this window.
  std::function<std::string(const std::string& peerId)> tabLabel;
  // Asks the user for a file to save under (title, suggested name, extension); none when no file was chosen.
  std::function<runtime::Task<std::optional<std::string>>(std::string title, std::string fileName,
                                                          std::string extension)>
      saveFile;
  // The window's address book: stores a peer's password hash in the personal book; true when the book took it.
  std::function<runtime::Task<bool>(std::string peerId, std::string hash)> changePersonalHashPassword;
};

}  // namespace velmora::ui::models
