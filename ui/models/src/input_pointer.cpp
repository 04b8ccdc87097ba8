// The pointer side of the input model: the view's pointer events become the core's mouse and pointer messages.

#include <algorithm>
#include <cmath>

#include "velmora/ui/models/canvas_coords.hpp"
#include "velmora/ui/models/input_model.hpp"
#include "velmora/ui/models/pointer_messages.hpp"
#include "velmora/ui/models/remote_window_lookup.hpp"
#include "velmora/ui/models/session_ffi.hpp"

namespace velmora::ui::models {

namespace {

// NaN and infinity become 0, because converting them to an integer is undefined. Other values are
// cut toward zero: 2.9 gives 2 and -2.9 gives -2.
int64_t truncated(double v) { return std::isfinite(v) ? static_cast<int64_t>(std::trunc(v)) : 0; }
std::string text_of(double v) { return std::to_string(truncated(v)); }

// A pinch change in thousandths, truncated: (1.002 - 1.0) * 1000 is 1.99999... in doubles, and is 2.
int64_t pinch_step(double scale, double last) {
  const double d = (scale - last) * 1000;
  // The nudge points away from zero and is far smaller than one step, so it only repairs rounding.
  // A change of exactly 0 becomes -1e-6 and still truncates to 0.
  return truncated(d + (d > 0 ? 1e-6 : -1e-6));
}

}  // namespace

std::string pointerKindName(PointerKind kind) {
  switch (kind) {
    case PointerKind::mouse: return "mouse";
    case PointerKind::touch: return "touch";
    case PointerKind::trackpad: return "trackpad";
    case PointerKind::stylus: return "stylus";
    case PointerKind::unknown: return "unknown";
  }
  // Reached only by a value outside the listed enumerators; the switch has no default.
  return "unknown";
}

// Fits a point to the remote rectangle after pulling near misses onto its edge. With drop set, a
// mouse point still outside is refused and other kinds pass as they are; without it, a point
// outside on one axis is clamped and one outside on both is refused.
std::optional<RemotePoint> getPointInRemoteRect(bool drop, const std::string& peerPlatform, PointerKind kind,
                                                const std::string& type, const Rect& rect, int64_t buttons, double x,
                                                double y) {
  constexpr double kSnap = 5;
  const double min_x = rect.left;
  const double min_y = rect.top;
  // For a rectangle from 0 with width 1920 the largest x is 1920 on a Windows peer and 1919, the
  // last pixel, on others.
  const double inset = peerPlatform == "Windows" ? 0 : 1;
  const double max_x = rect.left + rect.width - inset;
  const double max_y = rect.top + rect.height - inset;
  // Up to 5 units outside count as the edge: with the left edge at 0, -3 becomes 0, while -6 stays
  // as it is and is outside.
  if (x >= min_x - kSnap && x < min_x) x = min_x;
  if (x > max_x && x <= max_x + kSnap) x = max_x;
  if (y >= min_y - kSnap && y < min_y) y = min_y;
  if (y > max_y && y <= max_y + kSnap) y = max_y;
  const bool x_in = x >= min_x && x <= max_x;
  const bool y_in = y >= min_y && y <= max_y;
  if (drop) {
    // A left-button release is let through from outside, so that a drag ending beyond the image
    // does not leave the button down at the peer.
    if (kind == PointerKind::mouse && !(x_in && y_in) && !(buttons == 1 && type == "up")) return std::nullopt;
    return RemotePoint{x, y};
  }
  if (!x_in && !y_in) return std::nullopt;
  // The inner max keeps the upper bound from falling below the lower one when the rectangle has no
  // width or height; std::clamp is undefined for such bounds.
  return RemotePoint{std::clamp(x, min_x, std::max(min_x, max_x)), std::clamp(y, min_y, std::max(min_y, max_y))};
}

RemotePoint setNearestEdge(const Rect& rect, double x, double y) {
  const double right = rect.left + rect.width;
  const double bottom = rect.top + rect.height;
  // Distances to the left, right, top and bottom edges, in that order. Right and bottom use the
  // last pixel inside, and a point beyond an edge gets a negative distance, which wins.
  const double distances[4] = {x - rect.left, (right - 1) - x, y - rect.top, (bottom - 1) - y};
  for (int i = 0; i < 4; ++i) {
    bool smallest = true;
    for (int j = 0; j < 4; ++j) {
      // An edge must be strictly nearest. In a 100 by 50 rectangle at 0, (10, 20) has distances
      // 10, 89, 20 and 29 and moves to (0, 20); (10, 10) ties left with top and is returned
      // unchanged.
      if (j != i && !(distances[i] < distances[j])) smallest = false;
    }
    if (!smallest) continue;
    switch (i) {
      case 0: return RemotePoint{rect.left, y};
      case 1: return RemotePoint{right - 1, y};
      case 2: return RemotePoint{x, rect.top};
      default: return RemotePoint{x, bottom - 1};
    }
  }
  return RemotePoint{x, y};
}

WheelNotch wheelNotch(double dx, double dy) {
  // Non-finite values are zeroed before the axes are compared, since each comparison with NaN is
  // false.
  if (!std::isfinite(dx)) dx = 0;
  if (!std::isfinite(dy)) dy = 0;
  int64_t x = 0, y = 0;
  // Only the larger axis counts, and a tie goes to the vertical one.
  if (std::abs(dx) > std::abs(dy)) {
    x = truncated(dx);
  } else {
    y = truncated(dy);
  }
  // Keeps the direction alone and reverses it: a vertical delta of -53 gives 1, and 53 gives -1. A
  // delta below 1 was already truncated to 0 and gives no step.
  auto flip = [](int64_t v) { return v > 0 ? -1 : (v < 0 ? 1 : 0); };
  return WheelNotch{flip(x), flip(y)};
}

RemotePoint filterTrackpadDeltaAxis(double dx, double dy) {
  // Very small movements keep both axes, because their ratio says little about the direction
  // meant.
  if (std::abs(dx) < 0.2 && std::abs(dy) < 0.2) return RemotePoint{dx, dy};
  // An axis must be at least 1.6 times the other to suppress it: (2, 5) becomes (0, 5), while (3,
  // 4) stays diagonal because 4 is less than 4.8.
  if (std::abs(dy) >= 1.6 * std::abs(dx)) return RemotePoint{0, dy};
  if (std::abs(dx) >= 1.6 * std::abs(dy)) return RemotePoint{dx, 0};
  return RemotePoint{dx, dy};
}

// --- InputModel: pointer events ----------------------------------------------------------------------------------

bool InputModel::showMyCursor() const {
  auto ffi = session();
  return ffi && ffi->ffiModel().showMyCursor;
}

bool InputModel::useEdgeScroll() const {
  auto ffi = session();
  return ffi && ffi->canvasModel().scrollStyle() == ScrollStyle::scrolledge;
}

bool InputModel::commonGuardBlocks(bool hover) const {
  // View-only mode still lets pointer events through when the user's own cursor is to be shown. A
  // camera view is blocked for anything but hovering.
  if (isViewOnly() && !showMyCursor()) return true;
  return !hover && isViewCamera();
}

void InputModel::updateRegionOrigin(const PointerEvent& event) {
  if (!relativeMouseMode.get()) return;
  relative_mouse_->updatePointerRegionTopLeftGlobal(Offset{event.x, event.y}, Offset{event.localX, event.localY});
}

// Starts a send nobody awaits; waits_ owns it, so destroying the model cancels it.
void InputModel::forwardNow(Json message) { waits_.add(forwardMouse(std::move(message))); }

void InputModel::onPointDownImage(const PointerEvent& event) {
  log("onPointDownImage " + pointerKindName(event.kind));
  // Any press stops a running fling, even one that the guard below turns away.
  stop_fling_ = true;
  query_other_window_coords_ = true;
  // Each press gets a new list instead of clearing the old one: a query from an earlier drag may
  // still hold that list and would otherwise fill this drag's data.
  remote_window_coords_ = std::make_shared<std::vector<RemoteWindowCoords>>();
  window_rect_.reset();
  if (commonGuardBlocks(false)) return;
  if (event.kind == PointerKind::mouse) {
    isPhysicalMouse.set(true);
    updateRegionOrigin(event);
  } else {
    isPhysicalMouse.set(false);
  }
  // A touch press has just set this to false, so only mouse presses go on to become button
  // messages.
  if (!isPhysicalMouse.get()) return;
  if (relativeMouseMode.get()) {
    waits_.add(relative_mouse_->sendRelativeMouseButton(getMouseEvent(event, "mousedown")));
  } else {
    handleMouse(getMouseEvent(event, "mousedown"), Offset{event.x, event.y});
  }
}

void InputModel::onPointUpImage(const PointerEvent& event) {
  // A press released without a move no longer needs the other windows' positions, so the pending
  // query is called off.
  query_other_window_coords_ = false;
  if (commonGuardBlocks(false)) return;
  if (event.kind == PointerKind::mouse) updateRegionOrigin(event);
  if (event.kind != PointerKind::mouse || !isPhysicalMouse.get()) return;
  if (relativeMouseMode.get()) {
    waits_.add(relative_mouse_->sendRelativeMouseButton(getMouseEvent(event, "mouseup")));
  } else {
    handleMouse(getMouseEvent(event, "mouseup"), Offset{event.x, event.y});
  }
}

void InputModel::onPointMoveImage(const PointerEvent& event) {
  if (commonGuardBlocks(false) || event.kind != PointerKind::mouse) return;
  updateRegionOrigin(event);
  // The first move after a press asks for the other windows, once per press, so a plain click does
  // not cause the lookup.
  if (query_other_window_coords_) {
    query_other_window_coords_ = false;
    waits_.add(queryOtherWindowCoords());
  }
  if (!isPhysicalMouse.get()) return;
  // When the relative mouse model takes the move, no absolute position may be sent for it as well.
  if (relative_mouse_->handleRelativeMouseMove(Offset{event.localX, event.localY})) return;
  handleMouse(getMouseEvent(event, "mousemove"), Offset{event.x, event.y}, useEdgeScroll());
}

runtime::Task<void> InputModel::queryOtherWindowCoords() {
  std::weak_ptr<bool> alive = alive_;
  // Holds the list that belongs to this press, which keeps it alive and separate even if another
  // press replaces the member during the wait.
  std::shared_ptr<std::vector<RemoteWindowCoords>> list = remote_window_coords_;
  runtime::Task<std::optional<EdgeRect>> filling =
      fillRemoteCoordsAndGetCurFrame(context_.window, list, context_.log);
  const std::optional<EdgeRect> frame = co_await filling;
  if (alive.expired()) co_return;
  // Until the frame is stored, handlePointerDevicePos treats the drag as staying in this window.
  window_rect_ = frame;
}

void InputModel::onPointHoverImage(const PointerEvent& event) {
  stop_fling_ = true;
  // Camera views are not turned away here; processEventToPeer refuses them later.
  if (isViewOnly() && !showMyCursor()) return;
  if (event.kind != PointerKind::mouse) return;
  updateRegionOrigin(event);
  isPhysicalMouse.set(true);
  if (relative_mouse_->handleRelativeMouseMove(Offset{event.localX, event.localY})) return;
  handleMouse(getMouseEvent(event, "mousemove"), Offset{event.x, event.y}, useEdgeScroll());
}

// Works out which button an event concerns by comparing its button mask with the previous one. It
// updates last_buttons_ as it goes, so it must run exactly once for each event it handles.
Json InputModel::getMouseEvent(const PointerEvent& event, const std::string& type) {
  const int64_t b = event.buttons;
  // An "up" that still reports the old mask would leave the button counted as held, so the
  // remembered mask is cleared for it.
  const bool clear_after_up = type == "mouseup" && b == last_buttons_;
  int64_t buttons = last_buttons_;
  std::string kind = type;
  if (type == "mousemove" && b != last_buttons_) {
    // A changed mask during a move is really a press or a release. From 1 to 3 the difference is
    // 2, a right press; from 3 back to 1 it is -2, a right release.
    const int64_t d = b - last_buttons_;
    if (d > 0) {
      kind = "mousedown";
      buttons = d;
    } else {
      kind = "mouseup";
      buttons = -d;
    }
  } else if (type != "mousemove" && b != 0) {
    // A press names itself by its own mask. A release usually reports 0 and then keeps the
    // previous mask: down with 1, then up with 0, gives a "mouseup" for button 1.
    buttons = b;
  }
  last_buttons_ = clear_after_up ? 0 : b;
  Json map = Json::object();
  map["buttons"] = buttons;
  map["type"] = kind;
  return map;
}

std::optional<Json> InputModel::handleMouse(const Json& event, Offset position, bool edgeScroll, bool moveCanvas,
                                            bool onExit) {
  std::optional<Json> message = processEventToPeer(event, position, moveCanvas, onExit, edgeScroll);
  if (!message) return std::nullopt;
  modify(*message);
  // Sends a copy, since the message is also returned to the caller. No value comes back when
  // nothing was sent.
  forwardNow(*message);
  return message;
}

// Returns true when the event must not reach the peer, which includes a missing session. It also
// records the position, even for events it then blocks.
bool InputModel::checkPeerControlProtected(double x, double y) {
  auto ffi = session();
  if (!ffi) return true;
  const Offset last = lastMousePos;
  lastMousePos = Offset{x, y};
  mouse_pos_known_ = true;
  if (isViewOnly() && showMyCursor()) return false;
  CursorModel& cursors = ffi->cursorModel();
  if (cursors.isPeerControlProtected()) return true;
  if (!cursors.gotMouseControl) {
    // Until control is taken, each event is compared with the one before it, not with a fixed
    // start. Steps of 10 units stay blocked however many follow; a single jump of 13 takes
    // control.
    if (std::abs(x - last.x) <= 12 && std::abs(y - last.y) <= 12) return true;
    cursors.gotMouseControl = true;
  }
  return false;
}

std::optional<Json> InputModel::processEventToPeer(const Json& event, Offset position, bool moveCanvas, bool onExit,
                                                   bool edgeScroll) {
  if (isViewCamera()) return std::nullopt;
  const double x = position.x;
  // A position above the window's top is treated as its top row.
  const double y = std::max(0.0, position.y);
  if (checkPeerControlProtected(x, y)) return std::nullopt;
  const std::string type = event.contains("type") && event["type"].is_string() ? event["type"].get<std::string>() : "";
  // Stays empty for a move, and the code below uses that emptiness to tell a move from a button
  // message.
  std::string sent_type;
  if (type == "mousedown") {
    sent_type = "down";
  } else if (type == "mouseup") {
    sent_type = "up";
  } else if (type == "mousemove") {
    pointer_moved_after_enter_ = true;
  } else {
    return std::nullopt;
  }
  if (sent_type == "down" && !pointer_moved_after_enter_) {
    lastMousePos = Offset{x, y};
    // Sends the position ahead of the press, because the press itself carries none. This calls
    // back into this method with a "mousemove", which sets pointer_moved_after_enter_ and cannot
    // come here again.
    refreshMousePos();
  }
  const auto buttons_value = event.find("buttons");
  const bool integer_buttons = buttons_value != event.end() && buttons_value->is_number_integer();
  const int64_t buttons = integer_buttons ? buttons_value->get<int64_t>() : 0;
  // Computed for presses and releases too, although their coordinates are not sent: a press
  // outside the image must be refused here.
  const std::optional<RemotePoint> p = handlePointerDevicePos(PointerKind::mouse, sent_type.empty(), sent_type, x, y,
                                                              buttons, edgeScroll, moveCanvas, onExit);
  if (!p) return std::nullopt;
  Json message = Json::object();
  message["buttons"] = integer_buttons ? mouseButtonName(buttons) : std::string();
  message["type"] = sent_type;
  // Only moves carry real coordinates; "down" and "up" apply where the last move put the cursor.
  message["x"] = sent_type.empty() ? text_of(p->x) : std::string("0");
  message["y"] = sent_type.empty() ? text_of(p->y) : std::string("0");
  return message;
}

std::optional<RemotePoint> InputModel::handlePointerDevicePos(PointerKind kind, bool isMove, const std::string& type,
                                                              double x, double y, int64_t buttons, bool edgeScroll,
                                                              bool moveCanvas, bool onExit) {
  auto ffi = session();
  if (!ffi) return std::nullopt;
  CanvasModel& canvas = ffi->canvasModel();
  // The layout is read before any scrolling below, so the point is mapped with the canvas as it
  // was when the event came.
  CanvasCoords coords = CanvasCoords::fromCanvasModel(canvas);
  std::optional<Rect> rect = ffi->ffiModel().lastDisplaysRect;
  // A drag carried out of this window onto another session window of this session: that window's image decides.
  if (isMove && !remote_window_coords_->empty() && window_rect_ && !isInWindowFrame(*window_rect_, x, y)) {
    if (const RemoteWindowCoords* other = findRemoteCoords(*remote_window_coords_, x, y)) {
      coords = other->canvas;
      const EdgeRect& r = other->remoteRect;
      rect = Rect{r.left, r.top, r.right - r.left, r.bottom - r.top};
      x -= other->relativeOffsetX;
      y -= other->relativeOffsetY;
      // The pointer is over another window's image, so this window's canvas must neither scroll
      // nor follow it.
      isMove = false;
    }
  }
  // Takes off the window's frame and tab bar, so that x and y count from the corner of the canvas
  // area.
  const double border = context_.stateGlobal.windowBorderWidth.get();
  x -= border;
  y -= context_.stateGlobal.tabBarHeight() + border;
  if (isMove) {
    if (edgeScroll) {
      waits_.add(canvas.edgeScrollMouse(x, y));
    } else if (moveCanvas) {
      canvas.moveDesktopMouse(x, y);
    }
    canvas.updateLocalCursor();
  }
  // The canvas and local cursor have already reacted; without a display rectangle there is just no
  // remote point.
  if (!rect) return std::nullopt;
  const double s = coords.scale;
  double X = 0, Y = 0;
  // In this style the canvas offset gives the image's position. In the others, scrollX and scrollY
  // are fractions of the scaled image, and an image smaller than the view is centred.
  if (coords.scrollStyle == ScrollStyle::scrollauto) {
    X = x - coords.x;
    Y = y - coords.y;
  } else {
    const double iw = rect->width * s;
    const double ih = rect->height * s;
    X = x + iw * coords.scrollX;
    Y = y + ih * coords.scrollY;
    // For example, 2000 remote pixels at scale 0.5 are 1000 wide; in a view of 1200 the left
    // margin is 100, so x = 100 maps to 0.
    if (coords.width > iw) X -= (coords.width - iw) / 2;
    if (coords.height > ih) Y -= (coords.height - ih) / 2;
  }
  // Guards the division below; written this way the test also catches NaN, which fails every
  // comparison.
  if (!(s > 0) || !std::isfinite(s)) return std::nullopt;
  X /= s;
  Y /= s;
  // When shrunk, one view pixel covers several remote ones, and the far edge would be out of
  // reach. At scale 0.5, the last of 500 view pixels gives 499 / 0.5 = 998, and adding 1 reaches
  // 999.
  if (s < 1) {
    if (coords.width - x < 3) X += 1 / s - 1;
    if (coords.height - y < 3) Y += 1 / s - 1;
  }
  // Until now the point counted from the image's corner; the displays' rectangle need not start at
  // 0.
  X += rect->left;
  Y += rect->top;
  if (onExit) {
    const RemotePoint edge = setNearestEdge(*rect, X, Y);
    X = edge.x;
    Y = edge.y;
  }
  return getPointInRemoteRect(true, ffi->ffiModel().pi.platform, kind, type, *rect, buttons, X, Y);
}

void InputModel::refreshMousePos() {
  // Before the pointer was ever over the view there is no position to send again: (0, 0) would move the canvas
  // and the remote cursor to the window's corner.
  if (!mouse_pos_known_) return;
  Json event = Json::object();
  // Built by hand instead of through getMouseEvent, so the remembered button mask stays untouched.
  event["buttons"] = 0;
  event["type"] = "mousemove";
  handleMouse(event, lastMousePos, useEdgeScroll());
}

// Puts the remote cursor on the edge nearest to where the pointer left, and lets the canvas follow
// instead of edge-scrolling.
void InputModel::tryMoveEdgeOnExit(Offset position) {
  Json event = Json::object();
  event["buttons"] = 0;
  event["type"] = "mousemove";
  handleMouse(event, position, false, true, true);
}

void InputModel::onPointerSignalImage(const PointerEvent& event) {
  if (isViewOnly() || isViewCamera()) return;
  // However large the delta, one signal sends one message with a step of -1, 0 or 1 on each axis.
  const WheelNotch notch = wheelNotch(event.scrollDx, event.scrollDy);
  Json message = Json::object();
  message["type"] = "wheel";
  message["x"] = std::to_string(notch.x);
  message["y"] = std::to_string(notch.y);
  forwardNow(std::move(message));
}

runtime::Task<void> InputModel::scroll(int64_t y) {
  if (isViewCamera()) co_return;
  Json message = Json::object();
  message["id"] = peerId();
  message["type"] = "wheel";
  message["y"] = std::to_string(y);
  modify(message);
  runtime::Task<void> forwarding = forwardMouse(std::move(message));
  co_await forwarding;
}

runtime::Task<void> InputModel::sendMobileRelativeMouseMove(double dx, double dy) {
  if (!keyboardPerm() || isViewCamera() || !isRelativeMouseModeSupported() || !relativeMouseMode.get()) co_return;
  // A NaN added to the remainders would stay in them and spoil every later move.
  if (!std::isfinite(dx) || !std::isfinite(dy)) co_return;
  mobile_relative_remainder_x_ += dx;
  mobile_relative_remainder_y_ += dy;
  // Whole units are sent and the fraction is kept, so slow motion is not lost: 0.6 sends nothing,
  // and another 0.6 makes 1.2, which sends 1 and keeps 0.2.
  const int64_t x = truncated(mobile_relative_remainder_x_);
  const int64_t y = truncated(mobile_relative_remainder_y_);
  mobile_relative_remainder_x_ -= static_cast<double>(x);
  mobile_relative_remainder_y_ -= static_cast<double>(y);
  if (x == 0 && y == 0) co_return;
  Json message = Json::object();
  message["type"] = "move_relative";
  message["x"] = std::to_string(x);
  message["y"] = std::to_string(y);
  modify(message);
  runtime::Task<void> forwarding = forwardMouse(std::move(message));
  co_await forwarding;
}

void InputModel::handlePointerEvent(const std::string& type, Offset offset) {
  if (checkPeerControlProtected(offset.x, offset.y)) return;
  int64_t x = 0, y = 0;
  // A pan update carries a distance, not a place, so it is only truncated. Start and end are
  // positions and are mapped to the remote display.
  if (type == "pan_update") {
    x = truncated(offset.x);
    y = truncated(offset.y);
  } else {
    const std::optional<RemotePoint> p = handlePointerDevicePos(PointerKind::touch, true, type, offset.x, offset.y);
    if (!p) return;
    x = truncated(p->x);
    y = truncated(p->y);
  }
  const PanPhase phase = type == "pan_start" ? PanPhase::start : (type == "pan_end" ? PanPhase::end : PanPhase::update);
  sendPointer(context_.core(), bridge::SessionId(session_id_), isViewCamera(),
              panPointerMessage(phase, static_cast<int32_t>(x), static_cast<int32_t>(y),
                                HeldModifiers{ctrl, shift, alt, command}));
}

void InputModel::onPointerPanZoomStart(const PointerEvent& event) {
  // The reported scale is relative to the start of the gesture, so each gesture begins again at 1.
  last_scale_ = 1.0;
  stop_fling_ = true;
  if (isViewOnly() || isViewCamera()) return;
  if (peerPlatform().value_or("") == "Android") handlePointerEvent("pan_start", Offset{event.x, event.y});
}

void InputModel::onPointerPanZoomUpdate(const PointerEvent& event) {
  if (isViewOnly() || isViewCamera()) return;
  const std::string platform = peerPlatform().value_or("");
  if (platform != "Android") {
    const int64_t d = std::isfinite(event.scale) ? pinch_step(event.scale, last_scale_) : 0;
    if (std::isfinite(event.scale)) last_scale_ = event.scale;
    // An event that changes the scale by at least one step is treated as a pinch only, and its pan
    // distance is ignored.
    if (d != 0) {
      sendPointer(context_.core(), bridge::SessionId(session_id_), isViewCamera(),
                  scalePointerMessage(static_cast<int32_t>(std::clamp<int64_t>(d, INT32_MIN, INT32_MAX))));
      return;
    }
  }
  double dx = event.panDx * trackpad_speed_inner_;
  double dy = event.panDy * trackpad_speed_inner_;
  if (!std::isfinite(dx) || !std::isfinite(dy)) return;
  if (platform == "Windows") {
    dx *= kWindowsPeerFactor;
    dy *= kWindowsPeerFactor;
  }
  const RemotePoint delta = filterTrackpadDeltaAxis(dx, dy);
  // Kept before rounding, because the end of the gesture decides from it whether to start a fling
  // and how fast.
  trackpad_last_delta_ = Offset{delta.x, delta.y};
  int64_t x = 0, y = 0;
  if (platform == "Linux") {
    // The fraction is carried to the next event: scaled deltas of 0.7 and 0.7 send 0 and then 1,
    // leaving 0.4.
    trackpad_linux_remainder_.x += delta.x * kLinuxPeerFactor;
    trackpad_linux_remainder_.y += delta.y * kLinuxPeerFactor;
    x = truncated(trackpad_linux_remainder_.x);
    y = truncated(trackpad_linux_remainder_.y);
    trackpad_linux_remainder_.x -= static_cast<double>(x);
    trackpad_linux_remainder_.y -= static_cast<double>(y);
  } else {
    x = truncated(delta.x);
    y = truncated(delta.y);
    // Other peers get no carry-over. A slow pan is instead lifted to one full step on its larger
    // axis: 0.3 becomes 1, while 0.05 is ignored.
    if (x == 0 && y == 0) {
      if (std::abs(delta.x) > std::abs(delta.y)) {
        if (std::abs(delta.x) > 0.1) x = delta.x > 0 ? 1 : -1;
      } else if (std::abs(delta.y) > 0.1) {
        y = delta.y > 0 ? 1 : -1;
      }
    }
  }
  if (x == 0 && y == 0) return;
  if (platform == "Android") {
    // An Android peer receives a touch pan in place of the trackpad message.
    handlePointerEvent("pan_update", Offset{static_cast<double>(x), static_cast<double>(y)});
    return;
  }
  Json message = Json::object();
  message["type"] = "trackpad";
  message["x"] = std::to_string(x);
  message["y"] = std::to_string(y);
  forwardNow(std::move(message));
}

void InputModel::onPointerPanZoomEnd(const PointerEvent& event) {
  if (isViewCamera()) return;
  const std::string platform = peerPlatform().value_or("");
  if (platform == "Android") {
    handlePointerEvent("pan_end", Offset{event.x, event.y});
    return;
  }
  // Updates skip a change of 0, so a scale message of 0 comes only from here, when the gesture is
  // over.
  sendPointer(context_.core(), bridge::SessionId(session_id_), false, scalePointerMessage(0));
  // This sets stop_fling_, so the flag has to be cleared after it, or the new fling would end at
  // once.
  waitLastFlingDone();
  stop_fling_ = false;
  // The last delta already includes the speed and Windows factors, so the threshold is scaled
  // alike. At a speed of 1.5, a non-Windows peer needs more than 3 on one axis.
  double threshold = 2 * trackpad_speed_inner_;
  if (platform == "Windows") threshold *= kWindowsPeerFactor;
  if (std::abs(trackpad_last_delta_.x) > threshold || std::abs(trackpad_last_delta_.y) > threshold) {
    fling_ = true;
    scheduleFling(trackpad_last_delta_.x, trackpad_last_delta_.y);
  }
  // A following gesture that does not pan must not start a fling from this one's speed.
  trackpad_last_delta_ = Offset{};
}

void InputModel::scheduleFling(double vx, double vy) {
  if (isViewCamera()) return;
  if ((vx != 0 || vy != 0) && !stop_fling_) {
    std::weak_ptr<bool> alive = alive_;
    // One step is scheduled at a time, with its speed carried in the callback. The alive check
    // comes before this is used.
    fling_timer_ = runtime::ScopedTimer(context_.scheduler.post_after(
        std::chrono::milliseconds(kFlingStepMs), [this, alive, vx, vy] {
          if (!alive.expired()) flingStep(vx, vy);
        }));
  } else {
    fling_ = false;
  }
}

void InputModel::flingStep(double vx, double vy) {
  if (stop_fling_) {
    fling_ = false;
    return;
  }
  // Each step slows by 3 percent, and the fling ends once both axes truncate to 0. An unscaled
  // speed of 10 on one axis sends 75 messages before falling below 1.
  vx *= 0.97;
  vy *= 0.97;
  const bool linux_peer = peerPlatform().value_or("") == "Linux";
  // The Linux factor is applied only to the value sent. The speed passed on stays unscaled, since
  // otherwise the factor would multiply up with each step.
  const int64_t x = truncated(linux_peer ? vx * kLinuxPeerFactor : vx);
  const int64_t y = truncated(linux_peer ? vy * kLinuxPeerFactor : vy);
  if (x == 0 && y == 0) {
    fling_ = false;
    return;
  }
  Json message = Json::object();
  message["type"] = "trackpad";
  message["x"] = std::to_string(x);
  message["y"] = std::to_string(y);
  forwardNow(std::move(message));
  scheduleFling(vx, vy);
}

void InputModel::waitLastFlingDone() {
  // The step it would wait for runs on this thread: stop it here instead of waiting for it.
  fling_timer_.cancel();
  stop_fling_ = true;
  fling_ = false;
}

}  // namespace velmora::ui::models
