/*
 * Translates touch gestures into mouse and pointer messages for the remote session.
 * MultiFingerRecognizer follows the number of fingers, picks a state and calls the matching
 * handler of TouchGestureRegion; taps and long presses have handlers of their own. Handlers that
 * send several steps start a detached coroutine, which waits for the cursor move before it presses
 * a button. The positions, times and flags that one handler records, such as the last tap down or
 * the long-press point, are read by the handlers that follow it.
 */
#include "velmora/ui/models/touch_gestures.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

#include "velmora/ui/models/input_model.hpp"
#include "velmora/ui/models/pointer_messages.hpp"
#include "velmora/ui/models/session_ffi.hpp"

namespace velmora::ui::models {

bool isTouchBased(std::optional<PointerKind> kind) {
  // An empty kind equals neither value, so an unknown device does not count as touch.
  return kind == PointerKind::touch || kind == PointerKind::stylus;
}

TouchGestureRegion::TouchGestureRegion(std::shared_ptr<FFI> session, bool isCamera)
    : session_(session), scheduler_(session->context().scheduler), is_camera_(isCamera) {}

TouchGestureRegion::~TouchGestureRegion() = default;

void TouchGestureRegion::noteKind(const TouchDetails& d) {
  // An event without a kind leaves the last known one in place.
  if (d.kind) last_kind_ = d.kind;
}

bool TouchGestureRegion::peerIsAndroid() const {
  auto ffi = session_.lock();
  return ffi && ffi->ffiModel().pi.platform == "Android";
}

bool TouchGestureRegion::relativeMouseOn() const {
  auto ffi = session_.lock();
  return ffi && ffi->inputModel().relativeMouseMode.get();
}

int64_t TouchGestureRegion::nowMs() const {
  // The time comes from the scheduler's clock, so the value is fit for measuring intervals, as
  // panStart() does, and need not match the time of day.
  return std::chrono::duration_cast<std::chrono::milliseconds>(scheduler_.now().time_since_epoch()).count();
}

// MultiFingerRecognizer::update() asks this before it passes on a three-finger drag, so an Android
// peer gets no scroll steps from it.
bool TouchGestureRegion::bindsThreeFingerDrag() const { return !peerIsAndroid(); }

// Each step below gives the session back before it waits (a closing window may free it meanwhile) and stops when
// the region or the session went.

void TouchGestureRegion::onTapDown(const TouchDetails& d) {
  noteKind(d);
  if (isNotTouchBasedDevice()) return;
  // Kept apart from last_tap_down_, which the tap up, a pan start or a pinch start clears;
  // onDoubleTap() still needs the position after the first tap has ended.
  last_pos_of_double_tap_down_ = d.local;
  last_tap_down_ = d;
}

void TouchGestureRegion::onTapUp(const TouchDetails& d) {
  // Read before the reset, as tapUp() must know whether a press came first. The reset precedes the
  // device test so that no old press is left for a later gesture.
  const bool hadTapDown = last_tap_down_.has_value();
  last_tap_down_.reset();
  if (isNotTouchBasedDevice()) return;
  runtime::start_detached(tapUp(d.local, hadTapDown));
}

runtime::Task<void> TouchGestureRegion::tapUp(Offset local, bool hadTapDown) {
  // This weak reference expires with the region. After a wait it has to be tested before any
  // member is read, because the coroutine runs detached and may resume when the region is gone.
  std::weak_ptr<bool> alive = alive_;
  auto ffi = session_.lock();
  if (!ffi) co_return;
  runtime::Task<bool> moving = ffi->cursorModel().move(local.x, local.y);
  ffi.reset();
  const bool moved = co_await moving;
  if (!moved || alive.expired()) co_return;
  ffi = session_.lock();
  if (!ffi) co_return;
  InputModel& input = ffi->inputModel();
  // The pan flag is read after the move has finished, so a pan that began meanwhile suppresses the
  // press here; panStart() sends its own. Without a recorded tap down only the release goes out.
  if (hadTapDown && !touch_mode_pan_started_) {
    runtime::Task<void> down = input.tapDown("left");
    co_await down;
    if (alive.expired()) co_return;
  }
  runtime::Task<void> up = input.tapUp("left");
  co_await up;
}

void TouchGestureRegion::onDoubleTapDown(const TouchDetails& d) {
  noteKind(d);
  if (isNotTouchBasedDevice()) return;
  last_pos_of_double_tap_down_ = d.local;
  runtime::start_detached(doubleTapDown(d.local));
}

runtime::Task<void> TouchGestureRegion::doubleTapDown(Offset local) {
  auto ffi = session_.lock();
  if (!ffi) co_return;
  runtime::Task<bool> moving = ffi->cursorModel().move(local.x, local.y);
  ffi.reset();
  (void)co_await moving;
}

void TouchGestureRegion::onDoubleTap() {
  if (isNotTouchBasedDevice()) return;
  auto ffi = session_.lock();
  if (!ffi) return;
  // In touch mode a blocked cursor swallows the double tap. The next test uses the position of the
  // tap down, since this event brings none of its own.
  if (ffi->ffiModel().touchMode && ffi->cursorModel().blocked()) return;
  if (!ffi->cursorModel().isInRemoteRect(last_pos_of_double_tap_down_.x, last_pos_of_double_tap_down_.y)) return;
  runtime::start_detached(tapTwice("left", 2));
}

// Sends as many taps as `times` says, each one awaited before the next so that their presses and
// releases do not interleave. A double tap passes 2 with the left button; a long press and a
// two-finger tap pass 1 with the right.
runtime::Task<void> TouchGestureRegion::tapTwice(std::string button, int times) {
  std::weak_ptr<bool> alive = alive_;
  for (int i = 0; i < times; ++i) {
    auto ffi = session_.lock();
    if (!ffi || alive.expired()) co_return;
    runtime::Task<void> tapping = ffi->inputModel().tap(button);
    ffi.reset();
    co_await tapping;
  }
}

void TouchGestureRegion::onLongPressDown(const TouchDetails& d) {
  noteKind(d);
  if (isNotTouchBasedDevice()) return;
  last_pos_of_double_tap_down_ = d.local;
  last_long_press_down_pos_ = d.local;
  auto ffi = session_.lock();
  if (!ffi || !ffi->cursorModel().isInRemoteRect(d.local.x, d.local.y)) return;
  // The time is recorded only for a press inside the remote picture; panStart() compares against
  // it to tell whether a pan grew out of a long press.
  last_long_press_down_ms_ = nowMs();
  if (ffi->ffiModel().pi.platform == "Android") runtime::start_detached(longPressDown(d.local));
}

// For an Android peer the left button goes down at the finger and stays down:
// onLongPressMoveUpdate() then drags with it, and onLongPressUp() releases it.
runtime::Task<void> TouchGestureRegion::longPressDown(Offset local) {
  std::weak_ptr<bool> alive = alive_;
  auto ffi = session_.lock();
  if (!ffi) co_return;
  runtime::Task<bool> moving = ffi->cursorModel().move(local.x, local.y);
  ffi.reset();
  (void)co_await moving;
  if (alive.expired()) co_return;
  ffi = session_.lock();
  if (!ffi) co_return;
  runtime::Task<void> down = ffi->inputModel().tapDown("left");
  ffi.reset();
  co_await down;
}

void TouchGestureRegion::onLongPressUp() {
  if (isNotTouchBasedDevice()) return;
  auto ffi = session_.lock();
  if (ffi) runtime::start_detached(ffi->inputModel().tapUp("left"));
}

void TouchGestureRegion::onLongPress() {
  // An Android peer already got a held left button from onLongPressDown(). For other peers the
  // long press becomes a right click at the point where it began.
  if (isNotTouchBasedDevice() || peerIsAndroid()) return;
  runtime::start_detached(longPress());
}

runtime::Task<void> TouchGestureRegion::longPress() {
  std::weak_ptr<bool> alive = alive_;
  auto ffi = session_.lock();
  if (!ffi) co_return;
  runtime::Task<bool> moving = ffi->cursorModel().move(last_long_press_down_pos_.x, last_long_press_down_pos_.y);
  ffi.reset();
  const bool moved = co_await moving;
  if (!moved || alive.expired()) co_return;
  // Reached only if the cursor really moved, so the right click cannot land at an old cursor
  // position.
  runtime::Task<void> tapping = tapTwice("right", 1);
  co_await tapping;
}

void TouchGestureRegion::onLongPressMoveUpdate(const TouchDetails& d) {
  noteKind(d);
  if (isNotTouchBasedDevice() || !peerIsAndroid()) return;
  runtime::start_detached(longPressMove(d.local));
}

runtime::Task<void> TouchGestureRegion::longPressMove(Offset local) {
  auto ffi = session_.lock();
  // Moves outside the remote picture are dropped, which leaves the cursor at its last position
  // inside.
  if (!ffi || !ffi->cursorModel().isInRemoteRect(local.x, local.y)) co_return;
  runtime::Task<bool> moving = ffi->cursorModel().move(local.x, local.y);
  ffi.reset();
  (void)co_await moving;
}

void TouchGestureRegion::onDoubleFingerTapDown(const TouchDetails& d) {
  noteKind(d);
  if (isNotTouchBasedDevice()) return;
  double_finger_tap_position_ = d.local;
}

void TouchGestureRegion::onDoubleFingerTap(const TouchDetails& d) {
  noteKind(d);
  if (isNotTouchBasedDevice()) return;
  auto ffi = session_.lock();
  // The stored position serves only for this bounds test; no cursor move is sent, so the right tap
  // happens where the cursor already is.
  if (!ffi || !ffi->cursorModel().isInRemoteRect(double_finger_tap_position_.x, double_finger_tap_position_.y)) return;
  runtime::start_detached(tapTwice("right", 1));
}

void TouchGestureRegion::onHoldDragStart(const TouchDetails& d) { noteKind(d); }

void TouchGestureRegion::onOneFingerPanStart(const TouchDetails& d) {
  std::optional<TouchDetails> tapDown = std::move(last_tap_down_);
  // Moving from an optional leaves it engaged, so the reset is what actually clears the recorded
  // tap.
  last_tap_down_.reset();
  noteKind(d);
  if (isNotTouchBasedDevice()) return;
  std::optional<Offset> tapDownAt;
  if (tapDown) tapDownAt = tapDown->local;
  runtime::start_detached(panStart(tapDownAt, d.local));
}

runtime::Task<void> TouchGestureRegion::panStart(std::optional<Offset> tapDownAt, Offset local) {
  std::weak_ptr<bool> alive = alive_;
  auto ffi = session_.lock();
  if (!ffi) co_return;
  // A pan is recognised only after the finger has travelled a little. Moving to the tap-down point
  // first makes the drag start where the finger landed.
  if (tapDownAt) {
    runtime::Task<bool> moving = ffi->cursorModel().move(tapDownAt->x, tapDownAt->y);
    ffi.reset();
    (void)co_await moving;
    if (alive.expired()) co_return;
    ffi = session_.lock();
    if (!ffi) co_return;
  }
  CursorModel& cursor = ffi->cursorModel();
  if (cursor.shouldBlock(local.x, local.y) || !cursor.isInRemoteRect(local.x, local.y)) co_return;
  // Set only once the start point has passed the tests above; until then onOneFingerPanUpdate()
  // drops its updates.
  touch_mode_pan_started_ = true;
  cursor.trySetRemoteWindowCoords();
  // A pan that soon follows a long press starts from the long-press point, so the button goes down
  // on what was held and not on where the finger has slid since.
  if (last_long_press_down_ms_ && nowMs() - *last_long_press_down_ms_ < kPanAfterLongPressMs) {
    runtime::Task<bool> moving = cursor.move(last_long_press_down_pos_.x, last_long_press_down_pos_.y);
    ffi.reset();
    (void)co_await moving;
    if (alive.expired()) co_return;
    ffi = session_.lock();
    if (!ffi) co_return;
  }
  // The press comes after the moves to the start point and before the move to the current one, so
  // the peer sees a drag between them. In relative mouse mode the pan only moves the pointer and
  // no button is pressed.
  if (!ffi->inputModel().relativeMouseMode.get()) {
    runtime::Task<void> down = ffi->inputModel().sendMouse("down", "left");
    ffi.reset();
    co_await down;
    if (alive.expired()) co_return;
    ffi = session_.lock();
    if (!ffi) co_return;
  }
  runtime::Task<bool> following = ffi->cursorModel().move(local.x, local.y);
  ffi.reset();
  (void)co_await following;
}

void TouchGestureRegion::onOneFingerPanUpdate(const TouchDetails& d) {
  if (isNotTouchBasedDevice()) return;
  auto ffi = session_.lock();
  if (!ffi || ffi->cursorModel().shouldBlock(d.local.x, d.local.y) || !touch_mode_pan_started_) return;
  // A move by nothing (the update that started the pan) sends nothing: it would repeat a position that the pan's
  // start may be about to replace.
  if (d.delta.x == 0 && d.delta.y == 0) return;
  if (ffi->inputModel().relativeMouseMode.get()) {
    runtime::start_detached(ffi->inputModel().sendMobileRelativeMouseMove(d.delta.x, d.delta.y));
  } else {
    runtime::start_detached(ffi->cursorModel().updatePan(d.delta.x, d.delta.y, true, d.local));
  }
}

void TouchGestureRegion::onOneFingerPanEnd(const TouchDetails&) {
  // The flag and the window coordinates are cleared ahead of the device test, so a finished pan
  // leaves neither behind even if the last input was not touch.
  touch_mode_pan_started_ = false;
  auto ffi = session_.lock();
  if (ffi) ffi->cursorModel().clearRemoteWindowCoords();
  if (isNotTouchBasedDevice()) return;
  // Mirrors the condition in panStart(): no button was pressed in relative mode, so none is
  // released.
  if (ffi && !ffi->inputModel().relativeMouseMode.get()) {
    runtime::start_detached(ffi->inputModel().sendMouse("up", "left"));
  }
}

void TouchGestureRegion::onOneFingerPanCancel() { touch_mode_pan_started_ = false; }

void TouchGestureRegion::onTwoFingerScaleStart(const TouchDetails& d) {
  // A second finger makes the earlier tap down part of a pinch, so a later tap up or pan must not
  // pick it up.
  last_tap_down_.reset();
  noteKind(d);
  // Each pinch measures from its own start: a scale left over from the last pinch would make the first step jump.
  last_scale_ = 1.0;
}

void TouchGestureRegion::onTwoFingerScaleUpdate(const TouchDetails& d) {
  if (isNotTouchBasedDevice() || !std::isfinite(d.scale)) return;
  // The small tolerance keeps a scale of 1.002 at a step of 2 (its difference in doubles is 1.9999...).
  const double change = (d.scale - last_scale_) * 1000;
  // The scale change is sent in thousandths: from 1.0 to 1.05 gives 50, from 1.0 to 0.97 gives
  // -30. The clamp has to come before the cast, since converting a double outside the int32_t
  // range is undefined.
  const double limited = std::clamp(change + (change > 0 ? 1e-6 : -1e-6), double(std::numeric_limits<int32_t>::min()),
                                    double(std::numeric_limits<int32_t>::max()));
  const auto v = static_cast<int32_t>(std::trunc(limited));
  last_scale_ = d.scale;
  if (v == 0 || is_camera_) return;
  auto ffi = session_.lock();
  if (ffi) sendPointer(ffi->context().core(), ffi->sessionId(), false, scalePointerMessage(v));
}

void TouchGestureRegion::onTwoFingerScaleEnd(const TouchDetails&) {
  if (isNotTouchBasedDevice() || is_camera_) return;
  auto ffi = session_.lock();
  if (!ffi) return;
  // onTwoFingerScaleUpdate() holds back steps of 0, so within this class a zero goes out only
  // here, at the end of a pinch.
  sendPointer(ffi->context().core(), ffi->sessionId(), false, scalePointerMessage(0));
  runtime::start_detached(ffi->inputModel().sendMouse("up", "left"));
}

void TouchGestureRegion::onThreeFingerVerticalDragUpdate(const TouchDetails& d) {
  if (!std::isfinite(d.delta.y)) return;
  // Travel is added up in quarters until its size passes 1, and then one step is sent. Two updates
  // of 3 give 0.75, which sends nothing, then 1.5, which sends one step and resets the sum. A
  // single update of 40 also gives just one step.
  mouse_scroll_integral_ += d.delta.y / 4;
  int64_t steps = 0;
  if (mouse_scroll_integral_ > 1) steps = 1;
  if (mouse_scroll_integral_ < -1) steps = -1;
  if (steps == 0) return;
  mouse_scroll_integral_ = 0;
  auto ffi = session_.lock();
  if (ffi) runtime::start_detached(ffi->inputModel().scroll(steps));
}

// --- the one-, two- and three-finger recogniser ------------------------------------------------------------------

MultiFingerRecognizer::MultiFingerRecognizer(runtime::Scheduler& scheduler, TouchGestureRegion& region)
    : scheduler_(scheduler), region_(region) {}

MultiFingerRecognizer::~MultiFingerRecognizer() = default;

namespace {
TouchDetails detailsOf(const MultiFingerRecognizer::Update& u) {
  TouchDetails d;
  d.kind = u.kind;
  d.global = u.focalPoint;
  d.local = u.localFocalPoint;
  d.delta = u.focalPointDelta;
  d.scale = u.scale;
  return d;
}
}  // namespace

void MultiFingerRecognizer::oneFingerStart(const Update& u, bool debounced) {
  auto start = [this, d = detailsOf(u)] {
    state_ = State::oneFingerPan;
    region_.onOneFingerPanStart(d);
  };
  if (!debounced) {
    start();
    return;
  }
  // Until the timer fires, state_ keeps its old value and updates still go to the old gesture.
  // update() and end() cancel the timer first, so the new gesture begins only if nothing else
  // arrives for kDebounceMs.
  debounce_ = runtime::ScopedTimer(scheduler_.post_after(std::chrono::milliseconds(kDebounceMs), start));
}

void MultiFingerRecognizer::twoFingerStart(const Update& u, bool debounced) {
  auto start = [this, d = detailsOf(u)] {
    state_ = State::twoFingerScale;
    region_.onTwoFingerScaleStart(d);
  };
  if (!debounced) {
    start();
    return;
  }
  debounce_ = runtime::ScopedTimer(scheduler_.post_after(std::chrono::milliseconds(kDebounceMs), start));
}

void MultiFingerRecognizer::update(const Update& u) {
  debounce_.cancel();
  if (u.pointerCount == 1 && state_ != State::oneFingerPan) {
    // One finger left over from a pinch or a three-finger drag is often just the hand lifting, so
    // that change is debounced; from State::none the pan starts at once.
    oneFingerStart(u, state_ != State::none);
  } else if (u.pointerCount == 2 && state_ != State::twoFingerScale) {
    // Only coming down from three fingers is delayed here. A second finger added to a pan starts
    // the pinch at once.
    twoFingerStart(u, state_ == State::threeFingerVerticalDrag);
  } else if (u.pointerCount == 3 && state_ != State::threeFingerVerticalDrag) {
    state_ = State::threeFingerVerticalDrag;
  }
  const TouchDetails d = detailsOf(u);
  // A start without delay has already changed state_, so the same update also reaches the new
  // gesture's update handler. Other finger counts leave the state as it was.
  switch (state_) {
    case State::oneFingerPan: region_.onOneFingerPanUpdate(d); break;
    case State::twoFingerScale: region_.onTwoFingerScaleUpdate(d); break;
    case State::threeFingerVerticalDrag:
      if (region_.bindsThreeFingerDrag()) region_.onThreeFingerVerticalDragUpdate(d);
      break;
    case State::none: break;
  }
}

void MultiFingerRecognizer::end(Offset velocity) {
  debounce_.cancel();
  TouchDetails d;
  // At the end of a gesture the delta field carries the velocity, not a distance.
  d.delta = velocity;
  switch (state_) {
    case State::twoFingerScale: region_.onTwoFingerScaleEnd(d); break;
    case State::oneFingerPan: region_.onOneFingerPanEnd(d); break;
    case State::threeFingerVerticalDrag:
    case State::none: break;
  }
  // The state lingers for kDebounceMs after the fingers lift, so a one-finger update right after a
  // pinch still counts as a change from the pinch and takes the debounced path in update().
  debounce_ = runtime::ScopedTimer(
      scheduler_.post_after(std::chrono::milliseconds(kDebounceMs), [this] { state_ = State::none; }));
}

void MultiFingerRecognizer::rejected() {
  debounce_.cancel();
  // Of the states, only the pan is told about the rejection, so that its started flag is cleared.
  // The state falls back to none at once, without the delay that end() uses.
  if (state_ == State::oneFingerPan) region_.onOneFingerPanCancel();
  state_ = State::none;
}

}  // namespace velmora::ui::models
