#pragma once
// Runs blocking calls (getaddrinfo, fsync, a UPnP request) on threads of its own, so that no io_context thread
// ever blocks; the calling coroutine awaits the result.
//
//   auto addresses = co_await pool.run([host] { return resolve_blocking(host); });
//
// Threads: run() may be awaited from any coroutine on any executor; the call runs on a pool thread and the coroutine
// resumes on its own executor. Whatever `call` touches must be safe to use from another thread.
// Cancellation: a call cannot be interrupted once started; a cancelled caller still waits for it to return (then its
// next suspension point ends it). Destroying the pool waits for every queued and running call to finish. Each
// finished call posts back to its caller's execution context, so destroying that context (an io_context stopped
// while a call still ran, say) waits for the pool calls its coroutines await, the pool's queued ones included; the
// coroutines are then destroyed with the context, not resumed. A call must therefore never wait for its caller's
// context to be destroyed.

#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/execution/context.hpp>
#include <boost/asio/execution/outstanding_work.hpp>
#include <boost/asio/execution_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/prefer.hpp>
#include <boost/asio/query.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "velmora/async/detail/post_with_work.hpp"

#include <condition_variable>
#include <cstddef>
#include <exception>
#include <mutex>
#include <optional>
#include <type_traits>
#include <utility>

namespace velmora::async {

namespace detail {

// The pool calls, of any pool, whose completions are to be posted to one execution context. The context's
// destruction shuts its services down before its scheduler, so waiting here keeps the scheduler alive until every
// such call has posted (and returned from posting); what was posted is then destroyed with the context.
class PoolCallsOfContext final : public boost::asio::execution_context::service {
 public:
  inline static boost::asio::execution_context::id id;

  explicit PoolCallsOfContext(boost::asio::execution_context& context) : service(context) {}

  void begin() {
    std::lock_guard lock(mutex_);
    ++running_;
  }
  // Wakes a waiting shutdown with the lock held, so that it cannot go on (and free this) while the wake-up runs.
  void end() {
    std::lock_guard lock(mutex_);
    if (--running_ == 0) all_ended_.notify_all();
  }

 private:
  void shutdown() override {
    std::unique_lock lock(mutex_);
    all_ended_.wait(lock, [this] { return running_ == 0; });
  }

  std::mutex mutex_;  // guards running_
  std::condition_variable all_ended_;
  std::size_t running_ = 0;
};

// One pool call counted on its caller's context from the moment it is queued until its completion has been posted,
// or until it is destroyed unrun. Declared first in the posted job, so that it ends after the job's handler and work.
class CountedPoolCall {
 public:
  explicit CountedPoolCall(PoolCallsOfContext& calls) : calls_(&calls) { calls_->begin(); }
  CountedPoolCall(CountedPoolCall&& other) noexcept : calls_(std::exchange(other.calls_, nullptr)) {}
  CountedPoolCall(const CountedPoolCall&) = delete;
  CountedPoolCall& operator=(const CountedPoolCall&) = delete;
  CountedPoolCall& operator=(CountedPoolCall&&) = delete;
  ~CountedPoolCall() { end(); }

  void end() {
    if (calls_ != nullptr) std::exchange(calls_, nullptr)->end();
  }

 private:
  PoolCallsOfContext* calls_;
};

}  // namespace detail

class BlockingPool {
 public:
  explicit BlockingPool(std::size_t threads = 4) : pool_(threads == 0 ? 1 : threads) {}
  BlockingPool(const BlockingPool&) = delete;
  BlockingPool& operator=(const BlockingPool&) = delete;
  ~BlockingPool() { pool_.join(); }

  // Runs call() on a pool thread and returns what it returned; an exception it threw is rethrown here.
  template <class F>
  boost::asio::awaitable<std::invoke_result_t<F&>> run(F call) {
    using R = std::invoke_result_t<F&>;
    std::conditional_t<std::is_void_v<R>, bool, std::optional<R>> result{};
    std::exception_ptr failure;
    auto initiation = [&](auto handler) {
      using Handler = decltype(handler);
      using Work = decltype(boost::asio::prefer(boost::asio::get_associated_executor(handler),
                                                boost::asio::execution::outstanding_work.tracked));
      // A named type rather than a lambda: the order of its members, and so of their destruction, is fixed.
      using Outcome = decltype(result);
      struct Job {
        detail::CountedPoolCall counted;
        Work work;
        Handler handler;
        F& blocking_call;
        Outcome& outcome;
        std::exception_ptr& thrown;

        void operator()() {
          try {
            if constexpr (std::is_void_v<R>) {
              blocking_call();
            } else {
              outcome.emplace(blocking_call());
            }
          } catch (...) {
            thrown = std::current_exception();
          }
          // The awaiting frame (and with it everything held by reference) lives until this handler runs.
          detail::post_with_work(std::move(work), std::move(handler));
          counted.end();
        }
      };
      Work work = boost::asio::prefer(boost::asio::get_associated_executor(handler),
                                      boost::asio::execution::outstanding_work.tracked);
      auto& calls = boost::asio::use_service<detail::PoolCallsOfContext>(
          boost::asio::query(work, boost::asio::execution::context));
      boost::asio::post(pool_, Job{detail::CountedPoolCall(calls), std::move(work), std::move(handler), call, result,
                                   failure});
    };
    co_await boost::asio::async_initiate<const boost::asio::use_awaitable_t<>&, void()>(initiation,
                                                                                       boost::asio::use_awaitable);
    if (failure) std::rethrow_exception(failure);
    if constexpr (!std::is_void_v<R>) co_return std::move(*result);
  }

 private:
  boost::asio::thread_pool pool_;
};

}  // namespace velmora::async
