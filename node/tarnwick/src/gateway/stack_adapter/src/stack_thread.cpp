#include "stack_thread.hpp"

#include "lwip.hpp"
#include "stack_output.hpp"

namespace tarnwick::gateway::detail {

StackThread& StackThread::get() {
  // Never destroyed: stacks may be released by other threads' static destructors at exit.
  static StackThread* const thread = new StackThread();
  return *thread;
}

StackThread::StackThread() : work_(io_.get_executor()), timer_(io_) {
  // The library is set up on its own thread, before anything else runs there; its thread-based message box
  // (tcpip_init) is never started: deferred callbacks come back through post().
  boost::asio::post(io_, [] { lwip_init(); });
  thread_ = std::thread([this] { io_.run(); });
}

void StackThread::end_job() {
  flush_stack_output();
  arm_timer();
}

// Sleeps until the library's next timer; a new earlier deadline replaces a later one.
void StackThread::arm_timer() {
  const u32_t sleep_ms = sys_timeouts_sleeptime();
  if (sleep_ms == SYS_TIMEOUTS_SLEEPTIME_INFINITE) return;
  const auto due = std::chrono::steady_clock::now() + std::chrono::milliseconds(sleep_ms);
  if (due >= armed_for_) return;
  armed_for_ = due;
  timer_.expires_at(due);
  timer_.async_wait([this](const boost::system::error_code& error) {
    if (error) return;  // replaced by an earlier deadline
    armed_for_ = std::chrono::steady_clock::time_point::max();
    sys_check_timeouts();
    end_job();
  });
}

}  // namespace tarnwick::gateway::detail
