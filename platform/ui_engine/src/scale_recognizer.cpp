// Pans and pinches of any number of fingers.
#include <QLineF>
#include <cmath>

#include "velmora/platform/ui_engine/gesture_recognizers.hpp"

namespace velmora::platform::ui_engine {

namespace {
// Crossing either limit wins the gesture. The focal point must travel twice as far as the span
// must change.
constexpr double kPanSlop = 2 * kTouchSlop;
constexpr double kScaleSlop = kTouchSlop;
}  // namespace

ScaleGestureRecognizer::ScaleGestureRecognizer(GestureRouter& router, ui::runtime::Scheduler&) : router_(router) {
  router_.addRecognizer(this);
}

ScaleGestureRecognizer::~ScaleGestureRecognizer() {
  for (auto& [pointer, point] : pointers_) router_.stopTracking(pointer, this);
  router_.removeRecognizer(this);
}

// Averages the finger positions, in local or global coordinates. With no fingers it returns the
// origin instead of dividing by zero.
QPointF ScaleGestureRecognizer::focal(bool local) const {
  QPointF sum;
  for (const auto& [pointer, point] : pointers_) sum += local ? point.local : point.global;
  return pointers_.empty() ? sum : sum / static_cast<double>(pointers_.size());
}

// The mean distance of the fingers from their global focal point. Fingers at x = 0 and x = 100
// give 50; spread to 0 and 200 they give 100, which is reported as scale 2. A single finger gives
// 0, so its scale stays 1.
double ScaleGestureRecognizer::span() const {
  if (pointers_.empty()) return 0;
  const QPointF centre = focal(false);
  double sum = 0;
  for (const auto& [pointer, point] : pointers_) sum += QLineF(centre, point.global).length();
  return sum / static_cast<double>(pointers_.size());
}

// Takes new baselines whenever the set of fingers changes. Without this, the jump of the average
// caused by a joining or leaving finger would be reported as a pan or a pinch.
void ScaleGestureRecognizer::reconfigure() {
  initial_focal_ = focal(false);
  last_local_focal_ = focal(true);
  initial_span_ = span();
}

void ScaleGestureRecognizer::addPointer(const GesturePointerEvent& down) {
  if (pointers_.empty()) device_ = down.device;
  pointers_[down.pointer] = Point{down.local, down.global, router_.arena().add(down.pointer, this)};
  router_.startTracking(down.pointer, this);
  // A pointer joining a gesture already won is won with it.
  if (accepted_) pointers_[down.pointer].entry.resolve(true);
  reconfigure();
}

void ScaleGestureRecognizer::handleEvent(const GesturePointerEvent& event) {
  auto it = pointers_.find(event.pointer);
  if (it == pointers_.end()) return;
  if (event.phase == EnginePointerPhase::move) {
    it->second.local = event.local;
    it->second.global = event.global;
    if (!accepted_) {
      const bool panned = QLineF(focal(false), initial_focal_).length() > kPanSlop;
      const bool scaled = std::abs(span() - initial_span_) > kScaleSlop;
      if (!panned && !scaled) {
        // Kept current below the limits, so the first update carries only the latest step and not
        // the whole way to the limit.
        last_local_focal_ = focal(true);
        return;
      }
      accepted_ = true;
      // Iterates over a copy, because a resolution may call back and erase from pointers_.
      std::map<int, Point> points = pointers_;
      for (auto& [pointer, point] : points) point.entry.resolve(true);
      if (!accepted_ || pointers_.empty()) return;  // the win was taken back meanwhile
    }
    const QPointF local = focal(true);
    Update update;
    update.pointerCount = static_cast<int>(pointers_.size());
    update.device = device_;
    update.focalPoint = focal(false);
    update.localFocalPoint = local;
    update.focalPointDelta = local - last_local_focal_;
    update.scale = initial_span_ > 0 ? span() / initial_span_ : 1.0;
    last_local_focal_ = local;
    if (onUpdate) onUpdate(update);
  } else if (event.phase == EnginePointerPhase::up || event.phase == EnginePointerPhase::cancel) {
    // Copied out because the erase below destroys the tracked point.
    GestureArena::Entry entry = it->second.entry;
    pointers_.erase(it);
    router_.stopTracking(event.pointer, this);
    const bool wasAccepted = accepted_;
    if (!wasAccepted) entry.resolve(false);
    // The gesture ends with the last finger; until then the remaining ones carry on from fresh
    // baselines.
    if (pointers_.empty()) {
      accepted_ = false;
      if (wasAccepted && onEnd) onEnd();
    } else {
      reconfigure();
    }
  }
}

// An unknown pointer is ignored, so a finger that was already erased does not trigger onRejected.
void ScaleGestureRecognizer::rejectGesture(int pointer) {
  auto it = pointers_.find(pointer);
  if (it == pointers_.end()) return;
  pointers_.erase(it);
  router_.stopTracking(pointer, this);
  if (pointers_.empty()) accepted_ = false;
  reconfigure();
  if (onRejected) onRejected();
}

void ScaleGestureRecognizer::dispose() {
  // Emptied before anything is resolved, so a rejection that calls back finds no pointer and
  // onRejected stays silent. The clear() is needed because a moved-from map has no guaranteed
  // content.
  std::map<int, Point> points = std::move(pointers_);
  pointers_.clear();
  accepted_ = false;
  for (auto& [pointer, point] : points) {
    router_.stopTracking(pointer, this);
    point.entry.resolve(false);
  }
}

}  // namespace velmora::platform::ui_engine
