#pragma once
// Runs one coroutine of a test to its end on an io_context and hands back its value, or fails the test.
//
//   auto reply = run_coro(io, client.call(request));          // on the test's io_context
//   run_coro([&]() -> asio::awaitable<void> { ... }());         // on an io_context of its own
//
// What the coroutine threw is rethrown here, so the test fails with its text. A coroutine that has not finished
// when the time limit passed is cancelled and RunCoroTimedOut is thrown; one that can no longer finish because its
// io_context was stopped under it throws RunCoroStalled at once. No value is ever read that the coroutine did not
// produce.
//
// The limit is a guard against a hanging test, in real time; it is no way to wait for time to pass (tests of time
// rules use a ManualClock). Run from the test's own thread; other threads may run the same io_context meanwhile.
//
// A coroutine that sleeps on a ManualClock is driven through its schedule with `when_idle`:
//   run_coro(io, test_body(clock), {.when_idle = advance_when_idle(clock)});
// Whenever nothing is ready to run, the clock jumps to its next deadline, so time passes only once all else has run:
// "wait 20 ms and check" means "let everything settle, then move 20 ms on", the same way every run, in no real time.

#include <boost/asio/awaitable.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#include <atomic>
#include <chrono>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <type_traits>
#include <utility>

namespace velmora::testing {

enum class AfterDone {
  // Keep running the context until it runs out of work, so that the other side of an exchange spawned on the same
  // context finishes too (within what is left of the limit).
  RunUntilIdle,
  // Return as soon as the coroutine has finished; other work stays queued on the context.
  Stop,
};

struct RunOptions {
  std::chrono::steady_clock::duration limit = std::chrono::seconds(60);
  AfterDone after_done = AfterDone::RunUntilIdle;
  // Called on the test's thread while the coroutine waits and the context has no handler ready; returns whether it
  // may have made one ready (advance_when_idle moves a ManualClock). Only for tests whose every wait is on that clock
  // or on other work of this context: a socket's completion that the kernel has not delivered yet, or another
  // thread's, does not count as ready, and the clock would jump past it. Sleepers that outlive the coroutine (a
  // periodic task) never let RunUntilIdle finish: use Stop with it.
  std::function<bool()> when_idle = {};
};

// For RunOptions::when_idle: moves `clock` (a velmora::async::ManualClock, which fires what is due and runs its
// attached contexts) to its earliest pending deadline; false when nothing sleeps on it.
template <class ManualClock>
std::function<bool()> advance_when_idle(ManualClock& clock) {
  return [&clock] {
    const auto next = clock.next_deadline();
    if (!next) return false;
    const auto now = clock.now();
    clock.advance(*next > now ? *next - now : decltype(*next - now)::zero());
    return true;
  };
}

// The coroutine was still running when the limit passed.
class RunCoroTimedOut : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// The coroutine can no longer finish: its context was stopped while it waited.
class RunCoroStalled : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

namespace detail {

template <class T>
struct RunState {
  std::atomic<bool> done{false};  // set last, by the completion handler, on whichever thread runs the context
  std::exception_ptr failure;
  std::optional<std::conditional_t<std::is_void_v<T>, bool, T>> value;
  boost::asio::cancellation_signal cancel;
};

inline std::string limit_text(std::chrono::steady_clock::duration d) {
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(d).count();
  return ms % 1000 == 0 ? std::to_string(ms / 1000) + " s" : std::to_string(ms) + " ms";
}

// Runs handlers until `done`, the deadline, or the context has no more work; `when_idle` (if any) whenever no
// handler is ready.
inline void run_until_done(boost::asio::io_context& io, const std::atomic<bool>& done,
                           std::chrono::steady_clock::time_point deadline,
                           const std::function<bool()>& when_idle = {}) {
  while (!done && std::chrono::steady_clock::now() < deadline) {
    if (when_idle) {
      if (io.poll_one() > 0) continue;
      if (!done && !io.stopped() && when_idle()) continue;
    }
    if (io.run_one_until(deadline) == 0 && io.stopped()) return;
  }
}

}  // namespace detail

template <class T>
T run_coro(boost::asio::io_context& io, boost::asio::awaitable<T> coro, RunOptions options = {}) {
  // Shared with the completion handler, which may outlive this call when the coroutine ignores cancellation.
  auto state = std::make_shared<detail::RunState<T>>();
  auto body = [](std::shared_ptr<detail::RunState<T>> s, boost::asio::awaitable<T> c) -> boost::asio::awaitable<void> {
    if constexpr (std::is_void_v<T>) {
      co_await std::move(c);
      s->value.emplace(true);
    } else {
      s->value.emplace(co_await std::move(c));
    }
  };
  boost::asio::co_spawn(io, body(state, std::move(coro)),
                        boost::asio::bind_cancellation_slot(state->cancel.slot(), [state](std::exception_ptr e) {
                          state->failure = e;
                          state->done = true;
                        }));
  const auto deadline = std::chrono::steady_clock::now() + options.limit;
  io.restart();
  detail::run_until_done(io, state->done, deadline, options.when_idle);
  if (!state->done) {
    const bool stalled = io.stopped() && std::chrono::steady_clock::now() < deadline;
    // Cancel it and give it a moment to unwind, so that it does not run later against the test's dead locals.
    state->cancel.emit(boost::asio::cancellation_type::terminal);
    io.restart();
    detail::run_until_done(io, state->done, std::chrono::steady_clock::now() + std::chrono::seconds(1));
    if (stalled) {
      throw RunCoroStalled("coroutine cannot finish: its io_context was stopped while it waited");
    }
    throw RunCoroTimedOut("coroutine did not finish within " + detail::limit_text(options.limit));
  }
  bool idle = true;
  if (options.after_done == AfterDone::RunUntilIdle) {
    io.restart();
    io.run_until(deadline);
    idle = io.stopped();
  }
  if (state->failure) std::rethrow_exception(state->failure);
  if (!idle) {
    throw RunCoroTimedOut("coroutine finished, but the other work on its io_context did not end within " +
                          detail::limit_text(options.limit));
  }
  if constexpr (!std::is_void_v<T>) return std::move(*state->value);
}

// The same on an io_context of its own, destroyed before this returns.
template <class T>
T run_coro(boost::asio::awaitable<T> coro, RunOptions options = {}) {
  boost::asio::io_context io;
  return run_coro(io, std::move(coro), options);
}

}  // namespace velmora::testing
