#include "velmora/ui/runtime/qt_scheduler.hpp"

#include <QMetaObject>
#include <QObject>
#include <QTimer>
#include <algorithm>

namespace velmora::ui::runtime {

QtScheduler::QtScheduler() : context_(std::make_unique<QObject>()), ui_thread_(std::this_thread::get_id()) {}

QtScheduler::~QtScheduler() = default;

void QtScheduler::post(std::function<void()> fn) {
  // Queued calls to one receiver are delivered in the order they were posted, from any thread.
  QMetaObject::invokeMethod(context_.get(), std::move(fn), Qt::QueuedConnection);
}

TimerHandle QtScheduler::post_after(std::chrono::milliseconds delay, std::function<void()> fn) {
  TimerHandle handle = TimerHandle::make();
  delay = std::max(delay, std::chrono::milliseconds(0));
  if (is_ui_thread()) {
    start_timer(delay, handle, std::move(fn));
  } else {
    // Qt timers belong to a thread; start this one on the UI thread, counting the hop as part of the delay.
    const TimePoint deadline = now() + delay;
    post([this, deadline, handle, fn = std::move(fn)]() mutable {
      const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - now());
      start_timer(std::max(left, std::chrono::milliseconds(0)), handle, std::move(fn));
    });
  }
  return handle;
}

void QtScheduler::start_timer(std::chrono::milliseconds delay, const TimerHandle& handle,
                              std::function<void()> fn) {
  if (!handle.pending()) return;
  QTimer::singleShot(delay, Qt::PreciseTimer, context_.get(), [handle, fn = std::move(fn)]() {
    if (handle.claim_for_run()) fn();
  });
}

TimePoint QtScheduler::now() const { return SchedulerClock::now(); }

bool QtScheduler::is_ui_thread() const { return std::this_thread::get_id() == ui_thread_; }

}  // namespace velmora::ui::runtime
