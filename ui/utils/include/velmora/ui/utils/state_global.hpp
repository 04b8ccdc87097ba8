#pragma once
// The state of one window that its tab bar and the geometry helpers keep: the tab-bar visibility, maximised,
// minimised, focus and full-screen flags. One per window (a global of the window's UiInstance). UI thread only.

#include <functional>
#include <optional>

#include "velmora/ui/runtime/observable.hpp"

namespace velmora::ui::utils {

class StateGlobal {
 public:
  std::optional<std::int64_t> windowId;
  runtime::Observable<bool> showTabBar{true};
  runtime::Observable<bool> isMaximized{false};
  bool isMinimized = false;
  runtime::Observable<bool> isFocused{false};
  runtime::Observable<bool> fullscreen{false};
  // The window edge a user resizes by, and the border drawn outside full screen.
  double resizeEdgeSize = 5;
  double windowBorderWidth = 1;

  // Asks the platform to put the window into or out of full screen (set by the window's owner).
  std::function<void(bool)> applyFullscreen;

  // Nothing when the value is the flag's; else stores it, shows the tab bar only outside full screen, recomputes
  // the edges and, with `procWnd`, has the window follow.
  void setFullscreen(bool value, bool procWnd = true) {
    if (value == fullscreen.get()) return;
    fullscreen.set(value);
    showTabBar.set(!value);
    recompute();
    if (procWnd && applyFullscreen) applyFullscreen(value);
  }

  // Ignored in full screen; else stores a changed value and recomputes the resize edge.
  void setMaximized(bool value) {
    if (fullscreen.get()) return;
    if (value == isMaximized.get()) return;
    isMaximized.set(value);
    recompute();
  }

 private:
  void recompute() {
    const bool plain = !fullscreen.get() && !isMaximized.get();
    resizeEdgeSize = plain ? 5 : (fullscreen.get() ? 0 : 1);
    windowBorderWidth = fullscreen.get() ? 0 : 1;
  }
};

}  // namespace velmora::ui::utils
