#pragma once
// The race every receiver's recv_or_cancelled() is made for, checked the same way for each kind of channel: a timer
// that wins takes nothing (the item sent afterwards is there for the next call), an item that is there wins, and the
// last sender's drop gives closed as a value.

#include <gtest/gtest.h>

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <utility>
#include <variant>

#include "velmora/async/clock.hpp"
#include "velmora/async/errors.hpp"
#include "velmora/async/select.hpp"

namespace velmora::async::testing {

// `send(sender, item)` offers one item and says whether it was taken.
template <class Sender, class Receiver, class Send>
boost::asio::awaitable<void> race_recv_or_cancelled_against_a_timer(Clock& clock, Sender sender, Receiver& receiver,
                                                                    Send send) {
  auto lost = co_await select(receiver.recv_or_cancelled(), clock.sleep_for(Duration::zero()));
  EXPECT_EQ(lost.index(), 1u);
  EXPECT_TRUE(send(sender, 7));
  auto won = co_await select(receiver.recv_or_cancelled(), clock.sleep_for(std::chrono::hours(1)));
  EXPECT_EQ(won.index(), 0u);
  if (won.index() == 0) {
    const auto& item = std::get<0>(won);
    EXPECT_TRUE(item.has_value() && item->has_value());
    if (item.has_value() && item->has_value()) {
      EXPECT_EQ(**item, 7);
    }
  }
  { auto gone = std::move(sender); }
  auto closed = co_await receiver.recv_or_cancelled();
  EXPECT_TRUE(closed.has_value() && !*closed);
  if (closed.has_value() && !*closed) {
    EXPECT_EQ(closed->error().code, RecvErrc::closed);
  }
}

}  // namespace velmora::async::testing
