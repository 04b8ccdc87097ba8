#pragma once
// Runs a coroutine to completion on an io_context for a test and hands back its value (or rethrows).

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#include <exception>
#include <optional>
#include <stdexcept>
#include <type_traits>

namespace velmora::async::testing {

template <class T>
T run(boost::asio::io_context& context, boost::asio::awaitable<T> body) {
  std::exception_ptr failure;
  bool done = false;
  if constexpr (std::is_void_v<T>) {
    boost::asio::co_spawn(context, std::move(body), [&](std::exception_ptr e) {
      failure = e;
      done = true;
    });
    context.restart();
    context.run();
    if (failure) std::rethrow_exception(failure);
    if (!done) throw std::runtime_error("coroutine did not finish: it waits for something that never comes");
  } else {
    std::optional<T> result;
    boost::asio::co_spawn(context, [&]() -> boost::asio::awaitable<void> { result.emplace(co_await std::move(body)); },
                          [&](std::exception_ptr e) {
                            failure = e;
                            done = true;
                          });
    context.restart();
    context.run();
    if (failure) std::rethrow_exception(failure);
    if (!done) throw std::runtime_error("coroutine did not finish: it waits for something that never comes");
    return std::move(*result);
  }
}

}  // namespace velmora::async::testing
