#include "velmora/host/platform/x11_pointer_control.hpp"

#include <QCursor>
#include <QGuiApplication>
#include <QScreen>
#include <cmath>
#include <vector>

// Xlib last: its macros (Status, None, Bool) would break the headers above.
#include <X11/Xlib.h>

namespace velmora::host {

X11PointerControl::X11PointerControl(X11Display* display) : display_(display) {
  if (display_ != nullptr && display_->has_xinput2()) {
    listener_ = display_->add_motion_listener([this](double dx, double dy) { on_raw_motion(dx, dy); });
    batch_listener_ = display_->add_batch_listener([this] { put_back(); });
  }
}

X11PointerControl::~X11PointerControl() {
  if (display_ != nullptr && listener_ != 0) display_->remove_motion_listener(listener_);
  if (display_ != nullptr && batch_listener_ != 0) display_->remove_batch_listener(batch_listener_);
}

int X11PointerControl::associate_mouse_and_cursor(bool joined) {
  if (display_ == nullptr) return kPointerErrorFailure;
  if (joined) {
    separated_ = false;
    return 0;
  }
  const std::optional<PointerPoint> here = event_location();
  if (!here) return kPointerErrorCannotComplete;
  anchor_ = *here;
  separated_ = true;
  return 0;
}

std::optional<PointerPoint> X11PointerControl::event_location() {
  if (display_ == nullptr) return std::nullopt;
  Window root = 0;
  Window child = 0;
  int root_x = 0, root_y = 0, window_x = 0, window_y = 0;
  unsigned int mask = 0;
  const Bool found = XQueryPointer(display_->display(), display_->root(), &root, &child, &root_x, &root_y,
                                   &window_x, &window_y, &mask);
  display_->dispatch_pending();
  if (!found) return std::nullopt;
  return PointerPoint{static_cast<double>(root_x), static_cast<double>(root_y)};
}

std::optional<PointerPoint> X11PointerControl::mouse_location() {
  const QScreen* screen = QGuiApplication::primaryScreen();
  if (screen == nullptr) return std::nullopt;
  const QPoint position = QCursor::pos();
  // The screens' own coordinates count y upwards from the bottom of the first screen.
  return PointerPoint{static_cast<double>(position.x()),
                      static_cast<double>(screen->geometry().height() - position.y())};
}

std::optional<double> X11PointerControl::first_screen_height() {
  const QScreen* screen = QGuiApplication::primaryScreen();
  if (screen == nullptr) return std::nullopt;
  return static_cast<double>(screen->geometry().height());
}

void X11PointerControl::move_cursor(PointerPoint point) {
  if (display_ == nullptr) return;
  XWarpPointer(display_->display(), None, display_->root(), 0, 0, 0, 0, static_cast<int>(std::lround(point.x)),
               static_cast<int>(std::lround(point.y)));
  XFlush(display_->display());
  // A cursor held in place is held at its new place.
  if (separated_) anchor_ = point;
}

std::optional<PointerControl::MonitorToken> X11PointerControl::add_motion_monitor(
    std::function<void(double dx, double dy)> on_motion) {
  if (display_ == nullptr || !display_->has_xinput2()) return std::nullopt;
  monitors_[next_token_] = std::move(on_motion);
  return next_token_++;
}

void X11PointerControl::remove_motion_monitor(MonitorToken token) { monitors_.erase(token); }

void X11PointerControl::on_raw_motion(double dx, double dy) {
  if (QGuiApplication::applicationState() != Qt::ApplicationActive) return;
  if (separated_) moved_away_ = true;
  monitor_snapshot_.clear();
  for (const auto& [token, monitor] : monitors_) monitor_snapshot_.push_back(monitor);
  for (const auto& monitor : monitor_snapshot_) monitor(dx, dy);
}

void X11PointerControl::put_back() {
  // Once for all the motion read in one go: each warp is itself an event for every client of the pointer.
  if (!moved_away_) return;
  moved_away_ = false;
  if (!separated_) return;
  XWarpPointer(display_->display(), None, display_->root(), 0, 0, 0, 0, static_cast<int>(std::lround(anchor_.x)),
               static_cast<int>(std::lround(anchor_.y)));
  XFlush(display_->display());
}

}  // namespace velmora::host
