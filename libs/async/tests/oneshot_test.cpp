#include "velmora/async/oneshot.hpp"

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>

#include <string>
#include <thread>

#include "run.hpp"
#include "velmora/async/task.hpp"

namespace velmora::async {
namespace {

using boost::asio::awaitable;
using testing::drain;
using testing::run;

TEST(OneshotTest, CloseRules) {
  // Sent once: received once, then closed; a second send hands its value back.
  {
    auto [tx, rx] = oneshot<std::string>();
    ASSERT_TRUE(tx.send("first"));
    auto again = tx.send("second");
    ASSERT_FALSE(again);
    EXPECT_EQ(again.error().item, "second");
    EXPECT_EQ(*rx.try_recv(), "first");
    EXPECT_EQ(rx.try_recv().error().code, RecvErrc::closed);
  }
  // Sender gone without sending: closed.
  {
    auto [tx, rx] = oneshot<int>();
    EXPECT_EQ(rx.try_recv().error().code, RecvErrc::empty);
    { auto dropped = std::move(tx); }
    EXPECT_EQ(rx.try_recv().error().code, RecvErrc::closed);
  }
  // Receiver gone or closed: the value comes back.
  {
    auto [tx, rx] = oneshot<int>();
    rx.close();
    EXPECT_TRUE(tx.is_closed());
    auto sent = tx.send(3);
    ASSERT_FALSE(sent);
    EXPECT_EQ(sent.error().code, SendErrc::closed);
    EXPECT_EQ(sent.error().item, 3);
  }
}

TEST(OneshotTest, RecvWaitsForASendFromAnotherThread) {
  boost::asio::io_context context;
  auto [tx, rx] = oneshot<int>();
  std::thread sender([tx = std::move(tx)]() mutable { (void)tx.send(99); });
  auto value = run(context, [](OneshotReceiver<int> r) -> awaitable<Result<int, RecvError>> {
    co_return co_await r.recv();
  }(std::move(rx)));
  sender.join();
  ASSERT_TRUE(value);
  EXPECT_EQ(*value, 99);
}

TEST(OneshotTest, WaitingRecvSeesTheSenderLeave) {
  boost::asio::io_context context;
  auto [tx, rx] = oneshot<int>();
  auto waiting = spawn(context, [](OneshotReceiver<int>& r) -> awaitable<Result<int, RecvError>> {
    co_return co_await r.recv();
  }(rx));
  drain(context);
  { auto dropped = std::move(tx); }
  auto outcome = run(context, waiting.join());
  ASSERT_TRUE(outcome);
  ASSERT_FALSE(*outcome);
  EXPECT_EQ(outcome->error().code, RecvErrc::closed);
}

}  // namespace
}  // namespace velmora::async
