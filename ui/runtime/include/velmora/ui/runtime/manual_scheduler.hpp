#pragma once
// A scheduler on a manual clock for tests: nothing runs until the test says so, and time moves only when the
// test advances it, so rules about seconds or hours are checked in microseconds.

#include <cstdint>
#include <deque>
#include <map>
#include <mutex>
#include <thread>
#include <utility>

#include "velmora/ui/runtime/scheduler.hpp"

namespace velmora::ui::runtime {

class ManualScheduler final : public Scheduler {
 public:
  // The thread that creates the scheduler is its UI thread. The clock starts at `start`.
  explicit ManualScheduler(TimePoint start = TimePoint{} + std::chrono::hours(1));

  void post(std::function<void()> fn) override;
  TimerHandle post_after(std::chrono::milliseconds delay, std::function<void()> fn) override;
  TimePoint now() const override;
  bool is_ui_thread() const override;

  // Runs posted functions and timers that are due, including those they post in turn, until nothing is left to
  // run at the current time. Returns how many functions ran. Call on the UI thread.
  std::size_t run_pending();

  // Moves the clock forward by `by`, running each timer at its own deadline (the clock reads that deadline while
  // it runs) followed by everything it posted. Ends with the clock at now() + by. Returns how many functions ran.
  std::size_t advance(std::chrono::milliseconds by);

  // Posted functions not yet run, and timers neither run nor cancelled.
  std::size_t posted_count() const;
  std::size_t timer_count() const;

 private:
  struct Timer {
    TimerHandle handle;
    std::function<void()> fn;
  };
  using TimerKey = std::pair<TimePoint, std::uint64_t>;

  // Takes the next function to run at the clock's current time, or false when there is none.
  bool take_next(std::function<void()>& fn);
  std::size_t run_until(TimePoint target);

  mutable std::mutex queue_mutex_;  // guards now_, posted_, timers_, next_sequence_
  TimePoint now_;
  std::deque<std::function<void()>> posted_;
  std::map<TimerKey, Timer> timers_;
  std::uint64_t next_sequence_ = 0;
  std::thread::id ui_thread_;
};

}  // namespace velmora::ui::runtime
