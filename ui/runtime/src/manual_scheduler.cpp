/*
 * Runs posted functions and timers on a clock that stands still until run_until moves it. post and
 * post_after only fill the two queues under queue_mutex_; run_pending empties them through
 * take_next, and run_until steps the clock from deadline to deadline, running what is due at each.
 * The functions run on the calling thread without the lock, so they may post again.
 */
#include "velmora/ui/runtime/manual_scheduler.hpp"

#include <algorithm>

namespace velmora::ui::runtime {

ManualScheduler::ManualScheduler(TimePoint start) : now_(start), ui_thread_(std::this_thread::get_id()) {}

void ManualScheduler::post(std::function<void()> fn) {
  std::lock_guard lock(queue_mutex_);
  posted_.push_back(std::move(fn));
}

TimerHandle ManualScheduler::post_after(std::chrono::milliseconds delay, std::function<void()> fn) {
  TimerHandle handle = TimerHandle::make();
  std::lock_guard lock(queue_mutex_);
  const TimePoint deadline = now_ + std::max(delay, std::chrono::milliseconds(0));
  // The sequence number breaks ties, so timers with the same deadline run in the order they were
  // set.
  timers_.emplace(TimerKey{deadline, next_sequence_++}, Timer{handle, std::move(fn)});
  return handle;
}

TimePoint ManualScheduler::now() const {
  std::lock_guard lock(queue_mutex_);
  return now_;
}

bool ManualScheduler::is_ui_thread() const { return std::this_thread::get_id() == ui_thread_; }

bool ManualScheduler::take_next(std::function<void()>& fn) {
  std::lock_guard lock(queue_mutex_);
  // Posted functions first, then the due timers in deadline order.
  if (!posted_.empty()) {
    fn = std::move(posted_.front());
    posted_.pop_front();
    return true;
  }
  while (!timers_.empty() && timers_.begin()->first.first <= now_) {
    auto node = timers_.extract(timers_.begin());
    if (node.mapped().handle.claim_for_run()) {
      fn = std::move(node.mapped().fn);
      return true;
    }
  }
  return false;
}

std::size_t ManualScheduler::run_pending() {
  std::size_t ran = 0;
  std::function<void()> fn;
  while (take_next(fn)) {
    fn();
    // Destroys the captures while the lock is free; otherwise take_next would overwrite them under
    // queue_mutex_, and a destructor that posts would lock it twice.
    fn = nullptr;
    ++ran;
  }
  return ran;
}

std::size_t ManualScheduler::run_until(TimePoint target) {
  std::size_t ran = run_pending();
  for (;;) {
    {
      std::lock_guard lock(queue_mutex_);
      // Drop cancelled timers so that they do not hold the clock back.
      while (!timers_.empty() && !timers_.begin()->second.handle.pending()) timers_.erase(timers_.begin());
      if (timers_.empty() || timers_.begin()->first.first > target) {
        now_ = std::max(now_, target);
        break;
      }
      // Go no further than the next deadline, so that a timer set by this one counts from there:
      // set at 150 ms for 50 ms, it is due at 200 ms.
      now_ = std::max(now_, timers_.begin()->first.first);
    }
    ran += run_pending();
  }
  return ran + run_pending();
}

std::size_t ManualScheduler::advance(std::chrono::milliseconds by) {
  return run_until(now() + std::max(by, std::chrono::milliseconds(0)));
}

std::size_t ManualScheduler::posted_count() const {
  std::lock_guard lock(queue_mutex_);
  return posted_.size();
}

std::size_t ManualScheduler::timer_count() const {
  std::lock_guard lock(queue_mutex_);
  return static_cast<std::size_t>(
      std::count_if(timers_.begin(), timers_.end(), [](const auto& entry) { return entry.second.handle.pending(); }));
}

}  // namespace velmora::ui::runtime
