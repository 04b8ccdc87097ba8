#pragma once
// Runs one awaitable to completion on a private io_context (the services' operations are awaitables).
#include <optional>
#include <utility>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

namespace tarnwick::proto::test {

template <class T>
T run_task(boost::asio::awaitable<T> task) {
  boost::asio::io_context io;
  std::optional<T> result;
  boost::asio::co_spawn(
      io, [&]() -> boost::asio::awaitable<void> { result.emplace(co_await std::move(task)); }, boost::asio::detached);
  io.run();
  return std::move(*result);
}

}  // namespace tarnwick::proto::test
