#pragma once
// A wake-up with a stored permit: notify() before wait() makes the next wait() return at once; several
// notify() calls before a wait() store one permit. Any thread may notify; one task waits at a time. The wait
// resumes on the waiter's own executor and can be cancelled.
//
// A small stand-in for the coroutine runtime's notifier, built on Asio's concurrent channel.

#include <boost/asio/awaitable.hpp>
#include <boost/asio/experimental/channel_error.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/system/system_error.hpp>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/this_coro.hpp>

namespace tarnwick::tunnel::detail {

class Notifier {
 public:
  explicit Notifier(boost::asio::any_io_executor ex) : channel_(std::move(ex), 1) {}

  void notify() { channel_.try_send(boost::system::error_code{}); }

  // Waits for a permit. Gives false when the notifier was closed; a cancelled wait throws the cancellation
  // error, so the cancelled task unwinds instead of mistaking it for a wake-up.
  boost::asio::awaitable<bool> wait() {
    auto [ec] = co_await channel_.async_receive(boost::asio::as_tuple(boost::asio::use_awaitable));
    if (ec == boost::asio::experimental::error::channel_closed) co_return false;
    if (ec) throw boost::system::system_error(ec);
    co_return true;
  }

  void close() { channel_.close(); }

 private:
  boost::asio::experimental::concurrent_channel<void(boost::system::error_code)> channel_;
};

}  // namespace tarnwick::tunnel::detail
