/*
 * Spawns the coroutine, runs the context until it has no work left, then returns the value or
 * rethrows what the coroutine threw.
 */
#pragma once
// Runs one coroutine to completion on a test's io_context.

#include <exception>
#include <optional>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

namespace velmora::rvk::test {

template <class T>
T run_coro(boost::asio::io_context& io, boost::asio::awaitable<T> coro) {
  std::optional<T> out;
  std::exception_ptr failure;
  boost::asio::co_spawn(
      io, [&]() -> boost::asio::awaitable<void> { out.emplace(co_await std::move(coro)); },
      [&](std::exception_ptr e) { failure = e; });
  // A context that ran out of work stays stopped; without this, a second call's run() would return
  // at once.
  io.restart();
  io.run();
  if (failure) std::rethrow_exception(failure);
  return std::move(*out);
}

}  // namespace velmora::rvk::test
