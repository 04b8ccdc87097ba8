#include "parlane_core/worker_pool.hpp"

#include <pthread.h>

#include <exception>
#include <system_error>
#include <utility>

#include "velmora/log/log.hpp"

namespace velmora::platform::parlane {

namespace {

constexpr std::string_view kLogTarget = "libparlane::workers";

// A job that throws must not end the thread (and with std::terminate the app): it is logged and passed over.
void run_guarded(std::function<void()>& job) {
  try {
    job();
  } catch (const std::exception& failure) {
    VELMORA_LOG_ERROR(kLogTarget, "a job of the core failed: {}", failure.what());
  } catch (...) {
    VELMORA_LOG_ERROR(kLogTarget, "a job of the core failed");
  }
}

}  // namespace

void name_this_thread(const std::string& name) {
  // The kernel keeps 15 bytes and a terminating zero; a longer name would be refused whole.
  (void)::pthread_setname_np(::pthread_self(), name.substr(0, 15).c_str());
}

WorkerPool::WorkerPool(std::string prefix, std::size_t max_job_threads)
    : prefix_(std::move(prefix)), max_job_threads_(max_job_threads == 0 ? 1 : max_job_threads) {}

WorkerPool::~WorkerPool() {
  stop_jobs();
  stop_threads();
}

bool WorkerPool::post(std::function<void()>&& job) {
  std::lock_guard lock(jobs_mutex_);
  if (jobs_stopped_) return false;
  jobs_.push_back(std::move(job));
  // Every idle thread may already be spoken for by a job queued before this one.
  if (jobs_.size() > idle_job_threads_ && job_threads_.size() < max_job_threads_) {
    try {
      job_threads_.emplace_back([this] { run_jobs(); });
    } catch (const std::system_error&) {
      // No thread to be had: a running one takes the job later; with none, the caller keeps it.
      if (job_threads_.empty()) {
        job = std::move(jobs_.back());
        jobs_.pop_back();
        return false;
      }
    }
  }
  job_ready_.notify_one();
  return true;
}

bool WorkerPool::post_ordered(std::function<void()>&& job) {
  std::lock_guard lock(jobs_mutex_);
  if (jobs_stopped_) return false;
  if (!lane_thread_.joinable()) {
    try {
      lane_thread_ = std::thread([this] { run_lane(); });
    } catch (const std::system_error&) {
      return false;  // the caller keeps the job
    }
    lane_id_ = lane_thread_.get_id();
  }
  lane_.push_back(std::move(job));
  ordered_pending_.fetch_add(1, std::memory_order_acq_rel);
  lane_ready_.notify_one();
  return true;
}

bool WorkerPool::wait_ordered_idle(std::optional<std::chrono::milliseconds> timeout) {
  std::unique_lock lock(jobs_mutex_);
  if (std::this_thread::get_id() == lane_id_) return true;
  auto idle = [this] { return ordered_pending_.load(std::memory_order_acquire) == 0; };
  if (!timeout) {
    lane_idle_.wait(lock, idle);
    return true;
  }
  return lane_idle_.wait_for(lock, *timeout, idle);
}

void WorkerPool::run_jobs() {
  name_this_thread(prefix_ + "-job");
  std::unique_lock lock(jobs_mutex_);
  for (;;) {
    while (jobs_.empty() && !jobs_stopped_) {
      ++idle_job_threads_;
      job_ready_.wait(lock);
      --idle_job_threads_;
    }
    // A stop lets the queued jobs run first.
    if (jobs_.empty()) return;
    std::function<void()> job = std::move(jobs_.front());
    jobs_.pop_front();
    lock.unlock();
    run_guarded(job);
    job = nullptr;  // what the job holds goes before the lock is taken again
    lock.lock();
  }
}

void WorkerPool::run_lane() {
  name_this_thread(prefix_ + "-lane");
  std::unique_lock lock(jobs_mutex_);
  for (;;) {
    lane_ready_.wait(lock, [this] { return !lane_.empty() || jobs_stopped_; });
    if (lane_.empty()) return;
    std::function<void()> job = std::move(lane_.front());
    lane_.pop_front();
    lock.unlock();
    run_guarded(job);
    job = nullptr;
    lock.lock();
    if (ordered_pending_.fetch_sub(1, std::memory_order_acq_rel) == 1) lane_idle_.notify_all();
  }
}

void WorkerPool::stop_jobs() {
  std::vector<std::thread> threads;
  std::thread lane;
  {
    std::lock_guard lock(jobs_mutex_);
    stopping_.store(true, std::memory_order_release);
    jobs_stopped_ = true;
    threads = std::move(job_threads_);
    job_threads_.clear();
    lane = std::move(lane_thread_);
  }
  job_ready_.notify_all();
  lane_ready_.notify_all();
  if (lane.joinable()) lane.join();
  for (std::thread& thread : threads) thread.join();
}

void WorkerPool::join_ended_threads() {
  for (auto it = long_lived_.begin(); it != long_lived_.end();) {
    if (!it->ended->load(std::memory_order_acquire)) {
      ++it;
      continue;
    }
    // Its body returned: the thread is on its way out and the join is immediate.
    it->thread.join();
    it = long_lived_.erase(it);
  }
}

bool WorkerPool::start_thread(const std::string& name, std::function<void()> body, std::function<void()> stop) {
  std::lock_guard lock(threads_mutex_);
  if (threads_stopped_) return false;
  join_ended_threads();
  auto ended = std::make_shared<std::atomic<bool>>(false);
  LongLived started;
  started.stop = std::move(stop);
  started.ended = ended;
  try {
    started.thread = std::thread([name, body = std::move(body), ended]() mutable {
      name_this_thread(name);
      run_guarded(body);
      body = nullptr;
      ended->store(true, std::memory_order_release);
    });
  } catch (const std::system_error&) {
    return false;
  }
  long_lived_.push_back(std::move(started));
  return true;
}

void WorkerPool::stop_threads() {
  std::list<LongLived> threads;
  {
    std::lock_guard lock(threads_mutex_);
    threads_stopped_ = true;
    threads = std::move(long_lived_);
    long_lived_.clear();
  }
  for (LongLived& thread : threads) {
    if (!thread.ended->load(std::memory_order_acquire) && thread.stop) thread.stop();
  }
  for (LongLived& thread : threads) thread.thread.join();
}

}  // namespace velmora::platform::parlane
