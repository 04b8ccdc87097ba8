#include "velmora/async/clock.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>

#include <time.h>

#include <algorithm>
#include <cassert>

namespace velmora::async {

using detail::ReadyList;

namespace {

// Lets other coroutines run once, like an expired timer would.
boost::asio::awaitable<void> yield_once() {
  co_await boost::asio::post(co_await boost::asio::this_coro::executor, boost::asio::use_awaitable);
}

// 2024-01-01T00:00:00Z, so that tests see the same calendar every run.
constexpr std::chrono::seconds kManualWallStart{1704067200};

}  // namespace

MonoTime next_tick(MonoTime after, Duration period) {
  assert(period > Duration::zero());
  const auto since_epoch = after.time_since_epoch();
  // Floor division: a point before the epoch (a test clock may start anywhere) still rounds towards the past.
  auto whole = since_epoch / period;
  if (since_epoch % period < Duration::zero()) --whole;
  return MonoTime((whole + 1) * period);
}

boost::asio::awaitable<boost::system::error_code> Clock::sleep_until_or_cancelled(MonoTime deadline) {
  try {
    co_await sleep_until(deadline);
  } catch (const boost::system::system_error& e) {
    co_return e.code();
  }
  co_return boost::system::error_code{};
}

MonoTime RealClock::coarse_now() const {
  // steady_clock reads CLOCK_MONOTONIC; the coarse clock is the same clock as of the last tick, read without the
  // time-stamp counter (a tenth of the cost).
  static_assert(std::chrono::steady_clock::is_steady);
  timespec ts{};
  if (::clock_gettime(CLOCK_MONOTONIC_COARSE, &ts) != 0) return now();
  return MonoTime(std::chrono::duration_cast<Duration>(std::chrono::seconds(ts.tv_sec) +
                                                       std::chrono::nanoseconds(ts.tv_nsec)));
}

WallTime RealClock::coarse_wall_now() const {
  // system_clock reads CLOCK_REALTIME; this is its value as of the last tick.
  timespec ts{};
  if (::clock_gettime(CLOCK_REALTIME_COARSE, &ts) != 0) return wall_now();
  return WallTime(std::chrono::duration_cast<WallTime::duration>(std::chrono::seconds(ts.tv_sec) +
                                                                 std::chrono::nanoseconds(ts.tv_nsec)));
}

boost::asio::awaitable<void> RealClock::sleep_until(MonoTime deadline) {
  boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor, deadline);
  co_await timer.async_wait(boost::asio::use_awaitable);
}

boost::asio::awaitable<boost::system::error_code> RealClock::sleep_until_or_cancelled(MonoTime deadline) {
  boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor, deadline);
  auto [ec] = co_await timer.async_wait(boost::asio::as_tuple(boost::asio::use_awaitable));
  co_return ec;
}

RealClock& real_clock() {
  // Never destroyed: threads that run until the process ends (the WebRTC runtime's) still sleep on it while the
  // static objects are torn down after main returns. It holds nothing, so leaving it costs nothing.
  static RealClock* const clock = new RealClock;
  return *clock;
}

ManualClock::ManualClock() : ManualClock(MonoTime{} + std::chrono::hours(24), WallTime{kManualWallStart}) {}

ManualClock::ManualClock(MonoTime start, WallTime wall_start) : now_(start), wall_(wall_start) {}

ManualClock::~ManualClock() {
  // Coroutines still sleeping on a clock that goes away end with operation_aborted.
  ReadyList ready;
  std::lock_guard lock(mutex_);
  for (auto& [key, sleeper] : sleepers_) ready.add(*sleeper, boost::asio::error::operation_aborted);
  sleepers_.clear();
}

void ManualClock::attach(boost::asio::io_context& context) {
  std::lock_guard lock(mutex_);
  if (std::find(contexts_.begin(), contexts_.end(), &context) == contexts_.end()) contexts_.push_back(&context);
}

void ManualClock::detach(boost::asio::io_context& context) {
  std::lock_guard lock(mutex_);
  contexts_.erase(std::remove(contexts_.begin(), contexts_.end(), &context), contexts_.end());
}

MonoTime ManualClock::now() const {
  std::lock_guard lock(mutex_);
  return now_;
}

WallTime ManualClock::wall_now() const {
  std::lock_guard lock(mutex_);
  return wall_;
}

boost::asio::awaitable<void> ManualClock::sleep_until(MonoTime deadline) {
  {
    Sleeper sleeper;
    std::unique_lock lock(mutex_);
    if (deadline > now_) {
      co_await detail::suspend(lock, *this, sleeper, [&] {
        sleeper.position = sleepers_.emplace(std::pair{deadline, next_seq_++}, &sleeper).first;
        sleeper.mark_queued();
      });
      co_return;
    }
  }
  co_await yield_once();
}

bool ManualClock::fire_next(MonoTime limit) {
  ReadyList ready;
  std::lock_guard lock(mutex_);
  if (sleepers_.empty() || sleepers_.begin()->first.first > limit) return false;
  MonoTime due = sleepers_.begin()->first.first;
  if (due > now_) {
    wall_ += due - now_;
    now_ = due;
  }
  while (!sleepers_.empty() && sleepers_.begin()->first.first == due) {
    Sleeper* sleeper = sleepers_.begin()->second;
    sleepers_.erase(sleepers_.begin());
    ready.add(*sleeper);
  }
  return true;
}

void ManualClock::advance(Duration duration) {
  assert(duration >= Duration::zero());
  MonoTime target;
  {
    std::lock_guard lock(mutex_);
    target = now_ + std::max(duration, Duration::zero());
  }
  run_until_idle();
  while (fire_next(target)) run_until_idle();
  {
    std::lock_guard lock(mutex_);
    if (target > now_) {
      wall_ += target - now_;
      now_ = target;
    }
  }
  run_until_idle();
}

void ManualClock::set_wall(WallTime wall) {
  std::lock_guard lock(mutex_);
  wall_ = wall;
}

void ManualClock::run_until_idle() {
  std::vector<boost::asio::io_context*> contexts;
  {
    std::lock_guard lock(mutex_);
    contexts = contexts_;
  }
  // Handlers of one context may post to another: go round until a full pass ran nothing.
  for (bool progressed = true; progressed;) {
    progressed = false;
    for (auto* context : contexts) {
      if (context->stopped()) context->restart();
      if (context->poll() > 0) progressed = true;
    }
  }
}

std::size_t ManualClock::sleepers() const {
  std::lock_guard lock(mutex_);
  return sleepers_.size();
}

std::optional<MonoTime> ManualClock::next_deadline() const {
  std::lock_guard lock(mutex_);
  if (sleepers_.empty()) return std::nullopt;
  return sleepers_.begin()->first.first;
}

void ManualClock::cancel_waiter(detail::Waiter& w) {
  ReadyList ready;
  std::lock_guard lock(mutex_);
  if (!w.queued()) return;
  auto& sleeper = static_cast<Sleeper&>(w);
  sleepers_.erase(sleeper.position);
  ready.add(w, boost::asio::error::operation_aborted);
}

}  // namespace velmora::async
