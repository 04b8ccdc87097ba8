#pragma once
// The one thread of the process that runs the stack library (which is one global stack per process: its
// connection lists, timers and interfaces are process-wide). Every job posted here runs on that thread, one at a
// time; after each, the packets it made are handed to their stacks' owners and the library's timers are re-armed.

#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>

#include <chrono>
#include <memory>
#include <thread>
#include <utility>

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
    auto timer = std::make_shared<boost::asio::steady_timer>(io_, delay);
    timer->async_wait([this, timer, job = std::forward<F>(job)](const boost::system::error_code&) mutable {
      job();
      end_job();
    });
  }
  bool on_thread() const { return std::this_thread::get_id() == thread_.get_id(); }
  boost::asio::io_context::executor_type executor() { return io_.get_executor(); }

 private:
  StackThread();
  void end_job();
  void arm_timer();

  boost::asio::io_context io_;
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work_;
  boost::asio::steady_timer timer_;
  std::chrono::steady_clock::time_point armed_for_ = std::chrono::steady_clock::time_point::max();
  std::thread thread_;
};

}  // namespace tarnwick::gateway::detail
