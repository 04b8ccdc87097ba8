#pragma once
// The pointer as the platform moves it, for relative-mouse mode and cursor nudges: joining and separating mouse
// and cursor, where the cursor is, moving it, and a monitor of the application's mouse motion. Main thread only.

#include <cstdint>
#include <functional>
#include <optional>

namespace velmora::host {

struct PointerPoint {
  double x = 0;
  double y = 0;
  bool operator==(const PointerPoint&) const = default;
};

class PointerControl {
 public:
  virtual ~PointerControl() = default;

  // Joins (true) or separates (false) mouse and cursor. While they are separated the cursor stays where it is
  // and mouse motion only reaches the motion monitors. 0 on success, else the platform's error code.
  virtual int associate_mouse_and_cursor(bool joined) = 0;

  // The cursor in global display coordinates (origin top-left of the main display, y down), as a new empty event
  // reports it; none when no such event can be made.
  virtual std::optional<PointerPoint> event_location() = 0;
  // The mouse in screen coordinates (origin bottom-left, y up), and the height of the first screen's frame;
  // none when there is no screen.
  virtual std::optional<PointerPoint> mouse_location() = 0;
  virtual std::optional<double> first_screen_height() = 0;

  // Moves the cursor to a point in global display coordinates (display 0).
  virtual void move_cursor(PointerPoint point) = 0;

  // Watches the application's mouse-moved and mouse-dragged events (any button); `on_motion` receives each
  // event's deltas in points, on the main thread, signs as the platform reports them. None when no monitor can
  // be made.
  using MonitorToken = std::uint64_t;
  virtual std::optional<MonitorToken> add_motion_monitor(std::function<void(double dx, double dy)> on_motion) = 0;
  virtual void remove_motion_monitor(MonitorToken token) = 0;
};

// The platform's error codes this host reports itself.
inline constexpr int kPointerErrorFailure = 1000;         // no display to act on
inline constexpr int kPointerErrorCannotComplete = 1004;  // the display refused the request

}  // namespace velmora::host
