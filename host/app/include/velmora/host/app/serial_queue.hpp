#pragma once
// A serial queue of blocking work on a thread of its own (the login-item and network-check queues): jobs run one
// at a time in the order they were queued, delayed jobs once their time has come. Results go back to the main
// thread by the job's own post. It is a scheduler, so that the code whose steps all run on one queue (the
// network check) takes the queue like any other and a test hands it a manual one.

#include <condition_variable>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>

#include "velmora/ui/runtime/scheduler.hpp"

namespace velmora::host {

class SerialQueue final : public ui::runtime::Scheduler {
 public:
  explicit SerialQueue(std::string name);
  // Runs the jobs already queued (delayed jobs that are not due are dropped), then stops the thread.
  ~SerialQueue() override;
  SerialQueue(const SerialQueue&) = delete;
  SerialQueue& operator=(const SerialQueue&) = delete;

  const std::string& name() const { return name_; }
  // Callable from any thread.
  void dispatch(std::function<void()> job) { post(std::move(job)); }

  void post(std::function<void()> fn) override;
  ui::runtime::TimerHandle post_after(std::chrono::milliseconds delay, std::function<void()> fn) override;
  ui::runtime::TimePoint now() const override { return ui::runtime::SchedulerClock::now(); }
  // True on the queue's own thread.
  bool is_ui_thread() const override { return std::this_thread::get_id() == worker_.get_id(); }

 private:
  void run();

  struct Timer {
    ui::runtime::TimerHandle handle;
    std::function<void()> fn;
  };

  std::string name_;
  std::mutex jobs_mutex_;  // guards jobs_, timers_, next_sequence_ and stopping_
  std::condition_variable jobs_changed_;
  std::deque<std::function<void()>> jobs_;
  std::map<std::pair<ui::runtime::TimePoint, std::uint64_t>, Timer> timers_;
  std::uint64_t next_sequence_ = 0;
  bool stopping_ = false;
  std::thread worker_;
};

}  // namespace velmora::host
