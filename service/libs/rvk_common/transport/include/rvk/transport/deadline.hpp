#pragma once
// Bounds an asynchronous operation with a deadline: whichever finishes first wins and the other is cancelled.
// When the deadline wins the result is the runtime's "deadline has elapsed".

#include <chrono>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "rvk/transport/io_error.hpp"
#include "velmora/result.hpp"

namespace velmora::rvk {

namespace asio = boost::asio;

template <class T>
asio::awaitable<Result<T, IoError>> with_deadline(asio::awaitable<Result<T, IoError>> operation,
                                                   std::chrono::milliseconds limit) {
  using namespace asio::experimental::awaitable_operators;
  auto executor = co_await asio::this_coro::executor;
  asio::steady_timer timer(executor, limit);
  auto outcome = co_await (std::move(operation) || timer.async_wait(asio::as_tuple(asio::use_awaitable)));
  if (outcome.index() == 0) co_return std::get<0>(std::move(outcome));
  co_return err(deadline_elapsed());
}

}  // namespace velmora::rvk
