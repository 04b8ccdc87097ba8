#pragma once
// The touch input of a session's remote view: Qt touch points go through the engine's gesture recognizers, and the
// gestures they decide on reach the session's touch region (taps, long presses, pans, pinches, three-finger
// drags). A pen touching the screen is a touch-based pointer too: its presses, moves and releases go the same way.
// The recognizers' deadlines run on the session's scheduler. UI thread only.

#include <QTabletEvent>
#include <QTouchEvent>
#include <map>
#include <memory>
#include <optional>

#include "velmora/platform/ui_engine/gesture_recognizers.hpp"
#include "velmora/ui/models/touch_gestures.hpp"

namespace velmora::ui::desktop::widgets {

class TouchGestureFeed {
 public:
  TouchGestureFeed(std::shared_ptr<models::FFI> session, bool isCamera);
  ~TouchGestureFeed();
  TouchGestureFeed(const TouchGestureFeed&) = delete;
  TouchGestureFeed& operator=(const TouchGestureFeed&) = delete;

  // Hands the event's touch points to the recognizers; false for an event that is not a touch event.
  bool touch(const QTouchEvent& event);
  // Hands a pen's press, its moves while it touches and its release to the recognizers, as one pointer; false for
  // a pen hovering (it is the mouse's, as Qt turns it into mouse moves) and for any other event.
  bool tablet(const QTabletEvent& event);
  const models::MultiFingerRecognizer& fingers() const { return fingers_; }

 private:
  // Qt's touch point ids are reused (a second tap often has the first one's id) while the first one's gesture may
  // still be undecided: each press gets a pointer number of its own.
  std::map<int, int> pointers_;
  int next_pointer_ = 1;
  // The pointer number of the pen while it touches.
  std::optional<int> pen_;
  models::TouchGestureRegion region_;
  models::MultiFingerRecognizer fingers_;
  platform::ui_engine::GestureRouter router_;
  // Declared after the router: they leave it when they go.
  platform::ui_engine::TapGestureRecognizer tap_;
  platform::ui_engine::DoubleTapGestureRecognizer double_tap_;
  platform::ui_engine::LongPressGestureRecognizer long_press_;
  platform::ui_engine::HoldTapMoveGestureRecognizer hold_drag_;
  platform::ui_engine::DoubleFingerTapGestureRecognizer two_finger_tap_;
  platform::ui_engine::ScaleGestureRecognizer scale_;
};

}  // namespace velmora::ui::desktop::widgets
