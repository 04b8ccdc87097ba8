#pragma once
// Runs an io_context's ready work until two polls in a row find nothing to run: whatever the test set off has
// reached its next real wait (a timer, a socket, a channel nobody fills), without any time passing.

#include <boost/asio/io_context.hpp>

namespace velmora::testing {

inline void settle(boost::asio::io_context& io) {
  int idle = 0;
  while (idle < 2) {
    io.restart();
    idle = io.poll() == 0 ? idle + 1 : 0;
  }
}

}  // namespace velmora::testing
