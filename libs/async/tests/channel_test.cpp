#include "velmora/async/channel.hpp"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>

#include <memory>
#include <optional>
#include <span>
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

TEST(ChannelTest, TrySendFillsToCapacityThenReportsFullWithTheItem) {
  struct Case {
    std::size_t capacity;
    std::size_t accepted;  // how many try_sends succeed before "full"
  };
  for (const Case& c : {Case{1, 1}, Case{3, 3}, Case{0, 1}}) {
    auto [tx, rx] = channel<std::string>(c.capacity);
    for (std::size_t i = 0; i < c.accepted; ++i) {
      ASSERT_TRUE(tx.try_send("item" + std::to_string(i))) << "capacity " << c.capacity;
    }
    auto full = tx.try_send("extra");
    ASSERT_FALSE(full);
    EXPECT_EQ(full.error().code, SendErrc::full);
    EXPECT_EQ(full.error().item, "extra");
    EXPECT_EQ(rx.size(), c.accepted);
    ASSERT_TRUE(rx.try_recv());
    EXPECT_TRUE(tx.try_send("again")) << "a received item frees its slot";
  }
}

// A burst goes in and comes out under one lock each: in order, only as far as there is room or as asked, and a
// waiting sender's item takes a slot the burst's receipt frees.
TEST(ChannelTest, BurstsGoInAsFarAsThereIsRoomAndComeOutInOrder) {
  auto [tx, rx] = channel<std::string>(3);
  std::vector<std::string> burst = {"a", "b", "c", "d"};
  EXPECT_EQ(tx.try_send_some(std::span<std::string>(burst)), 3u);
  EXPECT_EQ(burst[3], "d");  // left to the caller
  EXPECT_EQ(tx.try_send_some(std::span<std::string>(burst).subspan(3)), 0u);  // full
  std::vector<std::string> out = {"kept"};
  auto two = rx.try_recv_some(out, 2);
  ASSERT_TRUE(two);
  EXPECT_EQ(*two, 2u);
  EXPECT_EQ(out, (std::vector<std::string>{"kept", "a", "b"}));
  EXPECT_EQ(tx.try_send_some(std::span<std::string>(burst).subspan(3)), 1u);
  out.clear();
  auto rest = rx.try_recv_some(out, 10);
  ASSERT_TRUE(rest);
  EXPECT_EQ(out, (std::vector<std::string>{"c", "d"}));
  auto none = rx.try_recv_some(out, 10);
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().code, RecvErrc::empty);
  // Closed: nothing goes in, and an empty closed channel says so.
  rx.close();
  std::vector<std::string> late = {"x"};
  EXPECT_EQ(tx.try_send_some(std::span<std::string>(late)), 0u);
  EXPECT_EQ(late[0], "x");
  auto closed = rx.try_recv_some(out, 10);
  ASSERT_FALSE(closed);
  EXPECT_EQ(closed.error().code, RecvErrc::closed);
}

// A sender waiting on a full channel gets its slot when a burst is taken, behind the burst.
TEST(ChannelTest, ABurstTakenFreesSlotsForWaitingSendersInOrder) {
  boost::asio::io_context io;
  auto [tx, rx] = channel<int>(2);
  ASSERT_TRUE(tx.try_send(1));
  ASSERT_TRUE(tx.try_send(2));
  bool sent = false;
  boost::asio::co_spawn(
      io,
      [](Sender<int> s, bool& done) -> awaitable<void> {
        auto r = co_await s.send(3);
        done = static_cast<bool>(r);
      }(tx, sent),
      boost::asio::detached);
  drain(io);
  EXPECT_FALSE(sent);
  std::vector<int> out;
  ASSERT_TRUE(rx.try_recv_some(out, 2));
  drain(io);
  EXPECT_TRUE(sent);
  ASSERT_TRUE(rx.try_recv_some(out, 5));
  EXPECT_EQ(out, (std::vector<int>{1, 2, 3}));
}

TEST(ChannelTest, CloseRules) {
  // Last sender gone: buffered items still arrive, then "closed".
  {
    auto [tx, rx] = channel<int>(4);
    ASSERT_TRUE(tx.try_send(1));
    ASSERT_TRUE(tx.try_send(2));
    { auto dropped = std::move(tx); }
    EXPECT_EQ(*rx.try_recv(), 1);
    EXPECT_EQ(*rx.try_recv(), 2);
    EXPECT_EQ(rx.try_recv().error().code, RecvErrc::closed);
  }
  // A copy keeps the channel open until it is gone too.
  {
    auto [tx, rx] = channel<int>(4);
    auto copy = tx;
    { auto dropped = std::move(tx); }
    EXPECT_EQ(rx.try_recv().error().code, RecvErrc::empty);
    { auto dropped = std::move(copy); }
    EXPECT_EQ(rx.try_recv().error().code, RecvErrc::closed);
  }
  // Receiver gone: sends fail and hand the item back.
  {
    auto [tx, rx] = unbounded_channel<std::string>();
    { auto dropped = std::move(rx); }
    EXPECT_TRUE(tx.is_closed());
    auto sent = tx.send("lost?");
    ASSERT_FALSE(sent);
    EXPECT_EQ(sent.error().code, SendErrc::closed);
    EXPECT_EQ(sent.error().item, "lost?");
  }
  // Receiver closed itself: no more sends, but what was buffered is still there.
  {
    auto [tx, rx] = channel<int>(2);
    ASSERT_TRUE(tx.try_send(7));
    rx.close();
    EXPECT_EQ(tx.try_send(8).error().code, SendErrc::closed);
    EXPECT_EQ(*rx.try_recv(), 7);
    EXPECT_EQ(rx.try_recv().error().code, RecvErrc::closed);
  }
}

TEST(ChannelTest, RecvWaitsForASendAndClosedWakesTheWaiter) {
  boost::asio::io_context context;
  auto [tx, rx] = channel<int>(1);
  auto result = run(context, [&]() -> awaitable<std::vector<int>> {
    auto executor = co_await boost::asio::this_coro::executor;
    auto producer = spawn(executor, [](Sender<int> sender) -> awaitable<void> {
      for (int i = 0; i < 5; ++i) {
        auto sent = co_await sender.send(i);
        if (!sent) throw std::runtime_error("send failed");
      }
    }(std::move(tx)));
    std::vector<int> got;
    for (;;) {
      auto item = co_await rx.recv();
      if (!item) {
        EXPECT_EQ(item.error().code, RecvErrc::closed);
        break;
      }
      got.push_back(*item);
    }
    auto joined = co_await producer.join();
    EXPECT_TRUE(joined);
    co_return got;
  }());
  EXPECT_EQ(result, (std::vector<int>{0, 1, 2, 3, 4}));
}

TEST(ChannelTest, AWaitingRecvWakesForAnUnboundedSendAndForItsOwnClose) {
  boost::asio::io_context context;
  auto [tx, rx] = unbounded_channel<int>();
  auto receive = [](Receiver<int>& r) -> awaitable<Result<int, RecvError>> { co_return co_await r.recv(); };
  auto first = spawn(context, receive(rx));
  drain(context);
  ASSERT_TRUE(tx.send(5));
  auto got = run(context, first.join());
  ASSERT_TRUE(got && *got);
  EXPECT_EQ(**got, 5);
  // close() from elsewhere while the receiver waits: it wakes with "closed" though a sender is still alive.
  auto second = spawn(context, receive(rx));
  drain(context);
  rx.close();
  auto closed = run(context, second.join());
  ASSERT_TRUE(closed);
  ASSERT_FALSE(*closed);
  EXPECT_EQ(closed->error().code, RecvErrc::closed);
  EXPECT_EQ(tx.send(6).error().code, SendErrc::closed);
}

TEST(ChannelTest, WaitingSendersAreServedInOrderAndClosedReturnsTheirItems) {
  boost::asio::io_context context;
  auto [tx, rx] = channel<int>(1);
  ASSERT_TRUE(tx.try_send(0));
  std::vector<Result<void, SendError<int>>> outcomes;
  TaskSet<void> senders(context);
  for (int i = 1; i <= 3; ++i) {
    senders.spawn([](Sender<int> sender, int value, auto* out) -> awaitable<void> {
      out->push_back(co_await sender.send(value));
    }(tx, i, &outcomes));
  }
  drain(context);  // all three are now waiting, in order
  EXPECT_EQ(*rx.try_recv(), 0);
  drain(context);
  EXPECT_EQ(*rx.try_recv(), 1) << "the first waiting sender took the freed slot";
  drain(context);
  ASSERT_EQ(outcomes.size(), 2u);
  EXPECT_TRUE(outcomes[0]);
  EXPECT_TRUE(outcomes[1]);
  // Now sender 3 waits, 2 is buffered. Dropping the receiver wakes sender 3 with its item.
  { auto dropped = std::move(rx); }
  drain(context);
  ASSERT_EQ(outcomes.size(), 3u);
  ASSERT_FALSE(outcomes[2]);
  EXPECT_EQ(outcomes[2].error().code, SendErrc::closed);
  EXPECT_EQ(outcomes[2].error().item, 3);
}

TEST(ChannelTest, CancelledRecvTakesNothing) {
  auto receive = [](Receiver<int>& r) -> awaitable<int> { co_return *co_await r.recv(); };
  // Cancelled while waiting, item sent later.
  {
    boost::asio::io_context context;
    auto [tx, rx] = channel<int>(4);
    auto waiting = spawn(context, receive(rx));
    drain(context);
    waiting.reset();
    drain(context);
    ASSERT_TRUE(tx.try_send(1));
    EXPECT_EQ(*rx.try_recv(), 1);
  }
  // Woken by a send and cancelled in the same moment, before it runs again: it gives up and the item stays.
  {
    boost::asio::io_context context;
    auto [tx, rx] = channel<int>(4);
    auto waiting = spawn(context, receive(rx));
    drain(context);
    waiting.reset();
    ASSERT_TRUE(tx.try_send(42));
    drain(context);
    auto item = rx.try_recv();
    ASSERT_TRUE(item) << "the item stays in the channel";
    EXPECT_EQ(*item, 42);
  }
}

// recv_or_cancelled: cancelled while it waits (the item sent after the cancellation ran) or in the same moment a send
// woke it (before it ran again), it ends with no value and no exception, and the item stays in the channel.
TEST(ChannelTest, RecvOrCancelledEndsWithNoValueAndTakesNothing) {
  for (const bool woken_at_once : {false, true}) {
    SCOPED_TRACE(woken_at_once ? "woken and cancelled at once" : "cancelled while waiting");
    boost::asio::io_context context;
    auto [tx, rx] = channel<int>(4);
    std::optional<std::optional<Result<int, RecvError>>> got;
    bool threw = false;
    auto receive = [](Receiver<int>& r, auto& out, bool& failed) -> awaitable<void> {
      try {
        out = co_await r.recv_or_cancelled();
      } catch (...) {
        failed = true;
      }
    };
    auto waiting = spawn(context, receive(rx, got, threw));
    drain(context);
    waiting.reset();
    if (!woken_at_once) drain(context);
    ASSERT_TRUE(tx.try_send(42));
    drain(context);
    EXPECT_FALSE(threw);
    ASSERT_TRUE(got.has_value()) << "the receiver ended";
    EXPECT_FALSE(got->has_value()) << "a cancelled wait has no value";
    auto item = rx.try_recv();
    ASSERT_TRUE(item) << "the item stays in the channel";
    EXPECT_EQ(*item, 42);
  }
}

// In a select against a timer: the timer's win leaves the item that comes later to the next call; an item that is
// there wins; the last sender's drop gives closed as a value.
TEST(ChannelTest, RecvOrCancelledRacesATimer) {
  boost::asio::io_context context;
  ManualClock clock;
  clock.attach(context);
  auto [tx, rx] = channel<int>(4);
  run(context, testing::race_recv_or_cancelled_against_a_timer(clock, std::move(tx), rx, [](auto& s, int item) {
        return static_cast<bool>(s.try_send(item));
      }));
}

TEST(ChannelTest, SendersOnOtherThreadsDeliverEverythingInPerSenderOrder) {
  constexpr int kThreads = 4;
  constexpr int kItems = 5000;
  boost::asio::io_context receiver_context;
  auto [tx, rx] = channel<std::pair<int, int>>(8);
  auto [utx, urx] = unbounded_channel<int>();

  // Each sender thread runs its own io_context, which must outlive the receiver's wake-ups posted to it.
  std::vector<std::unique_ptr<boost::asio::io_context>> contexts;
  for (int t = 0; t < kThreads; ++t) contexts.push_back(std::make_unique<boost::asio::io_context>());
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([t, &own = *contexts[t], sender = tx, usender = utx]() mutable {
      run(own, [](Sender<std::pair<int, int>> s, int id) -> awaitable<void> {
        for (int i = 0; i < kItems; ++i) {
          if (!co_await s.send({id, i})) throw std::runtime_error("send failed");
        }
      }(std::move(sender), t));
      for (int i = 0; i < kItems; ++i) (void)usender.send(i);
    });
  }
  { auto dropped = std::move(tx); }
  { auto dropped = std::move(utx); }

  std::vector<int> next(kThreads, 0);
  int total = run(receiver_context, [&]() -> awaitable<int> {
    int count = 0;
    for (;;) {
      auto item = co_await rx.recv();
      if (!item) break;
      auto [id, i] = *item;
      EXPECT_EQ(i, next[id]) << "sender " << id;
      next[id] = i + 1;
      ++count;
    }
    co_return count;
  }());
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(total, kThreads * kItems);
  int unbounded = 0;
  while (urx.try_recv()) ++unbounded;
  EXPECT_EQ(unbounded, kThreads * kItems);
  EXPECT_EQ(urx.try_recv().error().code, RecvErrc::closed);
}

TEST(ChannelTest, ItemsLeftInADroppedChannelAreDestroyed) {
  auto tracker = std::make_shared<int>(0);
  {
    auto [tx, rx] = channel<std::shared_ptr<int>>(4);
    ASSERT_TRUE(tx.try_send(tracker));
    EXPECT_EQ(tracker.use_count(), 2);
  }
  EXPECT_EQ(tracker.use_count(), 1);
}

// The in-place sends resume a receiver of the sender's own executor before they return, and only that one; plain
// sends never do. Every item arrives once, in order.
TEST(ChannelTest, InPlaceSendsResumeAReceiverOfTheSendersOwnExecutorBeforeTheyReturn) {
  enum class How { kTrySendInPlace, kSendInPlace, kTrySend, kSend };
  struct Case {
    const char* what;
    How how;
    bool other_context;
    bool resumed_before_return;
  };
  const Case cases[] = {
      {"try_send_in_place on the receiver's context", How::kTrySendInPlace, false, true},
      {"send_in_place on the receiver's context", How::kSendInPlace, false, true},
      {"try_send on the receiver's context", How::kTrySend, false, false},
      {"send on the receiver's context", How::kSend, false, false},
      {"try_send_in_place on another context", How::kTrySendInPlace, true, false},
      {"send_in_place on another context", How::kSendInPlace, true, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    boost::asio::io_context context;
    boost::asio::io_context other;
    auto [tx, rx] = channel<int>(4);
    std::vector<int> got;
    auto receiving = spawn(context, [](Receiver<int>& r, std::vector<int>& out) -> awaitable<void> {
      for (int i = 0; i < 2; ++i) {
        auto v = co_await r.recv();
        if (v) out.push_back(*v);
      }
    }(rx, got));
    drain(context);
    std::vector<std::size_t> seen_at_return;
    auto sending = [&, sender = tx]() mutable -> awaitable<void> {
      for (int item : {1, 2}) {
        switch (c.how) {
          case How::kTrySendInPlace: EXPECT_TRUE(sender.try_send_in_place(item)); break;
          case How::kSendInPlace: EXPECT_TRUE(co_await sender.send_in_place(item)); break;
          case How::kTrySend: EXPECT_TRUE(sender.try_send(item)); break;
          case How::kSend: EXPECT_TRUE(co_await sender.send(item)); break;
        }
        seen_at_return.push_back(got.size());
      }
    };
    boost::asio::co_spawn(c.other_context ? other : context, sending(), boost::asio::detached);
    if (c.other_context) drain(other);
    drain(context);
    ASSERT_EQ(seen_at_return.size(), 2u);
    if (c.resumed_before_return) {
      EXPECT_EQ(seen_at_return, (std::vector<std::size_t>{1, 2}));
    } else {
      EXPECT_EQ(seen_at_return[0], 0u);
    }
    EXPECT_EQ(got, (std::vector<int>{1, 2}));
    EXPECT_TRUE(receiving.is_finished());
  }
}

// A receiver that waits in wait_nonempty() with a plain taker offered: an in-place send on its own thread that finds
// the channel empty goes to the taker by a plain call, before the send returns, and leaves the receiver waiting;
// anything else goes through the buffer and wakes the receiver. Every item arrives once, in order.
TEST(ChannelTest, AnInPlaceSendHandsItsItemToTheWaitingReceiversPlainTaker) {
  using Took = PlainTaker<int>::Took;
  enum class Send { kTrySendInPlace, kTrySend, kFromOtherContext };
  struct Case {
    const char* what;
    Send how;
    Took answer;
    bool offered;               // the taker is offered (or else offered and withdrawn before the loop starts)
    bool bare_wait;             // the receiver waits in wait_nonempty() (or else in recv())
    bool send_in_call;          // the taker sends item 2 itself, from inside its call for item 1
    std::vector<int> taken;     // by the taker
    std::vector<int> received;  // by the receiver's loop
    int resumes;                // of the receiver's bare wait
  };
  const Case cases[] = {
      {"taken by the call", Send::kTrySendInPlace, Took::Done, true, true, false, {1, 2}, {}, 0},
      {"declined", Send::kTrySendInPlace, Took::Declined, true, true, false, {1, 2}, {1, 2}, 2},
      {"a plain try_send", Send::kTrySend, Took::Done, true, true, false, {}, {1, 2}, 1},
      {"sent from another thread", Send::kFromOtherContext, Took::Done, true, true, false, {}, {1, 2}, 1},
      {"offer withdrawn", Send::kTrySendInPlace, Took::Done, false, true, false, {}, {1, 2}, 2},
      {"receiver inside recv()", Send::kTrySendInPlace, Took::Done, true, false, false, {}, {1, 2}, 0},
      {"a send from inside the call", Send::kTrySendInPlace, Took::Done, true, true, true, {1}, {2}, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    boost::asio::io_context context;
    boost::asio::io_context other;
    auto [tx, rx] = channel<int>(4);
    struct Taker final : PlainTaker<int> {
      Took answer = Took::Done;
      std::optional<Sender<int>> inner;  // sends 2 from inside the call, once
      std::vector<int> taken;
      Took take(int& item) override {
        taken.push_back(item);
        if (inner) {
          EXPECT_TRUE(inner->try_send_in_place(2));
          inner.reset();
        }
        return answer;
      }
    } taker;
    taker.answer = c.answer;
    if (c.send_in_call) taker.inner = tx;
    if (!c.offered) {
      rx.offer_plain_taker(&taker, context.get_executor());
      rx.offer_plain_taker(nullptr, {});
    }
    std::vector<int> received;
    int resumes = 0;
    auto loop = [](Receiver<int>& r, PlainTaker<int>& t, bool offer_it, bool bare, std::vector<int>& out,
                   int& woken) -> awaitable<void> {
      const auto executor = co_await boost::asio::this_coro::executor;
      std::optional<PlainTakerOffer<int>> offer;
      if (offer_it) offer.emplace(r, t, executor);
      while (!bare) {
        auto v = co_await r.recv();
        if (!v) co_return;
        out.push_back(*v);
      }
      for (;;) {
        auto v = r.try_recv();
        if (v) {
          out.push_back(*v);
          continue;
        }
        if (v.error().code == RecvErrc::closed) co_return;
        co_await r.wait_nonempty();
        ++woken;
      }
    };
    auto receiving = spawn(context, loop(rx, taker, c.offered, c.bare_wait, received, resumes));
    drain(context);
    std::vector<std::size_t> taken_at_return;
    auto sending = [&, sender = tx]() mutable -> awaitable<void> {
      for (int item : c.send_in_call ? std::vector<int>{1} : std::vector<int>{1, 2}) {
        EXPECT_TRUE(c.how == Send::kTrySend ? sender.try_send(item) : sender.try_send_in_place(item));
        taken_at_return.push_back(taker.taken.size());
      }
      co_return;
    };
    boost::asio::co_spawn(c.how == Send::kFromOtherContext ? other : context, sending(), boost::asio::detached);
    if (c.how == Send::kFromOtherContext) drain(other);
    drain(context);
    EXPECT_EQ(taker.taken, c.taken);
    EXPECT_EQ(received, c.received);
    EXPECT_EQ(resumes, c.resumes);
    if (c.taken.size() == 2) {
      EXPECT_EQ(taken_at_return, (std::vector<std::size_t>{1, 2}));
    }
    EXPECT_FALSE(receiving.is_finished());
    // Closing still ends the loop, which withdraws its offer on the way out.
    rx.close();
    drain(context);
    EXPECT_TRUE(receiving.is_finished());
  }
}

// A waiting loop's frame may be destroyed after its Receiver (an io_context torn down last): its offer then
// withdraws from the closed channel, and a send finds the channel closed instead of calling the taker.
TEST(ChannelTest, AnOfferOutlivesItsReceiver) {
  struct Taker final : PlainTaker<int> {
    int calls = 0;
    Took take(int&) override {
      ++calls;
      return Took::Done;
    }
  } taker;
  boost::asio::io_context context;
  auto [tx, rx] = channel<int>(4);
  std::optional<Receiver<int>> receiver(std::move(rx));
  std::optional<PlainTakerOffer<int>> offer;
  offer.emplace(*receiver, taker, context.get_executor());
  receiver.reset();
  auto sent = tx.try_send_in_place(1);
  ASSERT_FALSE(sent);
  EXPECT_EQ(sent.error().code, SendErrc::closed);
  offer.reset();
  EXPECT_EQ(taker.calls, 0);
}

}  // namespace
}  // namespace velmora::async
