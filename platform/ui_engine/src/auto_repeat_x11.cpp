// The X server's detectable auto-repeat, on Qt's own connection: the setting is per client, so it must be made on
// the connection the key events arrive on.

// Qt's headers first: Xlib's macros (Bool, Status, None) must not reach them.
#include <QGuiApplication>

#include "velmora/platform/ui_engine/key_events.hpp"

#include <X11/XKBlib.h>
#include <X11/Xlib.h>

namespace velmora::platform::ui_engine {

bool request_detectable_auto_repeat() {
  static bool asked = false;
  static bool granted = false;
  if (asked) return granted;
  auto* x11 = qGuiApp != nullptr ? qGuiApp->nativeInterface<QNativeInterface::QX11Application>() : nullptr;
  if (x11 == nullptr) return false;  // not (yet) on X11: ask again when an application on X exists
  asked = true;
  Display* display = x11->display();
  if (display == nullptr) return false;
  int opcode = 0, event = 0, error = 0, major = XkbMajorVersion, minor = XkbMinorVersion;
  if (!XkbQueryExtension(display, &opcode, &event, &error, &major, &minor)) return false;
  Bool supported = False;
  granted = XkbSetDetectableAutoRepeat(display, True, &supported) && supported;
  return granted;
}

}  // namespace velmora::platform::ui_engine
