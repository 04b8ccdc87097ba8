#pragma once
// Runs blocking calls (getaddrinfo, fsync, a UPnP request) on threads of its own, so that no io_context thread
// ever blocks; the calling coroutine awaits the result.
//
//   auto addresses = co_await pool.run([host] { return resolve_blocking(host); });
//
// Threads: run() may be awaited from any coroutine on any executor; the call runs on a pool thread and the coroutine
// resumes on its own executor. Whatever `call` touches must be safe to use from another thread.
// Cancellation: a call cannot be interrupted once started; a cancelled caller still waits for it to return (then its
// next suspension point ends it). Destroying the pool waits for every queued and running call to finish; destroy it
// before the io_contexts of the coroutines that await it, since each finished call posts back to one of them.

#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/execution/outstanding_work.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/prefer.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "velmora/async/detail/post_with_work.hpp"

#include <cstddef>
#include <exception>
#include <optional>
#include <type_traits>
#include <utility>

namespace velmora::async {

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
      auto work = boost::asio::prefer(boost::asio::get_associated_executor(handler),
                                      boost::asio::execution::outstanding_work.tracked);
      boost::asio::post(pool_, [&, handler = std::move(handler), work = std::move(work)]() mutable {
        try {
          if constexpr (std::is_void_v<R>) {
            call();
          } else {
            result.emplace(call());
          }
        } catch (...) {
          failure = std::current_exception();
        }
        // The awaiting frame (and with it everything captured by reference) lives until this handler runs.
        detail::post_with_work(std::move(work), std::move(handler));
      });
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
