#pragma once
// The pointer events of a session view as the input model takes them, and the rules that keep a remote point on
// the peer's displays. The view maps its window system's events onto PointerEvent; the model turns them into the
// core's mouse and pointer messages (InputModel's pointer side).

#include <cstdint>
#include <optional>
#include <string>

#include "velmora/ui/models/cursor_model.hpp"
#include "velmora/ui/models/peer_info.hpp"

namespace velmora::ui::models {

// The device that made a pointer event. A wheel of a touchpad arrives as trackpad pan and zoom events instead.
enum class PointerKind { mouse, touch, trackpad, stylus, unknown };
std::string pointerKindName(PointerKind kind);

// One pointer event. Positions are logical pixels in the canvas's window frame: the view's own position plus the
// canvas's left and top edges (leftToEdge, topToEdge), which the model takes off again.
struct PointerEvent {
  PointerKind kind = PointerKind::mouse;
  // Held buttons: 1 primary, 2 secondary, 4 middle, 8 back, 16 forward.
  int64_t buttons = 0;
  double x = 0;
  double y = 0;
  // The same position inside the view that took the event (where its region lies in the window).
  double localX = 0;
  double localY = 0;
  // A scroll signal's delta, positive towards the bottom and the right (the opposite of a wheel turned away).
  double scrollDx = 0;
  double scrollDy = 0;
  // A trackpad gesture's pan step and its scale since the gesture started (1 at its start).
  double panDx = 0;
  double panDy = 0;
  double scale = 1.0;
};

// A point kept inside a remote rectangle (see the pointer input's rules): a coordinate within 5 units outside an
// edge goes onto it; with `drop` a mouse point still outside gives none unless it is a primary-button release;
// without `drop` none when neither coordinate lies in its range, else each is clamped. The right and bottom limits
// are one unit inside the rectangle except for a "Windows" peer.
std::optional<RemotePoint> getPointInRemoteRect(bool drop, const std::string& peerPlatform, PointerKind kind,
                                                const std::string& type, const Rect& rect, int64_t buttons, double x,
                                                double y);
// The point moved onto the rectangle's edge that is strictly nearest; unchanged when no edge is.
RemotePoint setNearestEdge(const Rect& rect, double x, double y);

// A scroll signal's notch: x and y each -1, 0 or 1, on its dominant axis only, against the delta's sign.
struct WheelNotch {
  int x = 0;
  int y = 0;
  friend bool operator==(const WheelNotch&, const WheelNotch&) = default;
};
WheelNotch wheelNotch(double dx, double dy);

// A trackpad delta kept to its dominant axis when one axis is at least 1.6 times the other (small deltas stay).
RemotePoint filterTrackpadDeltaAxis(double dx, double dy);

}  // namespace velmora::ui::models
