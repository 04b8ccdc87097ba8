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
#include <boost/asio/use_awaitable.hpp>

#include "velmora/async/detail/post_with_work.hpp"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <exception>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <system_error>
#include <thread>
#include <type_traits>
#include <utility>
#include <vector>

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
  // `threads` run from the start and stay. With `max_threads` above that, a call that finds every thread taken
  // starts one more, up to `max_threads`: for calls that can hang far longer than their callers wait (a lookup the
  // name server never answers), which would otherwise hold every thread while the calls queued behind them are given
  // up unrun. An added thread ends once it has found no call for `idle_limit`, so that a burst of hanging calls
  // does not leave the process with its peak of threads for good.
  explicit BlockingPool(std::size_t threads = 4, std::size_t max_threads = 0,
                        std::chrono::milliseconds idle_limit = std::chrono::seconds(2))
      : threads_(threads < 2 && max_threads > 1 ? 2 : (threads == 0 ? 1 : threads)),
        max_threads_(max_threads > threads_ ? max_threads : threads_),
        idle_limit_(idle_limit) {
    base_.reserve(threads_);
    for (std::size_t i = 0; i < threads_; ++i) base_.emplace_back([this] { work(false); });
  }
  BlockingPool(const BlockingPool&) = delete;
  BlockingPool& operator=(const BlockingPool&) = delete;
  // Runs every queued call first, as the threads leave only once the queue is empty.
  ~BlockingPool() {
    {
      std::lock_guard lock(mutex_);
      stopping_ = true;
    }
    wake_.notify_all();
    for (auto& t : base_) t.join();
    std::unique_lock lock(mutex_);
    added_ended_.wait(lock, [this] { return added_.empty(); });
    auto ended = std::move(ended_);
    lock.unlock();
    for (auto& t : ended) t.join();
  }

  // Threads of the pool at this moment.
  std::size_t thread_count() {
    std::lock_guard lock(mutex_);
    return threads_;
  }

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
      struct Job final : QueuedCall {
        Job(detail::CountedPoolCall c, std::atomic<std::size_t>& p, Work w, Handler h, F& b, Outcome& o,
            std::exception_ptr& t)
            : counted(std::move(c)), pool_calls(p), work(std::move(w)), handler(std::move(h)), blocking_call(b),
              outcome(o), thrown(t) {}
        detail::CountedPoolCall counted;
        std::atomic<std::size_t>& pool_calls;
        Work work;
        Handler handler;
        F& blocking_call;
        Outcome& outcome;
        std::exception_ptr& thrown;

        void operator()() override {
          try {
            if constexpr (std::is_void_v<R>) {
              blocking_call();
            } else {
              outcome.emplace(blocking_call());
            }
          } catch (...) {
            thrown = std::current_exception();
          }
          pool_calls.fetch_sub(1);
          // The awaiting frame (and with it everything held by reference) lives until this handler runs.
          detail::post_with_work(std::move(work), std::move(handler));
          counted.end();
        }
      };
      Work work = boost::asio::prefer(boost::asio::get_associated_executor(handler),
                                      boost::asio::execution::outstanding_work.tracked);
      auto& calls = boost::asio::use_service<detail::PoolCallsOfContext>(
          boost::asio::query(work, boost::asio::execution::context));
      queue(std::make_unique<Job>(detail::CountedPoolCall(calls), calls_, std::move(work), std::move(handler), call,
                                  result, failure));
    };
    co_await boost::asio::async_initiate<const boost::asio::use_awaitable_t<>&, void()>(initiation,
                                                                                       boost::asio::use_awaitable);
    if (failure) std::rethrow_exception(failure);
    if constexpr (!std::is_void_v<R>) co_return std::move(*result);
  }

 private:
  struct QueuedCall {
    QueuedCall() = default;
    QueuedCall(const QueuedCall&) = delete;
    QueuedCall& operator=(const QueuedCall&) = delete;
    virtual ~QueuedCall() = default;
    virtual void operator()() = 0;
  };

  // One more call queued or running: one more thread when every thread has a call and the pool may grow.
  void queue(std::unique_ptr<QueuedCall> job) {
    const std::size_t calls = calls_.fetch_add(1) + 1;
    std::list<std::thread> ended;
    {
      std::lock_guard lock(mutex_);
      queue_.push_back(std::move(job));
      if (calls > threads_ && threads_ < max_threads_) {
        ++threads_;
        // The thread takes the lock first thing, so its handle is in place before it can move it to ended_.
        auto self = added_.emplace(added_.end());
        try {
          *self = std::thread([this, self] { work(true, self); });
        } catch (const std::system_error&) {
          // No thread to be had: the call waits for one of those there are.
          added_.erase(self);
          --threads_;
        }
      }
      ended.swap(ended_);
    }
    wake_.notify_one();
    // Threads that ended since the last call, joined here so that their handles do not pile up: each has left its
    // run already, so this waits for no call.
    for (auto& t : ended) t.join();
  }

  // A thread's run: calls until the pool goes (after its queue is empty), or, for an added thread, until no call
  // came for idle_limit_.
  void work(bool added, std::list<std::thread>::iterator self = {}) {
    std::unique_lock lock(mutex_);
    for (;;) {
      if (!queue_.empty()) {
        auto job = std::move(queue_.front());
        queue_.pop_front();
        lock.unlock();
        (*job)();
        job.reset();
        lock.lock();
        continue;
      }
      if (stopping_) break;
      if (!added) {
        wake_.wait(lock);
      } else if (wake_.wait_for(lock, idle_limit_) == std::cv_status::timeout && queue_.empty() && !stopping_) {
        break;
      }
    }
    if (added) {
      --threads_;
      ended_.splice(ended_.end(), added_, self);
      if (added_.empty()) added_ended_.notify_all();
    }
  }

  std::atomic<std::size_t> calls_{0};  // queued or running
  std::mutex mutex_;                   // guards everything below but the constants
  std::condition_variable wake_;       // a call queued, or the pool going
  std::condition_variable added_ended_;
  std::deque<std::unique_ptr<QueuedCall>> queue_;
  bool stopping_ = false;
  std::size_t threads_;
  const std::size_t max_threads_;
  const std::chrono::milliseconds idle_limit_;
  std::vector<std::thread> base_;
  std::list<std::thread> added_;  // running
  std::list<std::thread> ended_;  // returned from their run, to be joined
};

}  // namespace velmora::async
