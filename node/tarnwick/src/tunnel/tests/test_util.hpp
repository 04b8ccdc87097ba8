#pragma once
// Runs a coroutine to completion on a fresh io_context and gives its result (tests only).

#include <exception>
#include <optional>
#include <type_traits>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

namespace tarnwick::tunnel::testing {

template <class T>
T run_coro(boost::asio::io_context& io, boost::asio::awaitable<T> coro) {
  std::optional<T> out;
  std::exception_ptr failure;
  boost::asio::co_spawn(io, std::move(coro), [&](std::exception_ptr e, T value) {
    failure = e;
    if (!e) out.emplace(std::move(value));
  });
  io.restart();
  io.run();
  if (failure) std::rethrow_exception(failure);
  return std::move(*out);
}

inline void run_coro(boost::asio::io_context& io, boost::asio::awaitable<void> coro) {
  std::exception_ptr failure;
  boost::asio::co_spawn(io, std::move(coro), [&](std::exception_ptr e) { failure = e; });
  io.restart();
  io.run();
  if (failure) std::rethrow_exception(failure);
}

}  // namespace tarnwick::tunnel::testing
