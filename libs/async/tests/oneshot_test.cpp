#include "velmora/async/oneshot.hpp"

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>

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

// send_in_place resumes the receiver on the sender's stack only when the sender runs on the receiver's own executor;
// anywhere else, and with plain send(), the receiver resumes later from its executor's queue. Either way it gets the
// value exactly once.
TEST(OneshotTest, SendInPlaceResumesAReceiverOfTheSendersOwnExecutorBeforeItReturns) {
  enum class From { kSameContext, kOtherContext, kOutsideAnyRun };
  struct Case {
    const char* what;
    bool in_place;
    From from;
    bool resumed_before_return;
  };
  const Case cases[] = {
      {"in place, sender on the receiver's context", true, From::kSameContext, true},
      {"plain send, sender on the receiver's context", false, From::kSameContext, false},
      {"in place, sender on another context", true, From::kOtherContext, false},
      {"in place, sender outside any run", true, From::kOutsideAnyRun, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    boost::asio::io_context context;
    boost::asio::io_context other;
    auto [tx, rx] = oneshot<int>();
    std::optional<int> got;
    auto waiting = spawn(context, [](OneshotReceiver<int>& r, std::optional<int>& out) -> awaitable<void> {
      auto v = co_await r.recv();
      if (v) out = *v;
    }(rx, got));
    drain(context);
    ASSERT_FALSE(got);
    std::optional<bool> seen_at_return;
    auto send = [&] {
      auto sent = c.in_place ? tx.send_in_place(7) : tx.send(7);
      EXPECT_TRUE(sent);
      seen_at_return = got.has_value();
    };
    switch (c.from) {
      case From::kSameContext:
        boost::asio::post(context, send);
        break;
      case From::kOtherContext:
        boost::asio::post(other, send);
        drain(other);
        break;
      case From::kOutsideAnyRun:
        send();
        break;
    }
    drain(context);
    ASSERT_TRUE(seen_at_return);
    EXPECT_EQ(*seen_at_return, c.resumed_before_return);
    ASSERT_TRUE(got);
    EXPECT_EQ(*got, 7);
    EXPECT_TRUE(waiting.is_finished());
  }
}

// A receiver that gave up (cancelled while waiting) is not resumed by a later send_in_place: the value comes back.
TEST(OneshotTest, SendInPlaceToACancelledReceiverHandsTheValueBack) {
  boost::asio::io_context context;
  auto [tx, rx] = oneshot<int>();
  bool resumed = false;
  auto waiting = spawn(context, [](OneshotReceiver<int> r, bool& flag) -> awaitable<void> {
    (void)co_await r.recv();
    flag = true;
  }(std::move(rx), resumed));
  drain(context);
  waiting.cancel();
  drain(context);
  std::optional<bool> refused;
  boost::asio::post(context, [&] {
    auto sent = tx.send_in_place(3);
    refused = !sent && sent.error().item == 3;
  });
  drain(context);
  ASSERT_TRUE(refused);
  EXPECT_TRUE(*refused);
  EXPECT_FALSE(resumed);
}

}  // namespace
}  // namespace velmora::async
