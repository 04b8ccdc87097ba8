#pragma once
// Runs one coroutine of a test on its io_context and hands back its value.

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#include <exception>
#include <optional>
#include <utility>

namespace velmora::testing {

// Spawns `coro` on `io` and runs `io` until it runs out of work (so the other side of an exchange, spawned on the
// same context, finishes too). What the coroutine threw is rethrown here, failing the test with its text.
template <class T>
T run_coro(boost::asio::io_context& io, boost::asio::awaitable<T> coro) {
  std::optional<T> out;
  std::exception_ptr failure;
  boost::asio::co_spawn(
      io, [&]() -> boost::asio::awaitable<void> { out.emplace(co_await std::move(coro)); },
      [&](std::exception_ptr e) { failure = e; });
  io.restart();
  io.run();
  if (failure) std::rethrow_exception(failure);
  return std::move(*out);
}

}  // namespace velmora::testing
