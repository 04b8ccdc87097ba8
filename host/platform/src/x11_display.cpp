#include "velmora/host/platform/x11_display.hpp"

#include <QGuiApplication>
#include <vector>

// Xlib last: its macros (Status, None, Bool) would break the headers above.
#include <X11/Xlib.h>
#include <X11/extensions/XInput2.h>

namespace velmora::host {
namespace {

// Whether the source device's first two valuators report absolute positions.
bool absolute_device(Display* display, int device) {
  int count = 0;
  XIDeviceInfo* info = XIQueryDevice(display, device, &count);
  bool absolute = false;
  for (int i = 0; i < count; ++i) {
    for (int c = 0; c < info[i].num_classes; ++c) {
      if (info[i].classes[c]->type != XIValuatorClass) continue;
      const auto* valuator = reinterpret_cast<const XIValuatorClassInfo*>(info[i].classes[c]);
      if (valuator->number <= 1 && valuator->mode == XIModeAbsolute) absolute = true;
    }
  }
  if (info != nullptr) XIFreeDeviceInfo(info);
  return absolute;
}

}  // namespace

std::unique_ptr<X11Display> X11Display::open() {
  if (QGuiApplication::platformName() != QStringLiteral("xcb")) return nullptr;
  Display* display = XOpenDisplay(nullptr);
  if (display == nullptr) return nullptr;
  int opcode = -1;
  int event = 0;
  int error = 0;
  if (XQueryExtension(display, "XInputExtension", &opcode, &event, &error)) {
    int major = 2;
    int minor = 2;
    if (XIQueryVersion(display, &major, &minor) != Success || major < 2 || (major == 2 && minor < 1)) opcode = -1;
  } else {
    opcode = -1;
  }
  return std::unique_ptr<X11Display>(new X11Display(display, opcode));
}

X11Display::X11Display(Display* display, int xi_opcode) : display_(display), xi_opcode_(xi_opcode) {
  root_ = DefaultRootWindow(display_);
  own_window_ = XCreateWindow(display_, root_, -10, -10, 1, 1, 0, CopyFromParent, InputOnly, CopyFromParent, 0,
                              nullptr);
  if (has_xinput2()) {
    unsigned char mask_bits[XIMaskLen(XI_LASTEVENT)] = {};
    XISetMask(mask_bits, XI_RawMotion);
    XIEventMask mask{XIAllMasterDevices, sizeof mask_bits, mask_bits};
    XISelectEvents(display_, root_, &mask, 1);
  }
  XFlush(display_);
  notifier_ = std::make_unique<QSocketNotifier>(ConnectionNumber(display_), QSocketNotifier::Read);
  QObject::connect(notifier_.get(), &QSocketNotifier::activated, this, [this] { dispatch_pending(); });
}

X11Display::~X11Display() {
  notifier_.reset();
  XDestroyWindow(display_, own_window_);
  XCloseDisplay(display_);
}

std::uint64_t X11Display::add_motion_listener(MotionListener listener) {
  motion_listeners_[next_id_] = std::move(listener);
  return next_id_++;
}

void X11Display::remove_motion_listener(std::uint64_t id) { motion_listeners_.erase(id); }

std::uint64_t X11Display::add_event_listener(EventListener listener) {
  event_listeners_[next_id_] = std::move(listener);
  return next_id_++;
}

void X11Display::remove_event_listener(std::uint64_t id) { event_listeners_.erase(id); }

std::uint64_t X11Display::add_batch_listener(std::function<void()> listener) {
  batch_listeners_[next_id_] = std::move(listener);
  return next_id_++;
}

void X11Display::remove_batch_listener(std::uint64_t id) { batch_listeners_.erase(id); }

void X11Display::dispatch_pending() {
  for (;;) {
    bool dispatched = false;
    while (XPending(display_) > 0) {
      dispatched = true;
      XEvent event;
      XNextEvent(display_, &event);
      if (event.type == GenericEvent && event.xcookie.extension == xi_opcode_ &&
          XGetEventData(display_, &event.xcookie)) {
        if (event.xcookie.evtype == XI_RawMotion) handle_raw_motion(event);
        XFreeEventData(display_, &event.xcookie);
        continue;
      }
      // A listener may remove itself (or others) while it runs.
      std::vector<EventListener> listeners;
      for (const auto& [id, listener] : event_listeners_) listeners.push_back(listener);
      for (const EventListener& listener : listeners) {
        if (listener(event)) break;
      }
    }
    if (!dispatched) return;
    std::vector<std::function<void()>> batch;
    for (const auto& [id, listener] : batch_listeners_) batch.push_back(listener);
    for (const auto& listener : batch) listener();
    // A request sent meanwhile may have read more events into Xlib's queue, which the socket no longer tells.
    if (XEventsQueued(display_, QueuedAlready) == 0) return;
  }
}

void X11Display::handle_raw_motion(XEvent& event) {
  const auto* raw = static_cast<const XIRawEvent*>(event.xcookie.data);
  double axis[2] = {0, 0};
  bool present[2] = {false, false};
  const double* value = raw->valuators.values;
  for (int bit = 0; bit < raw->valuators.mask_len * 8; ++bit) {
    if (!XIMaskIsSet(raw->valuators.mask, bit)) continue;
    if (bit < 2) {
      axis[bit] = *value;
      present[bit] = true;
    }
    ++value;
  }
  const int source = raw->sourceid;
  auto known = source_is_absolute_.find(source);
  if (known == source_is_absolute_.end()) known = source_is_absolute_.emplace(source, absolute_device(display_, source)).first;
  double dx = present[0] ? axis[0] : 0;
  double dy = present[1] ? axis[1] : 0;
  if (known->second) {
    // A tablet or touch screen reports where it is: the motion is the step from its last report.
    for (int i = 0; i < 2; ++i) {
      if (!present[i]) continue;
      const auto key = std::make_pair(source, i);
      const auto last = last_absolute_.find(key);
      const double step = last == last_absolute_.end() ? 0 : axis[i] - last->second;
      last_absolute_[key] = axis[i];
      (i == 0 ? dx : dy) = step;
    }
  }
  motion_snapshot_.clear();
  for (const auto& [id, listener] : motion_listeners_) motion_snapshot_.push_back(listener);
  for (const MotionListener& listener : motion_snapshot_) listener(dx, dy);
}

}  // namespace velmora::host
