// The toolkit-style recognizers: tap, double tap and long press.
#include <QLineF>
#include <chrono>

#include "velmora/platform/ui_engine/gesture_recognizers.hpp"

namespace velmora::platform::ui_engine {

namespace {
constexpr int64_t kPrimaryButton = 1;

}  // namespace

// Enters the pointer into its arena and records the press. The later distance, time and button
// checks compare against these values, and the entry is what the recognizer uses to claim or give
// up the pointer.
TapTracker makeTracker(GestureRouter& router, GestureArenaMember* member, const GesturePointerEvent& down,
                       ui::runtime::TimePoint now) {
  TapTracker tracker;
  tracker.pointer = down.pointer;
  tracker.entry = router.arena().add(down.pointer, member);
  tracker.initialGlobal = down.global;
  tracker.initialLocal = down.local;
  tracker.initialButtons = down.buttons;
  tracker.downAt = now;
  tracker.device = down.device;
  return tracker;
}

// Measures from the point of the press, not from the previous event, so slow drift adds up. A
// distance equal to the tolerance still counts as within it.
bool TapTracker::isWithinGlobalTolerance(const GesturePointerEvent& event, double tolerance) const {
  return QLineF(event.global, initialGlobal).length() <= tolerance;
}

bool TapTracker::hasElapsedMinTime(ui::runtime::TimePoint now) const {
  return now - downAt >= std::chrono::milliseconds(kDoubleTapMinTimeMs);
}

// ---- tap

TapGestureRecognizer::TapGestureRecognizer(GestureRouter& router, ui::runtime::Scheduler& scheduler)
    : router_(router), scheduler_(scheduler) {
  router_.addRecognizer(this);
}

TapGestureRecognizer::~TapGestureRecognizer() { router_.removeRecognizer(this); }

// Follows one primary-button press at a time. With no callback set it stays out of the arena and
// so does not compete with other recognizers.
void TapGestureRecognizer::addPointer(const GesturePointerEvent& down) {
  if (primary_ || down.buttons != kPrimaryButton) return;
  if (!onTapDown && !onTapUp && !onTap && !onTapCancel) return;
  primary_ = makeTracker(router_, this, down, scheduler_.now());
  router_.startTracking(down.pointer, this);
  // Reports the press once the deadline passes, even if the arena has not decided yet.
  deadline_ = ui::runtime::ScopedTimer(
      scheduler_.post_after(std::chrono::milliseconds(kTapPressDeadlineMs), [this] { checkDown(); }));
}

void TapGestureRecognizer::handleEvent(const GesturePointerEvent& event) {
  if (!primary_ || event.pointer != primary_->pointer) return;
  switch (event.phase) {
    case EnginePointerPhase::move:
      // Only gives up the entry; the state is cleared in rejectGesture().
      if (!primary_->isWithinGlobalTolerance(event, kTouchSlop)) primary_->entry.resolve(false);
      break;
    case EnginePointerPhase::up:
      // A tap needs both the lift and the win, which may come in either order. The lift is stored
      // here so that acceptGesture() can finish the tap if the win comes later.
      up_ = event;
      router_.stopTracking(event.pointer, this);
      if (won_) {
        // Runs first so that onTapDown precedes onTapUp even when the finger lifts before the
        // deadline.
        checkDown();
        checkUp();
      }
      break;
    case EnginePointerPhase::cancel:
      primary_->entry.resolve(false);
      break;
    default:
      break;
  }
}

void TapGestureRecognizer::acceptGesture(int pointer) {
  if (!primary_ || pointer != primary_->pointer) return;
  won_ = true;
  if (up_) {
    checkDown();
    checkUp();
  }
}

void TapGestureRecognizer::rejectGesture(int pointer) {
  if (!primary_ || pointer != primary_->pointer) return;
  // Read before reset() clears it. A press that was never announced is not cancelled aloud either.
  const bool sentDown = sent_down_;
  reset();
  if (sentDown && onTapCancel) onTapCancel();
}

void TapGestureRecognizer::dispose() {
  GestureArena::Entry entry = primary_ ? primary_->entry : GestureArena::Entry();
  // Clearing the state first makes rejectGesture() return early if the resolution calls it, so
  // disposal does not fire onTapCancel.
  reset();
  entry.resolve(false);
}

// Reached from the deadline, the lift or the win, whichever is first; sent_down_ keeps the later
// ones from reporting again. The flag is set even without an onTapDown callback, so onTapCancel
// still works alone.
void TapGestureRecognizer::checkDown() {
  deadline_.cancel();
  if (!primary_ || sent_down_) return;
  sent_down_ = true;
  if (onTapDown) {
    onTapDown(GestureDetails{primary_->device, primary_->initialLocal, primary_->initialGlobal, {}});
  }
}

void TapGestureRecognizer::checkUp() {
  if (!primary_ || !up_) return;
  // Taken from the lift, not the press, and copied before reset() empties up_. The callbacks run
  // last, so they find the recognizer ready for a new press.
  GestureDetails details{up_->device, up_->local, up_->global, {}};
  reset();
  if (onTapUp) onTapUp(details);
  if (onTap) onTap();
}

// Leaves the arena entry alone; a caller that still has to settle it does so itself.
void TapGestureRecognizer::reset() {
  deadline_.cancel();
  if (primary_) router_.stopTracking(primary_->pointer, this);
  primary_.reset();
  up_.reset();
  won_ = false;
  sent_down_ = false;
}

// ---- double tap

DoubleTapGestureRecognizer::DoubleTapGestureRecognizer(GestureRouter& router, ui::runtime::Scheduler& scheduler)
    : router_(router), scheduler_(scheduler) {
  router_.addRecognizer(this);
}

DoubleTapGestureRecognizer::~DoubleTapGestureRecognizer() {
  reset();
  router_.removeRecognizer(this);
}

// With a first tap waiting, a press is a candidate for the second tap. One that lands too far away
// is ignored and the first tap goes on waiting. One that comes too early or with other buttons
// drops the first tap and may become a new first one.
void DoubleTapGestureRecognizer::addPointer(const GesturePointerEvent& down) {
  if (!onDoubleTapDown && !onDoubleTap && !onDoubleTapCancel) return;
  if (first_tap_) {
    if (!first_tap_->isWithinGlobalTolerance(down, kDoubleTapSlop)) return;  // a second tap too far away
    if (!first_tap_->hasElapsedMinTime(scheduler_.now()) || !first_tap_->hasSameButton(down)) {
      // Touch screens report one touch as two now and then: too early a second press starts over.
      reset();
      if (down.buttons == kPrimaryButton) trackTap(down);
      return;
    }
    // Announces the second press before the double tap is won, so onDoubleTapCancel may still
    // follow.
    if (onDoubleTapDown) onDoubleTapDown(GestureDetails{down.device, down.local, down.global, {}});
  } else if (down.buttons != kPrimaryButton) {
    return;
  }
  trackTap(down);
}

void DoubleTapGestureRecognizer::trackTap(const GesturePointerEvent& down) {
  // A new press stops the timeout that would otherwise drop the waiting first tap while the finger
  // is down.
  double_tap_timer_.cancel();
  trackers_[down.pointer] = makeTracker(router_, this, down, scheduler_.now());
  router_.startTracking(down.pointer, this);
}

void DoubleTapGestureRecognizer::handleEvent(const GesturePointerEvent& event) {
  auto it = trackers_.find(event.pointer);
  if (it == trackers_.end()) return;
  switch (event.phase) {
    case EnginePointerPhase::up:
      if (!first_tap_) {
        registerFirstTap(event.pointer);
      } else {
        registerSecondTap(event.pointer);
      }
      break;
    case EnginePointerPhase::move:
      if (!it->second.isWithinGlobalTolerance(event, kTouchSlop)) reject(it->second);
      break;
    case EnginePointerPhase::cancel:
      reject(it->second);
      break;
    default:
      break;
  }
}

// Turns a lifted press into the waiting first tap and starts the time limit for the second. The
// arena is asked to hold the pointer, since its outcome depends on a press still to come.
void DoubleTapGestureRecognizer::registerFirstTap(int pointer) {
  TapTracker tracker = trackers_.at(pointer);
  double_tap_timer_ = ui::runtime::ScopedTimer(
      scheduler_.post_after(std::chrono::milliseconds(kDoubleTapTimeoutMs), [this] { reset(); }));
  router_.arena().hold(pointer, this);
  router_.stopTracking(pointer, this);
  trackers_.erase(pointer);
  // Must run before first_tap_ is set: reject() would otherwise see a first tap, report a cancel
  // and reset it. The lifted pointer has already left the map, so it is not rejected with the
  // others.
  clearTrackers();
  first_tap_ = tracker;
}

void DoubleTapGestureRecognizer::registerSecondTap(int pointer) {
  TapTracker tracker = trackers_.at(pointer);
  first_tap_->entry.resolve(true);
  tracker.entry.resolve(true);
  router_.stopTracking(pointer, this);
  // Taken out before reset(), which reports a cancel if it finds a first tap together with a
  // tracked press.
  trackers_.erase(pointer);
  reset();
  if (onDoubleTap) onDoubleTap();
}

// Takes the tracker by value because callers pass references into trackers_ or first_tap_, which
// are emptied on the way. Losing the first tap ends the whole attempt; losing a second press
// reports a cancel and resets once no press is left.
void DoubleTapGestureRecognizer::reject(TapTracker tracker) {
  trackers_.erase(tracker.pointer);
  tracker.entry.resolve(false);
  router_.stopTracking(tracker.pointer, this);
  if (first_tap_) {
    if (tracker.pointer == first_tap_->pointer) {
      reset();
    } else {
      if (onDoubleTapCancel) onDoubleTapCancel();
      if (trackers_.empty()) reset();
    }
  }
}

void DoubleTapGestureRecognizer::reset() {
  double_tap_timer_.cancel();
  if (first_tap_) {
    if (!trackers_.empty() && onDoubleTapCancel) onDoubleTapCancel();
    TapTracker tracker = *first_tap_;
    // Cleared before reject(), which would otherwise see a first tap and call back into this
    // method.
    first_tap_.reset();
    reject(tracker);
    router_.arena().release(tracker.pointer, this);
  }
  clearTrackers();
}

// Starts from the beginning again after each rejection, because reject() erases from the map and
// may run callbacks that change it.
void DoubleTapGestureRecognizer::clearTrackers() {
  while (!trackers_.empty()) reject(trackers_.begin()->second);
}

// The first tap leaves trackers_ when its finger lifts, so a lost pointer is looked up in both
// places.
void DoubleTapGestureRecognizer::rejectGesture(int pointer) {
  auto it = trackers_.find(pointer);
  if (it != trackers_.end()) {
    reject(it->second);
  } else if (first_tap_ && first_tap_->pointer == pointer) {
    reject(*first_tap_);
  }
}

// ---- long press

LongPressGestureRecognizer::LongPressGestureRecognizer(GestureRouter& router, ui::runtime::Scheduler& scheduler)
    : router_(router), scheduler_(scheduler) {
  router_.addRecognizer(this);
}

LongPressGestureRecognizer::~LongPressGestureRecognizer() { router_.removeRecognizer(this); }

// Unlike the tap recognizer, this one enters the arena whether or not callbacks are set.
void LongPressGestureRecognizer::addPointer(const GesturePointerEvent& down) {
  if (primary_ || down.buttons != kPrimaryButton) return;
  primary_ = makeTracker(router_, this, down, scheduler_.now());
  accepted_ = false;
  last_local_ = down.local;
  router_.startTracking(down.pointer, this);
  deadline_ = ui::runtime::ScopedTimer(
      scheduler_.post_after(std::chrono::milliseconds(kLongPressDeadlineMs), [this] { deadlineReached(); }));
}

void LongPressGestureRecognizer::handleEvent(const GesturePointerEvent& event) {
  if (!primary_ || event.pointer != primary_->pointer) return;
  switch (event.phase) {
    case EnginePointerPhase::down:
      if (onLongPressDown) onLongPressDown(GestureDetails{event.device, event.local, event.global, {}});
      break;
    case EnginePointerPhase::move:
      if (accepted_) {
        // Until the win, last_local_ stays at the press point, so the first delta includes the
        // earlier drift. A press at x = 10 that drifts to 13 and then, once won, moves to 20
        // reports 10, not 7.
        const QPointF delta = event.local - last_local_;
        last_local_ = event.local;
        if (onLongPressMoveUpdate) {
          onLongPressMoveUpdate(GestureDetails{event.device, event.local, event.global, delta});
        }
      } else if (!primary_->isWithinGlobalTolerance(event, kTouchSlop)) {
        primary_->entry.resolve(false);
      }
      break;
    case EnginePointerPhase::up:
      if (accepted_) {
        // Clears the state first, so the callback finds the recognizer free for another press.
        stop();
        if (onLongPressUp) onLongPressUp();
      } else {
        primary_->entry.resolve(false);
      }
      break;
    case EnginePointerPhase::cancel:
      if (accepted_) {
        stop();
      } else {
        primary_->entry.resolve(false);
      }
      break;
    default:
      break;
  }
}

void LongPressGestureRecognizer::deadlineReached() {
  if (!primary_) return;
  primary_->entry.resolve(true);
  if (!primary_) return;  // the win's callbacks ended it
  // Set only after the win is settled, because rejectGesture() ignores rejections while this flag
  // is set.
  accepted_ = true;
  if (onLongPress) onLongPress();
}

void LongPressGestureRecognizer::rejectGesture(int pointer) {
  if (!primary_ || pointer != primary_->pointer || accepted_) return;
  stop();
  if (onLongPressCancel) onLongPressCancel();
}

void LongPressGestureRecognizer::dispose() {
  GestureArena::Entry entry = primary_ ? primary_->entry : GestureArena::Entry();
  // With primary_ already empty, a rejection that calls back returns early and onLongPressCancel
  // stays silent.
  stop();
  entry.resolve(false);
}

void LongPressGestureRecognizer::stop() {
  deadline_.cancel();
  if (primary_) router_.stopTracking(primary_->pointer, this);
  primary_.reset();
  accepted_ = false;
}

}  // namespace velmora::platform::ui_engine
