#pragma once
// A blocking call whose caller may stop waiting for it: run_abandonable(pool, call) runs call() on the pool as
// BlockingPool::run does, but a caller that is cancelled (its time limit passed, it lost a select) resumes at once
// instead of waiting until the call returns. A call that has started cannot be interrupted: it runs to its end on
// its thread and its result is dropped. A call still queued when its caller gives up is not run at all, so callers
// that keep giving up cannot pile work up behind the pool's threads. For lookups and requests whose callers bound
// them in time.
//
//   auto addresses = co_await run_abandonable(pool, [host] { return resolve_blocking(host); });
//
// Threads: the caller's executor must be single-threaded or a strand. A task of no owner on that executor waits for
// the call and hands its result over; as with BlockingPool::run, destroying the executor's io_context waits for the
// call to return. With a `relay` executor that task runs there instead and the caller's context holds nothing of
// the call: a context destroyed while its cancelled caller's call still runs goes at once. For callers on contexts
// that end while such calls can hang (an instance's context, and lookups a silent name server leaves unanswered).

#include <boost/asio/awaitable.hpp>
#include <boost/asio/this_coro.hpp>

#include <atomic>
#include <memory>
#include <optional>
#include <type_traits>
#include <utility>

#include "velmora/async/blocking_pool.hpp"
#include "velmora/async/oneshot.hpp"
#include "velmora/async/task.hpp"

namespace velmora::async {

namespace detail {

template <class F, class R>
boost::asio::awaitable<void> forward_pool_call(BlockingPool& pool, F call, std::shared_ptr<std::atomic<bool>> given_up,
                                               OneshotSender<std::optional<R>> result) {
  auto guarded = [&call, &given_up]() -> std::optional<R> {
    if (given_up->load()) return std::nullopt;
    return call();
  };
  // A caller that stopped waiting has closed its end: the value is then dropped here.
  (void)result.send(co_await pool.run(guarded));
}

// Set when the waiting frame goes, whether it got the value or was cancelled.
struct GiveUpMark {
  std::shared_ptr<std::atomic<bool>> given_up;
  ~GiveUpMark() { given_up->store(true); }
};

}  // namespace detail

// The call's result; none only when the call threw (an exception is not carried over). The result is handed over
// through `relay`, which must outlive the pool's calls (a context of the process that is never destroyed); `call`
// must then hold nothing of its caller by reference.
template <class F>
boost::asio::awaitable<std::optional<std::invoke_result_t<F&>>> run_abandonable(BlockingPool& pool,
                                                                                 boost::asio::any_io_executor relay,
                                                                                 F call) {
  using R = std::invoke_result_t<F&>;
  static_assert(!std::is_void_v<R>, "run_abandonable hands a value over");
  auto [sender, receiver] = oneshot<std::optional<R>>();
  detail::GiveUpMark mark{std::make_shared<std::atomic<bool>>(false)};
  spawn_detached(relay, detail::forward_pool_call<F, R>(pool, std::move(call), mark.given_up, std::move(sender)),
                 "blocking call");
  auto received = co_await receiver.recv();
  if (!received) co_return std::nullopt;
  co_return std::move(*received);
}

// The same, handed over through the caller's own executor.
template <class F>
boost::asio::awaitable<std::optional<std::invoke_result_t<F&>>> run_abandonable(BlockingPool& pool, F call) {
  using R = std::invoke_result_t<F&>;
  static_assert(!std::is_void_v<R>, "run_abandonable hands a value over");
  auto [sender, receiver] = oneshot<std::optional<R>>();
  detail::GiveUpMark mark{std::make_shared<std::atomic<bool>>(false)};
  auto executor = co_await boost::asio::this_coro::executor;
  spawn_detached(executor, detail::forward_pool_call<F, R>(pool, std::move(call), mark.given_up, std::move(sender)),
                 "blocking call");
  auto received = co_await receiver.recv();
  if (!received) co_return std::nullopt;
  co_return std::move(*received);
}

}  // namespace velmora::async
