#include "stack_thread.hpp"

#include "lwip.hpp"
#include "stack_output.hpp"

namespace tarnwick::gateway::detail {

StackThread& StackThread::get() {
  // Never destroyed: stacks may be released by other threads' static destructors at exit.
  static StackThread* const thread = new StackThread();
  return *thread;
}

thread_local bool StackThread::in_job_ = false;

StackThread::InJob::InJob() {
  in_job_ = true;
  (void)sys_arch_protect();
}

StackThread::InJob::~InJob() {
  sys_arch_unprotect(0);
  in_job_ = false;
}

StackThread::StackThread() : work_(io_.get_executor()) {
  // The library is set up before any job can run; its thread-based message box (tcpip_init) is never started:
  // deferred callbacks come back through post().
  {
    std::lock_guard lock(library_);
    lwip_init();
  }
  thread_ = std::thread([this] { io_.run(); });
}

void StackThread::end_job() {
  flush_stack_output();
  if (!after_output_.empty()) run_after_output();
  arm_timer();
}

void StackThread::run_after_output() {
  for (std::size_t i = 0; i < after_output_.size(); ++i) after_output_[i].run(std::move(after_output_[i].item));
  after_output_.clear();
}

// Sleeps until the library's next timer; a new earlier deadline replaces a later one. The library counts in whole
// milliseconds, so the deadline already armed, read again a moment later, comes out up to 1 ms earlier: taken as
// a new one, it had a busy stack spawn a wake-up every millisecond (each stale one later taking the library's lock).
void StackThread::arm_timer() {
  const u32_t sleep_ms = sys_timeouts_sleeptime();
  if (sleep_ms == SYS_TIMEOUTS_SLEEPTIME_INFINITE) return;
  const auto due = clock_.now() + std::chrono::milliseconds(sleep_ms);
  if (due + std::chrono::milliseconds(1) > armed_for_) return;
  armed_for_ = due;
  ++generation_;
  velmora::async::spawn_detached(io_.get_executor(), wake_for_timers(this, due, generation_), "stack timers");
}

// A replaced wake-up sleeps on to its own (later) deadline and then ends without touching anything: the
// replacements are rare (a deadline earlier than the one armed) and each is bounded by the library's own timers.
boost::asio::awaitable<void> StackThread::wake_for_timers(StackThread* self, velmora::async::MonoTime due,
                                                          std::uint64_t generation) {
  co_await self->clock_.sleep_until(due);
  std::lock_guard lock(self->library_);
  if (generation != self->generation_) co_return;  // replaced by an earlier deadline
  InJob inside;
  self->armed_for_ = velmora::async::MonoTime::max();
  sys_check_timeouts();
  self->end_job();
}

}  // namespace tarnwick::gateway::detail
