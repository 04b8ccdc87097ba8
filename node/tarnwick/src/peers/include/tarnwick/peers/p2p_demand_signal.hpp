#pragma once
// The peer manager's demand notifier: raised when traffic wants a direct connection that is not there, it wakes the
// per-peer task managers (hole punchers, direct connector) so that they look at their wish lists at once.
//
// The version is the notifier's own notify_all() count, so it is incremented before every wake-up and a waiter that
// read it before checking cannot miss a raise that came in between (wait_changed returns at once).

#include <cstdint>

#include <boost/asio/awaitable.hpp>

#include "velmora/async/notifier.hpp"

namespace tarnwick::peers {

class P2pDemandSignal {
 public:
  // Increments version() and wakes every waiter.
  void raise() { notify_.notify_all(); }
  // Starts at 0; one more per raise().
  std::uint64_t version() const { return notify_.version(); }
  // Returns at once when version() != seen, else at the next raise().
  boost::asio::awaitable<void> wait_changed(std::uint64_t seen) { return notify_.wait_changed(seen); }

 private:
  velmora::async::Notifier notify_;
};

}  // namespace tarnwick::peers
