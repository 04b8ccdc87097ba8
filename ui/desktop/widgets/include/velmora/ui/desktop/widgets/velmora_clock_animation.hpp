#pragma once
// An animation value on the window's scheduler: the progress runs linearly over the duration and the value is an
// easing curve at that progress. Its frames are timers of the runtime clock, so a manual clock drives it in tests.
// UI thread only.

#include <QEasingCurve>
#include <chrono>
#include <functional>

#include "velmora/ui/runtime/scheduler.hpp"

namespace velmora::ui::desktop::widgets {

// Without a scheduler or with no duration every run jumps to its end at once (a back-and-forth run stands still).
class VelmoraClockAnimation {
 public:
  static constexpr std::chrono::milliseconds kFrame{16};
  VelmoraClockAnimation(runtime::Scheduler* scheduler, std::chrono::milliseconds duration, QEasingCurve curve,
                        std::function<void(double)> onValue);
  VelmoraClockAnimation(const VelmoraClockAnimation&) = delete;
  VelmoraClockAnimation& operator=(const VelmoraClockAnimation&) = delete;

  void setDuration(std::chrono::milliseconds duration) { duration_ = duration; }
  std::chrono::milliseconds duration() const { return duration_; }
  const QEasingCurve& curve() const { return curve_; }
  // Stops and stands at `progress` (0..1).
  void jumpTo(double progress);
  // Runs from where it stands to 1 (forward) or to 0 (backward).
  void forward() { run(Mode::kForward); }
  void backward() { run(Mode::kBackward); }
  // Runs to 1 and back to 0 again and again, one duration each way.
  void repeatBackAndForth() { run(Mode::kRepeat); }
  void stop() { frame_.cancel(); mode_ = Mode::kStill; }
  bool running() const { return mode_ != Mode::kStill; }
  double progress() const { return progress_; }
  double value() const { return curve_.valueForProgress(progress_); }

 private:
  enum class Mode { kStill, kForward, kBackward, kRepeat };
  void run(Mode mode);
  void step();
  void set(double progress);

  runtime::Scheduler* scheduler_;
  std::chrono::milliseconds duration_;
  QEasingCurve curve_;
  std::function<void(double)> on_value_;
  Mode mode_ = Mode::kStill;
  double progress_ = 0;
  double start_progress_ = 0;
  runtime::TimePoint started_{};
  runtime::ScopedTimer frame_;
};

}  // namespace velmora::ui::desktop::widgets
