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
  // The indicators as the server last told: read once, then kept from its indicator notices, so that a key event
  // costs no round trip to the server.
  unsigned int state = 0;
  int event_base = 0;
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
    x_->event_base = event;
    x_->caps = indicator_bit(display, "Caps Lock");
    x_->num = indicator_bit(display, "Num Lock");
    x_->scroll = indicator_bit(display, "Scroll Lock");
    // Selected before the first read: a change between the two arrives as a notice.
    XkbSelectEvents(display, XkbUseCoreKbd, XkbIndicatorStateNotifyMask, XkbIndicatorStateNotifyMask);
    if (XkbGetIndicatorState(display, XkbUseCoreKbd, &x_->state) != Success) x_->state = 0;
  }
  return x_ != nullptr;
}

int LockKeyState::current() {
  if (!connected()) return 0;
  // The notices that arrived, read without waiting: the server handles a lock key's indicator change in the same
  // step as it sends the key to the toolkit's connection, so its notice is normally here by the time the toolkit
  // hands the key over (the Xvfb check of Caps Lock holds us to it).
  while (XEventsQueued(x_->display, QueuedAfterReading) > 0) {
    XEvent event;
    XNextEvent(x_->display, &event);
    if (event.type != x_->event_base) continue;
    const auto* xkb = reinterpret_cast<const XkbEvent*>(&event);
    if (xkb->any.xkb_type == XkbIndicatorStateNotify) x_->state = xkb->indicators.state;
  }
  const unsigned int state = x_->state;
  int bits = 0;
  if (state & x_->caps) bits |= kEngineCapsLock;
  if (state & x_->num) bits |= kEngineNumLock;
  if (state & x_->scroll) bits |= kEngineScrollLock;
  return bits;
}

}  // namespace velmora::platform::ui_engine
