#pragma once
// Runs a coroutine without a value to completion on an io_context (tests only). Coroutines that give a value go
// through velmora::testing::run_coro, which does not take this form.

#include <exception>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

namespace tarnwick::tunnel::testing {

inline void run_coro(boost::asio::io_context& io, boost::asio::awaitable<void> coro) {
  std::exception_ptr failure;
  boost::asio::co_spawn(io, std::move(coro), [&](std::exception_ptr e) { failure = e; });
  io.restart();
  io.run();
  if (failure) std::rethrow_exception(failure);
}

}  // namespace tarnwick::tunnel::testing
