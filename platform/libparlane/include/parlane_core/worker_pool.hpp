#pragma once
// The core's threads, all of them owned and joined:
//   jobs            short work queued from any thread (a request to a server); run on job threads that are started
//                   as jobs come, up to a limit, and kept until the stop
//   the ordered lane the saves of the configuration files: one job at a time, in the order queued, on a thread of its
//                   own, so that no job waiting on a server ever holds up a save
//   long-lived      threads that live as long as what they serve (a terminal's reader, the push of the records to
//                   the service), each started with a way to make it end soon
// The core stops its pool when its process ends: no thread of it outlives the stop.
//
// Threads: every method may be called from any thread, a thread of the pool included, except the two stops, which
// are never called from one (they join it).

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace velmora::platform::parlane {

class WorkerPool {
 public:
  // Threads are named "<prefix>-job", "<prefix>-lane" and as their starter names them (at most 15 bytes in all).
  WorkerPool(std::string prefix, std::size_t max_job_threads);
  ~WorkerPool();  // both stops
  WorkerPool(const WorkerPool&) = delete;
  WorkerPool& operator=(const WorkerPool&) = delete;

  // Queues a job. Once the jobs were stopped nothing is queued: false, and `job` is left to the caller.
  bool post(std::function<void()>&& job);
  // Queues a job of the ordered lane, the same way.
  bool post_ordered(std::function<void()>&& job);
  // Whether a job of the ordered lane is queued or running (a job of the lane asking sees its own).
  bool ordered_pending() const { return ordered_pending_.load(std::memory_order_acquire) != 0; }
  // Waits until no job of the ordered lane is queued or running, at most `timeout` (none: as long as it takes);
  // false when the time ran out. Returns at once on the lane's own thread, which would wait for itself.
  bool wait_ordered_idle(std::optional<std::chrono::milliseconds> timeout);

  // Starts `body` on a thread of its own named `name`. `stop` is called once, from the thread that stops the pool,
  // while `body` may still run: it must make `body` return soon. A thread whose body returned is joined when the
  // next one starts, or at the stop. Once the long-lived threads were stopped nothing starts: false.
  bool start_thread(const std::string& name, std::function<void()> body, std::function<void()> stop);

  // True once the jobs are being stopped: a job that waits on a server gives up when it sees it.
  bool stopping() const { return stopping_.load(std::memory_order_acquire); }

  // Refuses new jobs, lets every queued job run (jobs that wait on a server see stopping() and give up), and joins
  // the job threads and the lane's. Long-lived threads may still start meanwhile (a save's push to the service).
  void stop_jobs();
  // Refuses new long-lived threads, asks each running one to stop, and joins them all.
  void stop_threads();

 private:
  struct LongLived {
    std::thread thread;
    std::function<void()> stop;
    std::shared_ptr<std::atomic<bool>> ended;
  };

  void run_jobs();
  void run_lane();
  void join_ended_threads();  // with threads_mutex_ held

  const std::string prefix_;
  const std::size_t max_job_threads_;

  std::atomic<bool> stopping_{false};
  std::atomic<std::size_t> ordered_pending_{0};  // queued or running on the lane; changed under jobs_mutex_

  mutable std::mutex jobs_mutex_;  // guards everything down to lane_id_
  std::condition_variable job_ready_;
  std::condition_variable lane_ready_;
  std::condition_variable lane_idle_;
  std::deque<std::function<void()>> jobs_;
  std::deque<std::function<void()>> lane_;
  std::size_t idle_job_threads_ = 0;
  bool jobs_stopped_ = false;
  std::vector<std::thread> job_threads_;
  std::thread lane_thread_;
  std::thread::id lane_id_;

  std::mutex threads_mutex_;  // guards the two below
  bool threads_stopped_ = false;
  std::list<LongLived> long_lived_;
};

// Names the calling thread (at most 15 bytes are kept), so that a thread of the core shows what it is in /proc.
void name_this_thread(const std::string& name);

}  // namespace velmora::platform::parlane
