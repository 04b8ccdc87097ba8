#pragma once
// The gesture recognizers of a view's touch region, competing in one arena: tap (its down reported once the press
// lasted 100 ms or won), double tap (second press within 300 ms of the first release, at least 40 ms after the
// first press and within 100 logical pixels of it), long press (500 ms), hold-and-drag (tap, press again within
// 300 ms, then drag or hold) and the two-finger tap (two fingers down and both lifted within 300 ms of the first).
// A pointer moving more than 18 logical pixels from its down is no tap. Timers run on the window's scheduler.

#include <QPointF>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>

#include "velmora/platform/ui_engine/gesture_arena.hpp"
#include "velmora/ui/runtime/scheduler.hpp"

namespace velmora::platform::ui_engine {

inline constexpr double kTouchSlop = 18.0;
inline constexpr double kDoubleTapSlop = 100.0;
inline constexpr int kTapPressDeadlineMs = 100;
inline constexpr int kLongPressDeadlineMs = 500;
inline constexpr int kDoubleTapTimeoutMs = 300;
inline constexpr int kDoubleTapMinTimeMs = 40;

struct GestureDetails {
  EnginePointerDevice device = EnginePointerDevice::touch;
  QPointF local;
  QPointF global;
  QPointF delta;
};

// One pointer followed by a tap-like recognizer: where and with which buttons it went down, and when.
struct TapTracker {
  int pointer = 0;
  GestureArena::Entry entry;
  QPointF initialGlobal;
  QPointF initialLocal;
  int64_t initialButtons = 0;
  ui::runtime::TimePoint downAt;
  EnginePointerDevice device = EnginePointerDevice::touch;

  bool isWithinGlobalTolerance(const GesturePointerEvent& event, double tolerance) const;
  bool hasElapsedMinTime(ui::runtime::TimePoint now) const;
  bool hasSameButton(const GesturePointerEvent& event) const { return event.buttons == initialButtons; }
};

// A tracker for a pointer going down, with the member's place in the pointer's arena.
TapTracker makeTracker(GestureRouter& router, GestureArenaMember* member, const GesturePointerEvent& down,
                       ui::runtime::TimePoint now);

class TapGestureRecognizer final : public GestureRecognizer {
 public:
  TapGestureRecognizer(GestureRouter& router, ui::runtime::Scheduler& scheduler);
  ~TapGestureRecognizer() override;
  std::function<void(const GestureDetails&)> onTapDown;
  std::function<void(const GestureDetails&)> onTapUp;
  std::function<void()> onTap;
  std::function<void()> onTapCancel;

  void addPointer(const GesturePointerEvent& down) override;
  void handleEvent(const GesturePointerEvent& event) override;
  void acceptGesture(int pointer) override;
  void rejectGesture(int pointer) override;
  void dispose() override;

 private:
  void checkDown();
  void checkUp();
  void reset();
  GestureRouter& router_;
  ui::runtime::Scheduler& scheduler_;
  std::optional<TapTracker> primary_;
  std::optional<GesturePointerEvent> up_;
  bool won_ = false;
  bool sent_down_ = false;
  ui::runtime::ScopedTimer deadline_;
};

class DoubleTapGestureRecognizer final : public GestureRecognizer {
 public:
  DoubleTapGestureRecognizer(GestureRouter& router, ui::runtime::Scheduler& scheduler);
  ~DoubleTapGestureRecognizer() override;
  std::function<void(const GestureDetails&)> onDoubleTapDown;
  std::function<void()> onDoubleTap;
  std::function<void()> onDoubleTapCancel;

  void addPointer(const GesturePointerEvent& down) override;
  void handleEvent(const GesturePointerEvent& event) override;
  void acceptGesture(int) override {}
  void rejectGesture(int pointer) override;
  void dispose() override { reset(); }

 private:
  void trackTap(const GesturePointerEvent& down);
  void registerFirstTap(int pointer);
  void registerSecondTap(int pointer);
  void reject(TapTracker tracker);
  void reset();
  void clearTrackers();
  GestureRouter& router_;
  ui::runtime::Scheduler& scheduler_;
  std::optional<TapTracker> first_tap_;
  std::map<int, TapTracker> trackers_;
  ui::runtime::ScopedTimer double_tap_timer_;
};

class LongPressGestureRecognizer final : public GestureRecognizer {
 public:
  LongPressGestureRecognizer(GestureRouter& router, ui::runtime::Scheduler& scheduler);
  ~LongPressGestureRecognizer() override;
  std::function<void(const GestureDetails&)> onLongPressDown;
  std::function<void()> onLongPress;
  std::function<void(const GestureDetails&)> onLongPressMoveUpdate;
  std::function<void()> onLongPressUp;
  std::function<void()> onLongPressCancel;

  void addPointer(const GesturePointerEvent& down) override;
  void handleEvent(const GesturePointerEvent& event) override;
  void acceptGesture(int) override {}
  void rejectGesture(int pointer) override;
  void dispose() override;

 private:
  void deadlineReached();
  void stop();
  GestureRouter& router_;
  ui::runtime::Scheduler& scheduler_;
  std::optional<TapTracker> primary_;
  QPointF last_local_;
  bool accepted_ = false;
  ui::runtime::ScopedTimer deadline_;
};

// Tap, release, press again within 300 ms, then drag past 18 logical pixels or hold for 300 ms.
class HoldTapMoveGestureRecognizer final : public GestureRecognizer {
 public:
  HoldTapMoveGestureRecognizer(GestureRouter& router, ui::runtime::Scheduler& scheduler);
  ~HoldTapMoveGestureRecognizer() override;
  std::function<void(const GestureDetails&)> onHoldDragStart;
  std::function<void(const GestureDetails&)> onHoldDragUpdate;
  std::function<void(const GestureDetails&)> onHoldDragEnd;

  void addPointer(const GesturePointerEvent& down) override;
  void handleEvent(const GesturePointerEvent& event) override;
  void acceptGesture(int) override {}
  void rejectGesture(int pointer) override;
  void dispose() override { reset(); }
  bool started() const { return is_start_; }

 private:
  void trackTap(const GesturePointerEvent& down);
  void registerFirstTap(int pointer);
  void registerSecondTap(int pointer);
  void resolve();
  void reject(int pointer);
  void reset();
  GestureRouter& router_;
  ui::runtime::Scheduler& scheduler_;
  bool is_start_ = false;
  std::optional<TapTracker> first_tap_;
  std::optional<TapTracker> second_tap_;
  // The first tap once the second press came: its pointer stays held until the gesture is decided.
  std::optional<TapTracker> held_first_;
  std::optional<GesturePointerEvent> last_down_;
  QPointF last_local_;
  std::map<int, TapTracker> trackers_;
  ui::runtime::ScopedTimer first_tap_up_timer_;
  ui::runtime::ScopedTimer second_tap_down_timer_;
};

// Two fingers down together and both lifted within 300 ms of the first one's down.
class DoubleFingerTapGestureRecognizer final : public GestureRecognizer {
 public:
  DoubleFingerTapGestureRecognizer(GestureRouter& router, ui::runtime::Scheduler& scheduler);
  ~DoubleFingerTapGestureRecognizer() override;
  std::function<void(const GestureDetails&)> onDoubleFingerTapDown;
  std::function<void(const GestureDetails&)> onDoubleFingerTap;

  void addPointer(const GesturePointerEvent& down) override;
  void handleEvent(const GesturePointerEvent& event) override;
  void acceptGesture(int) override {}
  void rejectGesture(int pointer) override;
  void dispose() override { reset(); }

 private:
  void timeoutCheck();
  void resolve();
  void reset();
  void reject(int pointer);
  GestureRouter& router_;
  ui::runtime::Scheduler& scheduler_;
  bool in_progress_ = false;
  std::optional<GesturePointerEvent> first_down_;
  std::set<int> up_pointers_;
  std::map<int, TapTracker> trackers_;
  ui::runtime::ScopedTimer first_tap_down_timer_;
};

// Any number of pointers moving together: once their focal point moved 36 logical pixels (twice the slop) or their
// spread changed by 18, it wins them all and reports each move with the pointer count, the focal point, its move
// and the scale against the spread when the count last changed (so a finger added or lifted starts at 1 again).
class ScaleGestureRecognizer final : public GestureRecognizer {
 public:
  struct Update {
    int pointerCount = 0;
    EnginePointerDevice device = EnginePointerDevice::touch;
    QPointF focalPoint;       // global
    QPointF localFocalPoint;
    QPointF focalPointDelta;  // since the pointers' last event
    double scale = 1.0;
  };
  ScaleGestureRecognizer(GestureRouter& router, ui::runtime::Scheduler& scheduler);
  ~ScaleGestureRecognizer() override;
  std::function<void(const Update&)> onUpdate;
  std::function<void()> onEnd;
  // The competition gave one of its pointers to another recognizer.
  std::function<void()> onRejected;

  void addPointer(const GesturePointerEvent& down) override;
  void handleEvent(const GesturePointerEvent& event) override;
  void acceptGesture(int) override {}
  void rejectGesture(int pointer) override;
  void dispose() override;

 private:
  struct Point {
    QPointF local;
    QPointF global;
    GestureArena::Entry entry;
  };
  void reconfigure();
  QPointF focal(bool local) const;
  double span() const;
  GestureRouter& router_;
  std::map<int, Point> pointers_;
  EnginePointerDevice device_ = EnginePointerDevice::touch;
  bool accepted_ = false;
  QPointF initial_focal_;
  QPointF last_local_focal_;
  double initial_span_ = 0;
};

}  // namespace velmora::platform::ui_engine
