#include "x_pointer.hpp"

#include <X11/Xlib.h>

#include <cstdlib>

namespace velmora::platform::parlane {

namespace {

// The core's own connection to the X display of $DISPLAY, opened at the first pointer move and kept; null when
// there is none. Used with the state mutex held, as every handler runs.
Display* x_display() {
  static Display* display = [] {
    const char* name = std::getenv("DISPLAY");
    return name != nullptr && *name != '\0' ? XOpenDisplay(nullptr) : nullptr;
  }();
  return display;
}

}  // namespace

// Warps the pointer to (x, y) of the default screen's root; true only when the server puts it there (a point
// off the screens is clamped by the server and counts as not reached).
bool warp_x_pointer(int32_t x, int32_t y) {
  Display* display = x_display();
  if (display == nullptr) return false;
  const Window root = DefaultRootWindow(display);
  XWarpPointer(display, None, root, 0, 0, 0, 0, x, y);
  XSync(display, False);
  Window root_back = 0, child = 0;
  int root_x = 0, root_y = 0, win_x = 0, win_y = 0;
  unsigned int mask = 0;
  if (!XQueryPointer(display, root, &root_back, &child, &root_x, &root_y, &win_x, &win_y, &mask)) return false;
  return root_x == x && root_y == y;
}

}  // namespace velmora::platform::parlane
