#pragma once
// The scheduler of a real window: Qt's event loop of the thread that creates it.

#include <memory>
#include <thread>

#include "velmora/ui/runtime/scheduler.hpp"

class QObject;

namespace velmora::ui::runtime {

class QtScheduler final : public Scheduler {
 public:
  // Create on the UI thread (the thread whose Qt event loop runs the functions). Functions still queued when the
  // scheduler is destroyed are dropped without running.
  QtScheduler();
  ~QtScheduler() override;
  QtScheduler(const QtScheduler&) = delete;
  QtScheduler& operator=(const QtScheduler&) = delete;

  void post(std::function<void()> fn) override;
  TimerHandle post_after(std::chrono::milliseconds delay, std::function<void()> fn) override;
  TimePoint now() const override;
  bool is_ui_thread() const override;

 private:
  void start_timer(std::chrono::milliseconds delay, const TimerHandle& handle, std::function<void()> fn);

  // Receiver of the queued calls and parent of the timers; lives on the UI thread.
  std::unique_ptr<QObject> context_;
  std::thread::id ui_thread_;
};

}  // namespace velmora::ui::runtime
