#pragma once
// How the tests of this library run a coroutine: velmora::testing::run_coro, returning as soon as the coroutine has
// finished (tasks still sleeping on a manual clock stay queued on the context), and a single pass over ready work.

#include <boost/asio/io_context.hpp>

#include "velmora/testing/run_coro.hpp"

namespace velmora::async::testing {

// Runs every ready handler, restarting the context first if an earlier run ran out of work (a stopped io_context
// would otherwise run nothing).
inline std::size_t drain(boost::asio::io_context& context) {
  if (context.stopped()) context.restart();
  return context.poll();
}

template <class T>
T run(boost::asio::io_context& context, boost::asio::awaitable<T> body) {
  return velmora::testing::run_coro(context, std::move(body), {.after_done = velmora::testing::AfterDone::Stop});
}

}  // namespace velmora::async::testing
