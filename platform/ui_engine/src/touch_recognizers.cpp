// The touch region's own recognizers: hold-and-drag and the two-finger tap.
#include <chrono>

#include "velmora/platform/ui_engine/gesture_recognizers.hpp"

namespace velmora::platform::ui_engine {

namespace {
constexpr int64_t kPrimaryButton = 1;
}  // namespace

// ---- hold and drag

HoldTapMoveGestureRecognizer::HoldTapMoveGestureRecognizer(GestureRouter& router, ui::runtime::Scheduler& scheduler)
    : router_(router), scheduler_(scheduler) {
  router_.addRecognizer(this);
}

HoldTapMoveGestureRecognizer::~HoldTapMoveGestureRecognizer() {
  // Gives up the open entries and stops the timers while the object is still registered and whole.
  reset();
  router_.removeRecognizer(this);
}

// The gesture is a tap followed by a press that is held or dragged. A press too far from the
// waiting first tap is ignored, and the first tap keeps its time limit.
void HoldTapMoveGestureRecognizer::addPointer(const GesturePointerEvent& down) {
  if (!first_tap_) {
    if (down.buttons != kPrimaryButton) return;
    if (!onHoldDragStart && !onHoldDragUpdate && !onHoldDragEnd) return;
  } else {
    if (!first_tap_->isWithinGlobalTolerance(down, kDoubleTapSlop)) return;
    if (!first_tap_->hasElapsedMinTime(scheduler_.now()) || !first_tap_->hasSameButton(down)) reset();
  }
  trackTap(down);
}

void HoldTapMoveGestureRecognizer::trackTap(const GesturePointerEvent& down) {
  // The new press arrived in time, so the timeout must not reset the gesture under it.
  first_tap_up_timer_.cancel();
  second_tap_down_timer_.cancel();
  trackers_[down.pointer] = makeTracker(router_, this, down, scheduler_.now());
  // Kept because resolve() can run from a timer, where there is no event to take the device from.
  last_down_ = down;
  router_.startTracking(down.pointer, this);
}

void HoldTapMoveGestureRecognizer::handleEvent(const GesturePointerEvent& event) {
  auto it = trackers_.find(event.pointer);
  if (it == trackers_.end()) return;
  const int pointer = event.pointer;
  switch (event.phase) {
    case EnginePointerPhase::up:
      if (!first_tap_ && !second_tap_) {
        registerFirstTap(pointer);
      } else if (first_tap_ && !second_tap_) {
        reject(pointer);
      } else if (second_tap_ && second_tap_->pointer == pointer) {
        // A drag that never started does not start once the finger is off.
        second_tap_down_timer_.cancel();
        // Saved before the flag is cleared, so onHoldDragEnd follows only a drag that began.
        const bool started = is_start_;
        second_tap_.reset();
        is_start_ = false;
        if (started && onHoldDragEnd) onHoldDragEnd(GestureDetails{event.device, event.local, event.global, {}});
      }
      break;
    case EnginePointerPhase::down:
      // The second press is recognized when its down event is routed here, after addPointer() has
      // tracked it. Its position is the starting point for the first delta.
      if (first_tap_ && !second_tap_) registerSecondTap(pointer);
      last_local_ = event.local;
      break;
    case EnginePointerPhase::move:
      // Moves inside the tolerance are skipped without touching last_local_, so the first one
      // outside covers the whole distance. A press at x = 100 whose first move beyond the
      // tolerance is at x = 130 reports a delta of 30.
      if (it->second.isWithinGlobalTolerance(event, kTouchSlop)) break;
      if ((!first_tap_ || first_tap_->pointer != pointer) && second_tap_ && second_tap_->pointer == pointer) {
        // Dragging away starts the gesture at once; a finger that stays still starts it through
        // the timer.
        if (!is_start_) resolve();
        const QPointF delta = event.local - last_local_;
        last_local_ = event.local;
        if (onHoldDragUpdate) onHoldDragUpdate(GestureDetails{event.device, event.local, event.global, delta});
      } else if (first_tap_ && first_tap_->pointer == pointer) {
        reject(pointer);
      }
      break;
    case EnginePointerPhase::cancel:
      reject(pointer);
      break;
    default:
      break;
  }
}

// Parks the lifted press in first_tap_ and asks the arena to hold its pointer. If no second press
// follows within the timeout, reset() gives the pointer up.
void HoldTapMoveGestureRecognizer::registerFirstTap(int pointer) {
  TapTracker tracker = trackers_.at(pointer);
  if (!first_tap_up_timer_.pending()) {
    first_tap_up_timer_ = ui::runtime::ScopedTimer(
        scheduler_.post_after(std::chrono::milliseconds(kDoubleTapTimeoutMs), [this] { reset(); }));
  }
  router_.arena().hold(pointer, this);
  router_.stopTracking(pointer, this);
  // The entry lives on in the copy made above, which is why the copy has to come first.
  trackers_.erase(pointer);
  first_tap_ = tracker;
}

void HoldTapMoveGestureRecognizer::registerSecondTap(int pointer) {
  first_tap_up_timer_.cancel();
  router_.stopTracking(first_tap_->pointer, this);
  // The first tap moves to a slot of its own: its entry is still undecided and must be won or lost
  // with the second press, while an empty first_tap_ shows that the gesture has moved on.
  held_first_ = first_tap_;
  first_tap_.reset();
  if (!second_tap_down_timer_.pending()) {
    second_tap_down_timer_ = ui::runtime::ScopedTimer(
        scheduler_.post_after(std::chrono::milliseconds(kDoubleTapTimeoutMs), [this] { resolve(); }));
  }
  router_.arena().hold(pointer, this);
  // The press also stays in trackers_, because its moves and its lift are still to be handled.
  second_tap_ = trackers_.at(pointer);
}

// Starts the drag, called by the hold timer or by the first move beyond the tolerance. It claims
// the first tap as well as the second press, so that neither goes to another recognizer. The slots
// are tested one after the other because a resolution may call back and empty them.
void HoldTapMoveGestureRecognizer::resolve() {
  second_tap_down_timer_.cancel();
  if (held_first_) held_first_->entry.resolve(true);
  if (first_tap_) first_tap_->entry.resolve(true);
  if (second_tap_) second_tap_->entry.resolve(true);
  if (!second_tap_) return;  // the competition took the second press meanwhile
  is_start_ = true;
  const EnginePointerDevice device = last_down_ ? last_down_->device : EnginePointerDevice::touch;
  // Only the device is filled in, since a timer start has no event position; the points stay at
  // the origin.
  if (onHoldDragStart) onHoldDragStart(GestureDetails{device, {}, {}, {}});
}

// Losing one pointer ends the whole gesture through reset(). The entry is copied and its tracker
// erased before it is resolved, so a nested rejection no longer finds it in trackers_.
void HoldTapMoveGestureRecognizer::reject(int pointer) {
  is_start_ = false;
  auto it = trackers_.find(pointer);
  if (it != trackers_.end()) {
    GestureArena::Entry entry = it->second.entry;
    trackers_.erase(it);
    entry.resolve(false);
  }
  router_.stopTracking(pointer, this);
  reset();
}

void HoldTapMoveGestureRecognizer::reset() {
  is_start_ = false;
  first_tap_up_timer_.cancel();
  second_tap_down_timer_.cancel();
  // Each one is taken out before its arena hears of it: a rejection may call back into this recognizer.
  for (std::optional<TapTracker>* slot : {&first_tap_, &held_first_, &second_tap_}) {
    if (!*slot) continue;
    TapTracker tracker = **slot;
    slot->reset();
    trackers_.erase(tracker.pointer);
    router_.stopTracking(tracker.pointer, this);
    tracker.entry.resolve(false);
    // Matches the hold placed by registerFirstTap() or registerSecondTap(), after the entry has
    // been given up.
    router_.arena().release(tracker.pointer, this);
  }
  // Reads the first element anew on each pass, because a rejection may call back and change the
  // map.
  while (!trackers_.empty()) {
    TapTracker tracker = trackers_.begin()->second;
    trackers_.erase(trackers_.begin());
    router_.stopTracking(tracker.pointer, this);
    tracker.entry.resolve(false);
  }
}

void HoldTapMoveGestureRecognizer::rejectGesture(int pointer) {
  // Ignores pointers this recognizer has let go of; otherwise a late rejection of an old pointer
  // would reset the gesture now under way.
  const bool known = trackers_.count(pointer) != 0 || (first_tap_ && first_tap_->pointer == pointer) ||
                     (held_first_ && held_first_->pointer == pointer);
  if (known) reject(pointer);
}

// ---- two-finger tap

DoubleFingerTapGestureRecognizer::DoubleFingerTapGestureRecognizer(GestureRouter& router,
                                                                   ui::runtime::Scheduler& scheduler)
    : router_(router), scheduler_(scheduler) {
  router_.addRecognizer(this);
}

DoubleFingerTapGestureRecognizer::~DoubleFingerTapGestureRecognizer() {
  reset();
  router_.removeRecognizer(this);
}

// The first press opens a time window and further presses join it. The verdict falls in
// timeoutCheck() when the window closes, not when the fingers lift, so a tap is reported only
// after the full timeout.
void DoubleFingerTapGestureRecognizer::addPointer(const GesturePointerEvent& down) {
  if (down.buttons != kPrimaryButton || (!onDoubleFingerTap && !onDoubleFingerTapDown)) return;
  if (!in_progress_) {
    in_progress_ = true;
    first_down_ = down;
    if (!first_tap_down_timer_.pending()) {
      first_tap_down_timer_ = ui::runtime::ScopedTimer(
          scheduler_.post_after(std::chrono::milliseconds(kDoubleTapTimeoutMs), [this] { timeoutCheck(); }));
    }
  } else if (onDoubleFingerTapDown) {
    onDoubleFingerTapDown(GestureDetails{down.device, down.local, down.global, {}});
  }
  trackers_[down.pointer] = makeTracker(router_, this, down, scheduler_.now());
  router_.startTracking(down.pointer, this);
  // Asks the arena to hold the pointer, because the finger may lift well before the window closes.
  router_.arena().hold(down.pointer, this);
}

void DoubleFingerTapGestureRecognizer::handleEvent(const GesturePointerEvent& event) {
  auto it = trackers_.find(event.pointer);
  if (it == trackers_.end()) return;
  if (event.phase == EnginePointerPhase::up) {
    // The lift is only noted. The tracker stays, since its entry is needed if the tap is won.
    up_pointers_.insert(event.pointer);
  } else if (event.phase == EnginePointerPhase::cancel ||
             (event.phase == EnginePointerPhase::move && !it->second.isWithinGlobalTolerance(event, kTouchSlop))) {
    reject(event.pointer);
  }
}

void DoubleFingerTapGestureRecognizer::timeoutCheck() {
  in_progress_ = false;
  // Counts lifts, not presses: two fingers lifted within the window make a tap, while one or three
  // lifts do not.
  if (up_pointers_.size() == 2) {
    resolve();
  } else {
    reset();
  }
  // Cleared after either outcome, so the next window starts counting from zero.
  up_pointers_.clear();
}

void DoubleFingerTapGestureRecognizer::resolve() {
  const EnginePointerDevice device = first_down_ ? first_down_->device : EnginePointerDevice::touch;
  if (onDoubleFingerTap) onDoubleFingerTap(GestureDetails{device, {}, {}, {}});
  // A copy, because a win may call back and change trackers_ during the loop.
  std::map<int, TapTracker> trackers = trackers_;
  for (auto& [pointer, tracker] : trackers) tracker.entry.resolve(true);
  reset();
}

// Empties trackers_ through reject(), which erases a tracker on each call and so brings the loop
// to an end.
void DoubleFingerTapGestureRecognizer::reset() {
  first_tap_down_timer_.cancel();
  in_progress_ = false;
  while (!trackers_.empty()) reject(trackers_.begin()->first);
}

// Drops one finger and leaves the window open for the others. The tracker is erased before its
// entry is resolved, so a nested call for the same pointer returns at the lookup.
void DoubleFingerTapGestureRecognizer::reject(int pointer) {
  auto it = trackers_.find(pointer);
  if (it == trackers_.end()) return;
  GestureArena::Entry entry = it->second.entry;
  trackers_.erase(it);
  router_.stopTracking(pointer, this);
  entry.resolve(false);
}

void DoubleFingerTapGestureRecognizer::rejectGesture(int pointer) { reject(pointer); }

}  // namespace velmora::platform::ui_engine
