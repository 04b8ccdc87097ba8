#pragma once
// The X server's current cursor as XFixes gives it (Python's ctypes on Debian's libXfixes), for tests under
// xvfb-run: what a user would see, read without our own code.

#include <cstdint>
#include <string>
#include <vector>

namespace velmora::testing_qt {

struct X11Cursor {
  int width = 0;
  int height = 0;
  int xhot = 0;
  int yhot = 0;
  std::vector<uint32_t> argb;  // premultiplied, row after row
  std::string error;           // empty when read
};

// Waits (at most 10 s) until the server's cursor has the size width x height, then reads it; the cursor of the
// last read when the size never came.
X11Cursor read_x11_cursor(int width, int height);

}  // namespace velmora::testing_qt
