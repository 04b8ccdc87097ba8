#include "velmora/host/app/serial_queue.hpp"

#include <pthread.h>

namespace velmora::host {

SerialQueue::SerialQueue(std::string name) : name_(std::move(name)), worker_([this] { run(); }) {}

SerialQueue::~SerialQueue() {
  {
    std::lock_guard lock(jobs_mutex_);
    stopping_ = true;
  }
  jobs_changed_.notify_all();
  worker_.join();
}

// The wake-up is sent with the lock held: the job may otherwise run, and what it sets off end with this queue
// destroyed, while this call is still inside notify_one on the destroyed condition variable.
void SerialQueue::post(std::function<void()> fn) {
  std::lock_guard lock(jobs_mutex_);
  jobs_.push_back(std::move(fn));
  jobs_changed_.notify_one();
}

ui::runtime::TimerHandle SerialQueue::post_after(std::chrono::milliseconds delay, std::function<void()> fn) {
  ui::runtime::TimerHandle handle = ui::runtime::TimerHandle::make();
  std::lock_guard lock(jobs_mutex_);
  const auto due = now() + std::max(delay, std::chrono::milliseconds(0));
  timers_.emplace(std::make_pair(due, next_sequence_++), Timer{handle, std::move(fn)});
  jobs_changed_.notify_one();
  return handle;
}

void SerialQueue::run() {
  // Thread names are limited to 15 characters; the tail of the queue name is the telling part.
  const std::string thread_name = name_.size() > 15 ? name_.substr(name_.size() - 15) : name_;
  pthread_setname_np(pthread_self(), thread_name.c_str());
  for (;;) {
    std::function<void()> job;
    {
      std::unique_lock lock(jobs_mutex_);
      for (;;) {
        if (!jobs_.empty()) {
          job = std::move(jobs_.front());
          jobs_.pop_front();
          break;
        }
        if (stopping_) return;
        if (!timers_.empty() && timers_.begin()->first.first <= now()) {
          Timer timer = std::move(timers_.begin()->second);
          timers_.erase(timers_.begin());
          if (!timer.handle.claim_for_run()) continue;  // cancelled
          job = std::move(timer.fn);
          break;
        }
        if (timers_.empty()) {
          jobs_changed_.wait(lock);
        } else {
          jobs_changed_.wait_until(lock, timers_.begin()->first.first);
        }
      }
    }
    job();
  }
}

}  // namespace velmora::host
