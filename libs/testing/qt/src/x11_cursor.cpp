/*
 * Runs an embedded Python script that polls the X server's cursor and prints it as decimal
 * numbers, then parses that output into the struct. The waiting happens inside the script, so the
 * C++ side makes a single blocking call.
 */
#include "velmora/testing_qt/x11_cursor.hpp"

#include <sstream>

#include "velmora/testing/oracle.hpp"

namespace velmora::testing_qt {

namespace {

// Prints "width height xhot yhot" and one ARGB value per pixel.
const char* kReadCursor = R"(
import ctypes, sys, time
class Image(ctypes.Structure):
    _fields_ = [("x", ctypes.c_short), ("y", ctypes.c_short), ("width", ctypes.c_ushort), ("height", ctypes.c_ushort),
                ("xhot", ctypes.c_ushort), ("yhot", ctypes.c_ushort), ("serial", ctypes.c_ulong),
                ("pixels", ctypes.POINTER(ctypes.c_ulong)), ("atom", ctypes.c_ulong), ("name", ctypes.c_char_p)]
x11 = ctypes.CDLL("libX11.so.6")
xfixes = ctypes.CDLL("libXfixes.so.3")
x11.XOpenDisplay.restype = ctypes.c_void_p
xfixes.XFixesGetCursorImage.restype = ctypes.POINTER(Image)
xfixes.XFixesGetCursorImage.argtypes = [ctypes.c_void_p]
d = x11.XOpenDisplay(None)
if not d:
    sys.exit("no X display")
w, h = int(sys.argv[1]), int(sys.argv[2])
deadline = time.monotonic() + 10
while True:
    im = xfixes.XFixesGetCursorImage(d).contents
    if (im.width, im.height) == (w, h) or time.monotonic() > deadline:
        break
    time.sleep(0.05)
print(im.width, im.height, im.xhot, im.yhot)
print(" ".join(str(im.pixels[i] & 0xffffffff) for i in range(im.width * im.height)))
)";

}  // namespace

X11Cursor read_x11_cursor(int width, int height) {
  X11Cursor cursor;
  const auto read = velmora::testing::run_python(kReadCursor, {std::to_string(width), std::to_string(height)});
  // A failed run, such as the script's exit with "no X display", leaves the size at 0 x 0 and no
  // pixels.
  if (read.exit_code != 0) {
    cursor.error = "the XFixes reader failed: " + read.err;
    return cursor;
  }
  std::istringstream in(read.out);
  in >> cursor.width >> cursor.height >> cursor.xhot >> cursor.yhot;
  uint32_t pixel = 0;
  while (in >> pixel) cursor.argb.push_back(pixel);
  // A 24 x 24 cursor must come with 576 values. A size other than the one asked for is not an
  // error here: the caller has to compare width and height itself.
  if (cursor.argb.size() != static_cast<std::size_t>(cursor.width) * static_cast<std::size_t>(cursor.height)) {
    cursor.error = "the XFixes reader gave " + std::to_string(cursor.argb.size()) + " pixels for " +
                   std::to_string(cursor.width) + " x " + std::to_string(cursor.height);
  }
  return cursor;
}

}  // namespace velmora::testing_qt
