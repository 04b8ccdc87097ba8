#pragma once
// Time for coroutines. Code that waits or reads the time takes a `Clock&`, so that the same code runs on the real
// clock in the programs and on a ManualClock in tests, where a one-hour rule passes in microseconds.
//
// Threads: every method of both clocks may be called from any thread; a sleeping coroutine resumes on its own
// executor. Cancellation of a sleep ends it at once with operation_aborted.

#include <boost/asio/awaitable.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/system/error_code.hpp>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

#include "velmora/async/detail/waiter.hpp"

namespace velmora::async {

using MonoTime = std::chrono::steady_clock::time_point;
using WallTime = std::chrono::system_clock::time_point;
using Duration = std::chrono::steady_clock::duration;

// Seconds given as a fraction (settings, protocol fields) as a Duration: negative values and NaN give zero, values
// beyond the range the largest Duration.
inline Duration duration_from_seconds(double seconds) {
  if (!(seconds > 0)) return Duration::zero();
  const std::chrono::duration<double> wanted(seconds);
  if (wanted >= std::chrono::duration<double>(Duration::max())) return Duration::max();
  return std::chrono::duration_cast<Duration>(wanted);
}

// The first whole multiple of `period` (> 0) on the monotonic clock's count that lies after `after`. A loop that
// runs every `period` sleeps until next_tick(now, period) instead of for `period`: all such loops of a process then
// wake at the same instants, their thread once a period for all of them rather than once for each loop (on an
// idle node the wake-ups are most of what it costs). The first wait is shorter than a period; after it, rounds are
// one period apart.
MonoTime next_tick(MonoTime after, Duration period);

class Clock {
 public:
  virtual ~Clock() = default;

  // Monotonic time: for deadlines, intervals and timeouts.
  virtual MonoTime now() const = 0;
  // The same monotonic time, allowed to lag it by a scheduler tick or a few (milliseconds): for stamps read
  // against limits of seconds, taken often enough that a precise read would cost (statistics per packet).
  virtual MonoTime coarse_now() const { return now(); }
  // Calendar time: for timestamps that are stored or shown. May jump.
  virtual WallTime wall_now() const = 0;
  // The same calendar time, allowed to lag it as coarse_now() lags now(): for stamps of whole seconds.
  virtual WallTime coarse_wall_now() const { return wall_now(); }
  // Completes once now() >= deadline; a deadline already passed still yields once to other coroutines.
  virtual boost::asio::awaitable<void> sleep_until(MonoTime deadline) = 0;

  // Completes once `duration` has passed from now(), taken when sleep_for is called; a duration <= 0 yields once.
  boost::asio::awaitable<void> sleep_for(Duration duration) { return sleep_until(now() + duration); }

  // Completes at the next whole multiple of `period` after now() (see next_tick): for loops that run every period.
  boost::asio::awaitable<void> sleep_until_next_tick(Duration period) {
    return sleep_until(next_tick(now(), period));
  }

  // sleep_until for the sleeps that are expected to be cancelled: a cancelled sleep completes with
  // operation_aborted as its value instead of throwing it (an empty code: the deadline passed). timeout() races
  // one of these against every operation it limits and the sleep nearly always loses; an exception for each lost
  // race cost more than the rest of a short RPC call. The default catches what sleep_until throws.
  virtual boost::asio::awaitable<boost::system::error_code> sleep_until_or_cancelled(MonoTime deadline);

  // True when now() is std::chrono::steady_clock and sleeps are Asio steady timers on the sleeping coroutine's
  // executor: timeout() then limits an operation by a timer of its own instead of racing a sleep.
  virtual bool sleeps_on_steady_timers() const { return false; }
};

// The machine's clocks; sleeps are Asio steady timers on the sleeping coroutine's executor.
class RealClock final : public Clock {
 public:
  MonoTime now() const override { return std::chrono::steady_clock::now(); }
  MonoTime coarse_now() const override;
  WallTime wall_now() const override { return std::chrono::system_clock::now(); }
  WallTime coarse_wall_now() const override;
  boost::asio::awaitable<void> sleep_until(MonoTime deadline) override;
  boost::asio::awaitable<boost::system::error_code> sleep_until_or_cancelled(MonoTime deadline) override;
  bool sleeps_on_steady_timers() const override { return true; }
};

// A shared RealClock for code that has no clock handed to it (stateless, so sharing it is harmless).
RealClock& real_clock();

// A clock that moves only when told to. Sleeps registered on it fire in deadline order (equal deadlines in the
// order they were registered) as advance() passes their deadlines.
//
// With io_contexts attached, advance() runs them (poll, never blocking) after each step, so a coroutine woken at
// 30 s that sleeps again for 30 s is woken again within the same advance(1min): time-based code runs through its
// whole schedule deterministically. advance() must then be called from a thread that is not running any attached
// io_context (the test's own thread), and attached io_contexts are restarted if they ran out of work.
class ManualClock final : public Clock, private detail::WaitOwner {
 public:
  // Starts at an arbitrary fixed monotonic point and at 2024-01-01T00:00:00Z wall time.
  ManualClock();
  ManualClock(MonoTime start, WallTime wall_start);
  ManualClock(const ManualClock&) = delete;
  ManualClock& operator=(const ManualClock&) = delete;
  // Coroutines still sleeping end with operation_aborted.
  ~ManualClock() override;

  // Runs `context` during advance() (and run_until_idle()). The context must outlive this clock or be detached.
  void attach(boost::asio::io_context& context);
  void detach(boost::asio::io_context& context);

  MonoTime now() const override;
  WallTime wall_now() const override;
  boost::asio::awaitable<void> sleep_until(MonoTime deadline) override;

  // Moves both clocks forward by `duration` (>= 0), firing every sleep whose deadline is passed, in order, and
  // running the attached io_contexts after each firing and at the end.
  void advance(Duration duration);
  // Sets the wall clock without moving monotonic time (a calendar jump, either way).
  void set_wall(WallTime wall);
  // Runs the attached io_contexts until none has a ready handler.
  void run_until_idle();

  // Sleeps registered and not yet fired.
  std::size_t sleepers() const;
  // The earliest pending deadline.
  std::optional<MonoTime> next_deadline() const;

 private:
  struct Sleeper : detail::Waiter {
    std::map<std::pair<MonoTime, std::uint64_t>, Sleeper*>::iterator position;
  };
  void cancel_waiter(detail::Waiter& w) override;
  // Fires the sleepers of the earliest deadline if it is <= limit, moving now() there; false when none is due.
  bool fire_next(MonoTime limit);

  mutable std::mutex mutex_;
  MonoTime now_;
  WallTime wall_;
  std::uint64_t next_seq_ = 0;
  std::map<std::pair<MonoTime, std::uint64_t>, Sleeper*> sleepers_;
  std::vector<boost::asio::io_context*> contexts_;
};

}  // namespace velmora::async
