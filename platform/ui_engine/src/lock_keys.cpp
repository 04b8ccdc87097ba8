// The lock keys' state from the X server's XKB indicators, on a connection of our own.

// Qt's headers first: Xlib's macros (Bool, Status, None) must not reach them.
#include "velmora/platform/ui_engine/key_events.hpp"

#include <X11/XKBlib.h>
#include <X11/Xlib.h>

#include <cstdlib>

namespace velmora::platform::ui_engine {

struct LockKeyState::X {
  Display* display = nullptr;
  // The indicators' bits in XKB's indicator state, found by their names (0 when the keymap has none of that name).
  unsigned int caps = 0, num = 0, scroll = 0;
  ~X() {
    if (display != nullptr) XCloseDisplay(display);
  }
};

namespace {

unsigned int indicator_bit(Display* display, const char* name) {
  const Atom atom = XInternAtom(display, name, False);
  int index = -1;
  if (atom == None || !XkbGetNamedIndicator(display, atom, &index, nullptr, nullptr, nullptr) || index < 0 ||
      index >= 32) {
    return 0;
  }
  return 1u << static_cast<unsigned>(index);
}

}  // namespace

LockKeyState::LockKeyState() = default;
LockKeyState::~LockKeyState() = default;

bool LockKeyState::connected() {
  if (!tried_) {
    tried_ = true;
    const char* name = std::getenv("DISPLAY");
    if (name == nullptr || *name == '\0') return false;
    int major = XkbMajorVersion, minor = XkbMinorVersion, event = 0, error = 0, reason = 0;
    Display* display = XkbOpenDisplay(nullptr, &event, &error, &major, &minor, &reason);
    if (display == nullptr) return false;
    x_ = std::make_unique<X>();
    x_->display = display;
    x_->caps = indicator_bit(display, "Caps Lock");
    x_->num = indicator_bit(display, "Num Lock");
    x_->scroll = indicator_bit(display, "Scroll Lock");
  }
  return x_ != nullptr;
}

int LockKeyState::current() {
  if (!connected()) return 0;
  unsigned int state = 0;
  if (XkbGetIndicatorState(x_->display, XkbUseCoreKbd, &state) != Success) return 0;
  int bits = 0;
  if (state & x_->caps) bits |= kEngineCapsLock;
  if (state & x_->num) bits |= kEngineNumLock;
  if (state & x_->scroll) bits |= kEngineScrollLock;
  return bits;
}

}  // namespace velmora::platform::ui_engine
