#pragma once
// Runs a coroutine to completion on an io_context for a test and hands back its value (or rethrows).

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#include <exception>
#include <optional>
#include <stdexcept>
#include <type_traits>

namespace velmora::async::testing {

// Runs every ready handler, restarting the context first if an earlier run ran out of work (a stopped io_context
// would otherwise run nothing).
inline std::size_t drain(boost::asio::io_context& context) {
  if (context.stopped()) context.restart();
  return context.poll();
}

// Runs handlers one by one (blocking while others are pending on other threads) until `done` is set. Other tasks
// that wait forever, such as sleepers on a manual clock, do not keep it from returning.
inline void run_until(boost::asio::io_context& context, const bool& done) {
  while (!done) {
    if (context.stopped()) context.restart();
    if (context.run_one() == 0 && !done) {
      throw std::runtime_error("coroutine did not finish: it waits for something that never comes");
    }
  }
}

template <class T>
T run(boost::asio::io_context& context, boost::asio::awaitable<T> body) {
  std::exception_ptr failure;
  bool done = false;
  if constexpr (std::is_void_v<T>) {
    boost::asio::co_spawn(context, std::move(body), [&](std::exception_ptr e) {
      failure = e;
      done = true;
    });
    run_until(context, done);
    if (failure) std::rethrow_exception(failure);
  } else {
    std::optional<T> result;
    boost::asio::co_spawn(context, [&]() -> boost::asio::awaitable<void> { result.emplace(co_await std::move(body)); },
                          [&](std::exception_ptr e) {
                            failure = e;
                            done = true;
                          });
    run_until(context, done);
    if (failure) std::rethrow_exception(failure);
    return std::move(*result);
  }
}

}  // namespace velmora::async::testing
