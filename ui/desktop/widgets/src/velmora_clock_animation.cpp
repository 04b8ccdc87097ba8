/*
 * Moves a progress number between 0 and 1 by the scheduler's clock and reports to a callback
 * whenever that number changes. run() records the start time and start progress and asks for one
 * frame; step() derives the new progress from the time since then, hands it to set(), and asks for
 * another frame until an end is reached. Since progress is computed from the start and not summed
 * frame by frame, late frames do not slow a run down.
 */
#include "velmora/ui/desktop/widgets/velmora_clock_animation.hpp"

#include <algorithm>
#include <cmath>

namespace velmora::ui::desktop::widgets {

VelmoraClockAnimation::VelmoraClockAnimation(runtime::Scheduler* scheduler, std::chrono::milliseconds duration,
                                             QEasingCurve curve, std::function<void(double)> onValue)
    : scheduler_(scheduler), duration_(duration), curve_(std::move(curve)), on_value_(std::move(onValue)) {}

void VelmoraClockAnimation::set(double progress) {
  // The last frame of a run may overshoot, say to 1.04; the clamp lands it on exactly 1.0.
  const double clamped = std::clamp(progress, 0.0, 1.0);
  if (clamped == progress_) return;
  progress_ = clamped;
  if (on_value_) on_value_(value());
}

void VelmoraClockAnimation::jumpTo(double progress) {
  stop();
  set(progress);
}

void VelmoraClockAnimation::run(Mode mode) {
  // Drops a pending frame first, so that a restart does not leave two chains of steps going.
  frame_.cancel();
  // Already at its end: nothing to run and no frame to ask for.
  if ((mode == Mode::kForward && progress_ >= 1) || (mode == Mode::kBackward && progress_ <= 0)) {
    mode_ = Mode::kStill;
    return;
  }
  // This also keeps a zero duration away from the division in step(). A repeat has no end to jump
  // to, so its progress stays where it is.
  if (scheduler_ == nullptr || duration_.count() <= 0) {
    mode_ = Mode::kStill;
    if (mode != Mode::kRepeat) set(mode == Mode::kForward ? 1.0 : 0.0);
    return;
  }
  mode_ = mode;
  start_progress_ = progress_;
  started_ = scheduler_->now();
  frame_ = runtime::ScopedTimer(scheduler_->post_after(kFrame, [this] { step(); }));
}

void VelmoraClockAnimation::step() {
  const double elapsed = std::chrono::duration<double, std::milli>(scheduler_->now() - started_).count() /
                         static_cast<double>(duration_.count());
  double next = progress_;
  bool done = false;
  switch (mode_) {
    case Mode::kForward:
      // A run from the middle takes only the remaining share of the time: from 0.75 with a 200 ms
      // duration it is done after 50 ms.
      next = start_progress_ + elapsed;
      done = next >= 1;
      break;
    case Mode::kBackward:
      next = start_progress_ - elapsed;
      done = next <= 0;
      break;
    case Mode::kRepeat: {
      // Up from where it started, then down, one duration each way.
      const double phase = std::fmod(start_progress_ + elapsed, 2.0);
      // Starting at 0.5 with 0.8 of a duration gone, the phase is 1.3, which folds back to 0.7.
      next = phase <= 1 ? phase : 2 - phase;
      break;
    }
    case Mode::kStill:
      return;
  }
  // Cleared before set(), so the animation already counts as still when the callback gets the last
  // value.
  if (done) mode_ = Mode::kStill;
  set(next);
  if (!done) frame_ = runtime::ScopedTimer(scheduler_->post_after(kFrame, [this] { step(); }));
}

}  // namespace velmora::ui::desktop::widgets
