/*
 * Exercises the broadcast channel, in which each receiver reads every item at its own pace and a
 * receiver that falls too far behind is told how many items it lost. The tests up to the release
 * of kept items need no event loop, since send() and try_recv() return at once. The later ones run
 * receivers as coroutines on an io_context: spawn() starts them, drain() lets them reach their
 * wait, and only then does the test send, drop a sender or cancel. Dropping the last sender is
 * what ends the receiving loops.
 */
#include "velmora/async/broadcast.hpp"

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>

#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "recv_or_cancelled_race.hpp"
#include "run.hpp"
#include "velmora/async/clock.hpp"
#include "velmora/async/select.hpp"
#include "velmora/async/task.hpp"

namespace velmora::async {
namespace {

using boost::asio::awaitable;
using testing::drain;
using testing::run;

TEST(BroadcastTest, SlowReceiverIsToldTheExactLossAndResumesAtTheOldestKeptItem) {
  struct Case {
    std::size_t capacity;
    int sent;
    std::uint64_t missed;  // 0: no lag expected
    int first;             // first item received after the lag report
  };
  // With capacity 4 and items 0 to 10 sent, only 7, 8, 9 and 10 are kept, so 7 are missed and
  // reading resumes at item 7. Capacity 0 behaves as capacity 1: of items 0 and 1 the first is
  // lost.
  for (const Case& c : {Case{4, 3, 0, 0}, Case{4, 4, 0, 0}, Case{4, 5, 1, 1}, Case{4, 11, 7, 7}, Case{1, 3, 2, 2},
                        Case{0, 2, 1, 1}}) {
    SCOPED_TRACE("capacity " + std::to_string(c.capacity) + ", sent " + std::to_string(c.sent));
    auto [tx, rx] = broadcast<int>(c.capacity);
    for (int i = 0; i < c.sent; ++i) ASSERT_TRUE(tx.send(i));
    if (c.missed > 0) {
      // The loss is reported once, in place of an item; the read after it already returns the
      // oldest kept one.
      auto lag = rx.try_recv();
      ASSERT_FALSE(lag);
      EXPECT_EQ(lag.error(), (RecvError{RecvErrc::lagged, c.missed}));
    }
    for (int expected = c.first; expected < c.sent; ++expected) {
      auto item = rx.try_recv();
      ASSERT_TRUE(item) << "expected " << expected;
      EXPECT_EQ(*item, expected);
    }
    // It is "empty" and not "closed" because tx is still in scope.
    EXPECT_EQ(rx.try_recv().error().code, RecvErrc::empty);
  }
}

TEST(BroadcastTest, EveryReceiverSeesEveryItemSentAfterItSubscribed) {
  auto [tx, early] = broadcast<std::string>(8);
  ASSERT_TRUE(tx.send("a"));
  // Subscribed after "a" was sent, so its first item is "b" although "a" is still kept for the
  // early receiver.
  auto late = tx.subscribe();
  auto sent = tx.send("b");
  ASSERT_TRUE(sent);
  EXPECT_EQ(*sent, 2u) << "send reports how many receivers it reached";
  EXPECT_EQ(*early.try_recv(), "a");
  EXPECT_EQ(*early.try_recv(), "b");
  EXPECT_EQ(*late.try_recv(), "b");
  EXPECT_EQ(late.try_recv().error().code, RecvErrc::empty);
}

TEST(BroadcastTest, CloseRules) {
  // The last sender gone: what is kept is drained, then "closed".
  {
    auto [tx, rx] = broadcast<int>(4);
    // Each sender is dropped below by moving it into a block-local object, which dies at the
    // closing brace; a bare std::move would destroy nothing.
    auto copy = tx;
    ASSERT_TRUE(tx.send(1));
    { auto dropped = std::move(tx); }
    EXPECT_EQ(*rx.try_recv(), 1);
    EXPECT_EQ(rx.try_recv().error().code, RecvErrc::empty) << "a copy of the sender is still alive";
    { auto dropped = std::move(copy); }
    EXPECT_EQ(rx.try_recv().error().code, RecvErrc::closed);
  }
  // No receiver left: send hands the item back.
  {
    auto [tx, rx] = broadcast<std::string>(4);
    { auto dropped = std::move(rx); }
    auto sent = tx.send("nobody");
    ASSERT_FALSE(sent);
    EXPECT_EQ(sent.error().code, SendErrc::closed);
    EXPECT_EQ(sent.error().item, "nobody");
    EXPECT_EQ(tx.receiver_count(), 0u);
  }
}

TEST(BroadcastTest, KeptItemsAreReleasedOnceEveryReceiverReadThemOrLeft) {
  auto [tx, first] = broadcast<std::shared_ptr<int>>(4);
  auto second = tx.subscribe();
  auto item = std::make_shared<int>(5);
  ASSERT_TRUE(tx.send(item));
  // One reference is the test's own and one the channel's: the item is stored once, not once per
  // receiver.
  EXPECT_EQ(item.use_count(), 2);
  ASSERT_TRUE(first.try_recv());
  EXPECT_EQ(item.use_count(), 2) << "second has not read it yet";
  { auto gone = std::move(second); }
  EXPECT_EQ(item.use_count(), 1) << "the channel let go when the last reader left";
}

TEST(BroadcastTest, WaitingReceiversWakeOnSendAndOnClose) {
  boost::asio::io_context context;
  auto [tx, rx] = broadcast<int>(16);
  auto rx2 = tx.subscribe();
  // The receiver is taken by value so that it lives in the coroutine's frame. Capacity 16 holds
  // all three items, so a lag here is an error.
  auto collect = [](BroadcastReceiver<int> r) -> awaitable<std::vector<int>> {
    std::vector<int> got;
    for (;;) {
      auto item = co_await r.recv();
      if (!item) {
        if (item.error().code == RecvErrc::closed) break;
        throw std::runtime_error("unexpected lag");
      }
      got.push_back(*item);
    }
    co_return got;
  };
  auto a = spawn(context, collect(std::move(rx)));
  auto b = spawn(context, collect(std::move(rx2)));
  drain(context);
  for (int i = 0; i < 3; ++i) {
    ASSERT_TRUE(tx.send(i));
    // Lets both receivers take the item and wait again, so that every send has to wake them anew.
    drain(context);
  }
  { auto dropped = std::move(tx); }
  auto results = run(context, [&]() -> awaitable<std::pair<std::vector<int>, std::vector<int>>> {
    co_return std::pair{*co_await a.join(), *co_await b.join()};
  }());
  EXPECT_EQ(results.first, (std::vector<int>{0, 1, 2}));
  EXPECT_EQ(results.second, (std::vector<int>{0, 1, 2}));
}

// recv_or_cancelled: a lost race against a timer and a cancelled wait end with no value and no exception and take
// nothing; an item sent later is there for the next call, and the last sender's drop gives closed as a value.
TEST(BroadcastTest, RecvOrCancelledLosesWithoutTakingOrThrowing) {
  boost::asio::io_context context;
  ManualClock clock;
  clock.attach(context);
  auto [tx, rx] = broadcast<int>(4);
  run(context, testing::race_recv_or_cancelled_against_a_timer(clock, std::move(tx), rx, [](auto& s, int item) {
        return static_cast<bool>(s.send(item));
      }));

  auto [tx2, rx2] = broadcast<int>(4);
  // Three outcomes stay apart: the outer optional is empty until the coroutine stores something,
  // the inner one is empty for a cancelled wait, and otherwise it holds an item or an error.
  std::optional<std::optional<Result<int, RecvError>>> got;
  bool threw = false;
  auto receive = [](BroadcastReceiver<int>& r, auto& out, bool& failed) -> awaitable<void> {
    try {
      out = co_await r.recv_or_cancelled();
    } catch (...) {
      failed = true;
    }
  };
  auto waiting = spawn(context, receive(rx2, got, threw));
  drain(context);
  // Resetting the handle cancels the task; the drain before it made sure that it was already
  // waiting, and the one after lets it run to its end.
  waiting.reset();
  drain(context);
  EXPECT_FALSE(threw);
  ASSERT_TRUE(got.has_value()) << "the receiver ended";
  EXPECT_FALSE(got->has_value()) << "a cancelled wait has no value";
  ASSERT_TRUE(tx2.send(3));
  auto later = rx2.try_recv();
  ASSERT_TRUE(later) << "the cancelled wait took nothing";
  EXPECT_EQ(*later, 3);
}

TEST(BroadcastTest, FanOutFromAnotherThread) {
  constexpr int kItems = 20000;
  boost::asio::io_context context;
  auto [tx, rx] = broadcast<int>(64);
  std::vector<BroadcastReceiver<int>> receivers;
  receivers.push_back(std::move(rx));
  // All four receivers exist before the producer starts, so each must account for all 20000 items.
  for (int i = 0; i < 3; ++i) receivers.push_back(tx.subscribe());
  // Each receiver counts what it got plus what it was told it lost: together they must cover every item.
  std::vector<TaskHandle<std::uint64_t>> tasks;
  for (auto& r : receivers) {
    tasks.push_back(spawn(context, [](BroadcastReceiver<int> receiver) -> awaitable<std::uint64_t> {
      std::uint64_t seen = 0;
      int last = -1;
      for (;;) {
        auto item = co_await receiver.recv();
        if (item) {
          // Gaps are allowed, since a lag skips items, but a repeated or older item is not.
          if (*item <= last) throw std::runtime_error("out of order");
          last = *item;
          ++seen;
        } else if (item.error().code == RecvErrc::lagged) {
          // A receiver that read 10 items and is then told it missed 100 stands at 110, and its
          // next item is number 110.
          seen += item.error().missed;
        } else {
          break;
        }
      }
      co_return seen;
    }(std::move(r))));
  }
  // The thread owns the only sender, which goes away with the closure when the loop ends; that
  // closes the channel and lets the receivers return their totals.
  std::thread producer([sender = std::move(tx)]() mutable {
    for (int i = 0; i < kItems; ++i) (void)sender.send(i);
  });
  auto totals = run(context, [&]() -> awaitable<std::vector<std::uint64_t>> {
    std::vector<std::uint64_t> out;
    for (auto& t : tasks) out.push_back(*co_await t.join());
    co_return out;
  }());
  producer.join();
  for (auto total : totals) EXPECT_EQ(total, static_cast<std::uint64_t>(kItems));
}

}  // namespace
}  // namespace velmora::async
