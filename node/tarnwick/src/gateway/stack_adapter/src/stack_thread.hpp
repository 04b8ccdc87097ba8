#pragma once
// Where the stack library runs (it is one global stack per process: its connection lists, timers and interfaces
// are process-wide). Jobs run one at a time, under one lock: on the caller's own thread when it asks for that and
// the library is free there (a stream's step, a packet from the node: no thread to wake, and the caller's executor
// is resumed without a crossing), else on the process's stack thread, which also runs the library's timers. After
// each job the packets it made are handed to their stacks' owners and the library's timers are re-armed.

#include <boost/asio/awaitable.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <thread>
#include <type_traits>
#include <utility>
#include <vector>

#include "velmora/async/clock.hpp"
#include "velmora/async/task.hpp"

namespace tarnwick::gateway::detail {

class StackThread {
 public:
  // Started on first use (the library is initialised there, once) and kept until the process ends.
  static StackThread& get();

  template <class F>
  void post(F&& job) {
    boost::asio::post(io_, [this, job = std::forward<F>(job)]() mutable {
      std::lock_guard lock(library_);
      InJob inside;
      job();
      end_job();
    });
  }
  // Runs `job` now on this thread, waiting for the lock if another thread runs a job; posts it instead when this
  // thread is inside a job already (the library is not re-entrant).
  template <class F>
  void run_here(F&& job) {
    if (in_job_) {
      post(std::forward<F>(job));
      return;
    }
    std::lock_guard lock(library_);
    InJob inside;
    job();
    end_job();
  }
  // Runs `job` on the stack thread after `delay`.
  template <class F>
  void after(std::chrono::milliseconds delay, F&& job) {
    velmora::async::spawn_detached(io_.get_executor(), run_after(this, delay, std::decay_t<F>(std::forward<F>(job))),
                                   "stack thread delayed job");
  }
  bool on_thread() const { return std::this_thread::get_id() == thread_.get_id(); }
  // Whether the calling thread runs a job of the library right now.
  static bool inside_job() { return in_job_; }
  // In jobs only: `run(item)` is called once the running job's packets have been handed to their stacks' owners.
  void after_output(void (*run)(std::shared_ptr<void>), std::shared_ptr<void> item) {
    after_output_.push_back(AfterOutput{run, std::move(item)});
  }
  boost::asio::io_context::executor_type executor() { return io_.get_executor(); }

 private:
  StackThread();
  // Also holds the library's own protection (its short lock around reference counts and pool records) for the
  // whole job: the library takes it several times for every segment it makes or frees, and a holder's own takes
  // only count up. Outside jobs only a released connection's received buffers are freed under it (the program's
  // heap serves copy_in's buffers without it); such a free waits at most for the end of the running job, and no
  // job waits on another thread.
  struct InJob {
    InJob();
    ~InJob();
    InJob(const InJob&) = delete;
    InJob& operator=(const InJob&) = delete;
  };
  void end_job();
  void arm_timer();
  // The library's timers are due at `due`, unless a later arming (generation) replaced this one.
  static boost::asio::awaitable<void> wake_for_timers(StackThread* self, velmora::async::MonoTime due,
                                                      std::uint64_t generation);

  template <class F>
  static boost::asio::awaitable<void> run_after(StackThread* self, std::chrono::milliseconds delay, F job) {
    // Never cancelled: the io_context is never stopped, so the job always runs (as it did after its timer).
    co_await self->clock_.sleep_for(delay);
    std::lock_guard lock(self->library_);
    InJob inside;
    job();
    self->end_job();
  }

  struct AfterOutput {
    void (*run)(std::shared_ptr<void>);
    std::shared_ptr<void> item;
  };
  // Filled and emptied within one job (under `library_`); keeps its memory.
  std::vector<AfterOutput> after_output_;
  // The calls of after_output, in order.
  void run_after_output();

  static thread_local bool in_job_;
  std::mutex library_;  // held by whichever thread runs a job; guards the library and the members below
  boost::asio::io_context io_;
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work_;
  velmora::async::Clock& clock_ = velmora::async::real_clock();
  velmora::async::MonoTime armed_for_ = velmora::async::MonoTime::max();
  // Counts armings; a wake-up whose generation is no longer the current one was replaced and does nothing.
  std::uint64_t generation_ = 0;
  std::thread thread_;
};

}  // namespace tarnwick::gateway::detail
