#pragma once
// The UI thread's scheduler: everything a window does runs on one thread, and work from other threads (core
// replies, blocking helpers) reaches it only through post().

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>

namespace velmora::ui::runtime {

using SchedulerClock = std::chrono::steady_clock;
using TimePoint = SchedulerClock::time_point;

// A delayed function that can still be called off. Copies share the one timer. Dropping the handle does not cancel
// the timer (use ScopedTimer for that).
class TimerHandle {
 public:
  TimerHandle() = default;

  // Stops the function from running if it has not started yet; true when this call stopped it. Callable from any
  // thread, but only a call on the UI thread is sure to win against a timer that is due right now.
  bool cancel() const;
  // True while the function is still to run (neither run nor cancelled).
  bool pending() const;

  // For schedulers: marks the timer as run; false when it was cancelled first (then the function must not run).
  bool claim_for_run() const;
  static TimerHandle make();

 private:
  enum class State : int { kPending, kRan, kCancelled };
  explicit TimerHandle(std::shared_ptr<std::atomic<State>> state) : state_(std::move(state)) {}
  std::shared_ptr<std::atomic<State>> state_;
};

// Owns a timer: cancels it when destroyed or replaced. For objects whose timers call back into themselves.
class ScopedTimer {
 public:
  ScopedTimer() = default;
  explicit ScopedTimer(TimerHandle handle) : handle_(std::move(handle)) {}
  ScopedTimer(ScopedTimer&& other) noexcept = default;
  ScopedTimer& operator=(ScopedTimer&& other) noexcept {
    if (this != &other) {
      handle_.cancel();
      handle_ = std::move(other.handle_);
      other.handle_ = TimerHandle();
    }
    return *this;
  }
  ScopedTimer(const ScopedTimer&) = delete;
  ScopedTimer& operator=(const ScopedTimer&) = delete;
  ~ScopedTimer() { handle_.cancel(); }

  bool cancel() { return handle_.cancel(); }
  bool pending() const { return handle_.pending(); }

 private:
  TimerHandle handle_;
};

class Scheduler {
 public:
  virtual ~Scheduler() = default;

  // Runs fn on the UI thread on a later turn, never inside this call. Callable from any thread; functions posted
  // from one thread run in the order they were posted. The scheduler must outlive every thread that posts to it.
  virtual void post(std::function<void()> fn) = 0;

  // Runs fn on the UI thread once at least `delay` has passed (a negative delay counts as zero). Callable from any
  // thread. Timers with the same deadline run in the order they were set.
  virtual TimerHandle post_after(std::chrono::milliseconds delay, std::function<void()> fn) = 0;

  // The scheduler's monotonic time (a manual clock in tests).
  virtual TimePoint now() const = 0;

  // True on the thread that runs the posted functions.
  virtual bool is_ui_thread() const = 0;
};

}  // namespace velmora::ui::runtime
