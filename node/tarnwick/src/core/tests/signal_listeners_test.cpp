#include "tarnwick/core/signal_listeners.hpp"

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>

namespace tarnwick::core {
namespace {

TEST(SignalListeners, AListenerTheSystemRefusesIsAnError) {
  boost::asio::io_context io;
  boost::asio::signal_set signals(io);
  // No signal has the number 0 or a number past the last real-time signal.
  for (int number : {0, 4096}) {
    auto added = add_signal_listener(signals, number, "failed to install the interrupt listener");
    ASSERT_FALSE(added) << number;
    const auto chain = added.error().chain();
    ASSERT_EQ(chain.size(), 2u);
    EXPECT_EQ(chain[0], "failed to install the interrupt listener");
    EXPECT_EQ(chain[1], "Invalid argument");
  }
  EXPECT_TRUE(install_signal_listeners(signals));
}

}  // namespace
}  // namespace tarnwick::core
