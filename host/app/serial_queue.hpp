#pragma once
// A serial queue of blocking work on a thread of its own (the login-item and network-check queues): jobs run one
// at a time in the order they were queued. Results go back to the main thread by the job's own post.

#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <thread>

namespace velmora::host {

class SerialQueue {
 public:
  explicit SerialQueue(std::string name);
  // Runs the jobs already queued, then stops the thread.
  ~SerialQueue();
  SerialQueue(const SerialQueue&) = delete;
  SerialQueue& operator=(const SerialQueue&) = delete;

  const std::string& name() const { return name_; }
  // Callable from any thread.
  void dispatch(std::function<void()> job);

 private:
  void run();

  std::string name_;
  std::mutex jobs_mutex_;  // guards jobs_ and stopping_
  std::condition_variable jobs_changed_;
  std::deque<std::function<void()>> jobs_;
  bool stopping_ = false;
  std::thread worker_;
};

}  // namespace velmora::host
