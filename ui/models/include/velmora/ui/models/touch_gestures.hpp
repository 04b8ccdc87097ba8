#pragma once
// Touch gestures over a session's remote image: what taps, long presses, pans, pinches and three-finger drags of a
// finger or a pen do on the remote side (pointer moves through the cursor model, clicks, drags, scroll steps and
// pinch values through the input model), and the recogniser that tells one-finger pans, two-finger pinches and
// three-finger drags apart. Mouse and trackpad pointers are left to the pointer side of the input model: the
// handlers act only when the last gesture came from a touch-based pointer (the three-finger drag excepted).

#include <cstdint>
#include <memory>
#include <optional>

#include "velmora/ui/models/pointer_input.hpp"
#include "velmora/ui/models/relative_mouse_model.hpp"
#include "velmora/ui/runtime/scheduler.hpp"
#include "velmora/ui/runtime/task.hpp"

namespace velmora::ui::models {

class FFI;

// The kinds whose gestures act: a finger and a pen.
bool isTouchBased(std::optional<PointerKind> kind);

// One gesture event: its pointer kind when the event carries one, positions in the view (local) and the window
// (global), the move since the last event, and for pinches the scale since the gesture started (1 at its start).
struct TouchDetails {
  std::optional<PointerKind> kind;
  Offset local;
  Offset global;
  Offset delta;
  double scale = 1.0;
};

// The handlers of the touch region of a remote-desktop or camera-view page. Each handler records the pointer kind
// where the event carries one. Handlers run on the UI thread; those that wait for the cursor model run on after
// they return, so a later event may be handled meanwhile.
class TouchGestureRegion {
 public:
  static constexpr int64_t kPanAfterLongPressMs = 500;

  TouchGestureRegion(std::shared_ptr<FFI> session, bool isCamera);
  ~TouchGestureRegion();
  TouchGestureRegion(const TouchGestureRegion&) = delete;
  TouchGestureRegion& operator=(const TouchGestureRegion&) = delete;

  void onTapDown(const TouchDetails& d);
  void onTapUp(const TouchDetails& d);
  void onDoubleTapDown(const TouchDetails& d);
  void onDoubleTap();
  void onLongPressDown(const TouchDetails& d);
  void onLongPressUp();
  void onLongPress();
  void onLongPressMoveUpdate(const TouchDetails& d);
  void onDoubleFingerTapDown(const TouchDetails& d);
  void onDoubleFingerTap(const TouchDetails& d);
  // The hold-and-drag gesture only takes its pointers out of the competition: nothing is sent for it.
  void onHoldDragStart(const TouchDetails& d);
  void onOneFingerPanStart(const TouchDetails& d);
  void onOneFingerPanUpdate(const TouchDetails& d);
  void onOneFingerPanEnd(const TouchDetails& d);
  void onOneFingerPanCancel();
  void onTwoFingerScaleStart(const TouchDetails& d);
  void onTwoFingerScaleUpdate(const TouchDetails& d);
  void onTwoFingerScaleEnd(const TouchDetails& d);
  // Bound only for a peer that is not "Android" (see bindsThreeFingerDrag).
  void onThreeFingerVerticalDragUpdate(const TouchDetails& d);
  bool bindsThreeFingerDrag() const;

  bool isNotTouchBasedDevice() const { return !isTouchBased(last_kind_); }
  double lastScale() const { return last_scale_; }

 private:
  runtime::Task<void> tapUp(Offset local, bool hadTapDown);
  runtime::Task<void> doubleTapDown(Offset local);
  runtime::Task<void> longPressDown(Offset local);
  runtime::Task<void> longPress();
  runtime::Task<void> longPressMove(Offset local);
  runtime::Task<void> panStart(std::optional<Offset> tapDownAt, Offset local);
  runtime::Task<void> tapTwice(std::string button, int times);
  void noteKind(const TouchDetails& d);
  bool peerIsAndroid() const;
  bool relativeMouseOn() const;
  int64_t nowMs() const;

  std::weak_ptr<FFI> session_;
  runtime::Scheduler& scheduler_;
  bool is_camera_;
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);

  Offset last_long_press_down_pos_;
  std::optional<int64_t> last_long_press_down_ms_;
  double mouse_scroll_integral_ = 0;
  double last_scale_ = 1.0;
  std::optional<TouchDetails> last_tap_down_;
  std::optional<PointerKind> last_kind_;
  Offset last_pos_of_double_tap_down_;
  bool touch_mode_pan_started_ = false;
  Offset double_finger_tap_position_;
};

// Tells one-finger pans, two-finger pinches and three-finger vertical drags apart from the updates of a scale
// recogniser (pointer count, focal point, its delta, scale). A switch to fewer fingers, or from three to two, takes
// effect only after kDebounceMs without updates (until then the updates go to the previous gesture); a switch from
// none or one finger to two is immediate. After an end the state returns to none kDebounceMs later.
class MultiFingerRecognizer {
 public:
  enum class State { none, oneFingerPan, twoFingerScale, threeFingerVerticalDrag };
  static constexpr int kDebounceMs = 200;

  MultiFingerRecognizer(runtime::Scheduler& scheduler, TouchGestureRegion& region);
  ~MultiFingerRecognizer();

  struct Update {
    int pointerCount = 1;
    std::optional<PointerKind> kind;
    Offset focalPoint;
    Offset localFocalPoint;
    Offset focalPointDelta;
    double scale = 1.0;
  };
  void update(const Update& u);
  void end(Offset velocity);
  // The competition gave the pointers to another recogniser.
  void rejected();
  State state() const { return state_; }

 private:
  void oneFingerStart(const Update& u, bool debounced);
  void twoFingerStart(const Update& u, bool debounced);
  runtime::Scheduler& scheduler_;
  TouchGestureRegion& region_;
  State state_ = State::none;
  runtime::ScopedTimer debounce_;
};

}  // namespace velmora::ui::models
