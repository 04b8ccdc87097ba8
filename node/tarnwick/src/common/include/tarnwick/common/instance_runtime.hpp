#pragma once
// How the thread of a network instance runs the instance's io_context (the launcher's instances and the test and
// benchmark nodes alike): all of the instance's tasks on this one thread, which keeps checking for work for a
// short while after each burst before it sleeps while traffic keeps coming back quickly (see
// velmora::async::run_with_spin for why and when).

#include <chrono>

#include <boost/asio/io_context.hpp>

#include "velmora/async/run_loop.hpp"

namespace tarnwick::common {

// Longer than a peer's turn-around of a small packet (its processing of a request and two crossings of the link,
// also on a loaded machine), so that the reply of a round trip finds the thread awake; short enough that a node
// with dense traffic spends little CPU on it (at most this much per lull; sparse traffic is never followed by it).
inline constexpr std::chrono::microseconds kInstanceRuntimeSpin{100};

// Runs `io` on the calling thread until it is stopped or out of work.
inline void run_instance_runtime(boost::asio::io_context& io) {
  velmora::async::run_with_spin(io, kInstanceRuntimeSpin);
}

}  // namespace tarnwick::common
