#pragma once
// The one thread of the process that runs the stack library (which is one global stack per process: its
// connection lists, timers and interfaces are process-wide). Every job posted here runs on that thread, one at a
// time; after each, the packets it made are handed to their stacks' owners and the library's timers are re-armed.

#include <boost/asio/awaitable.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>

#include <chrono>
#include <cstdint>
#include <thread>
#include <type_traits>
#include <utility>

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
      job();
      end_job();
    });
  }
  // Runs `job` on the stack thread after `delay`.
  template <class F>
  void after(std::chrono::milliseconds delay, F&& job) {
    velmora::async::spawn_detached(io_.get_executor(), run_after(this, delay, std::decay_t<F>(std::forward<F>(job))),
                                   "stack thread delayed job");
  }
  bool on_thread() const { return std::this_thread::get_id() == thread_.get_id(); }
  boost::asio::io_context::executor_type executor() { return io_.get_executor(); }

 private:
  StackThread();
  void end_job();
  void arm_timer();
  // The library's timers are due at `due`, unless a later arming (generation) replaced this one.
  static boost::asio::awaitable<void> wake_for_timers(StackThread* self, velmora::async::MonoTime due,
                                                      std::uint64_t generation);

  template <class F>
  static boost::asio::awaitable<void> run_after(StackThread* self, std::chrono::milliseconds delay, F job) {
    // Never cancelled: the io_context is never stopped, so the job always runs (as it did after its timer).
    co_await self->clock_.sleep_for(delay);
    job();
    self->end_job();
  }

  boost::asio::io_context io_;
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work_;
  velmora::async::Clock& clock_ = velmora::async::real_clock();
  velmora::async::MonoTime armed_for_ = velmora::async::MonoTime::max();
  // Counts armings; a wake-up whose generation is no longer the current one was replaced and does nothing.
  std::uint64_t generation_ = 0;
  std::thread thread_;
};

}  // namespace tarnwick::gateway::detail
