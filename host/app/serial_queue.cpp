/*
 * dispatch() appends under the mutex and wakes the worker, whose run() loop takes one job at a
 * time from the front and returns only once stopping_ is set and the deque is empty.
 */
#include "app/serial_queue.hpp"

#include <pthread.h>

namespace velmora::host {

// worker_ is the last member declared, so the mutex, condition variable and deque exist before
// run() first touches them.
SerialQueue::SerialQueue(std::string name) : name_(std::move(name)), worker_([this] { run(); }) {}

SerialQueue::~SerialQueue() {
  {
    std::lock_guard lock(jobs_mutex_);
    stopping_ = true;
  }
  jobs_changed_.notify_all();
  worker_.join();
}

void SerialQueue::dispatch(std::function<void()> job) {
  {
    std::lock_guard lock(jobs_mutex_);
    jobs_.push_back(std::move(job));
  }
  jobs_changed_.notify_one();
}

void SerialQueue::run() {
  // Thread names are limited to 15 characters; the tail of the queue name is the telling part.
  const std::string thread_name = name_.size() > 15 ? name_.substr(name_.size() - 15) : name_;
  pthread_setname_np(pthread_self(), thread_name.c_str());
  for (;;) {
    std::function<void()> job;
    {
      std::unique_lock lock(jobs_mutex_);
      jobs_changed_.wait(lock, [this] { return stopping_ || !jobs_.empty(); });
      // An empty deque here means stopping_ is set; jobs still queued at that moment are run
      // first.
      if (jobs_.empty()) return;
      job = std::move(jobs_.front());
      jobs_.pop_front();
    }
    // Run without the lock, so a job may itself call dispatch().
    job();
  }
}

}  // namespace velmora::host
