// The frame-less waits: Notifier::wait_alone, Receiver::wait_nonempty and OneshotReceiver::wait_ready, awaited in
// coroutines. What they must keep
// of the coroutine forms: the permit and wake rules, cancellation (nothing taken, nothing lost), the waiter's own
// primitive or io_context going away, and the waiter record being reused wait after wait.
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include <atomic>
#include <memory>
#include <optional>
#include <thread>
#include <vector>

#include "run.hpp"
#include "velmora/async/channel.hpp"
#include "velmora/async/notifier.hpp"
#include "velmora/async/oneshot.hpp"
#include "velmora/async/task.hpp"

namespace velmora::async {
namespace {

using boost::asio::awaitable;
using testing::drain;

// Waits `rounds` times by wait_alone, counting each wake-up and each abort.
awaitable<void> wait_alone_counting(Notifier& n, int rounds, int& woken, int& aborted) {
  // A later round starts only after the one before it was woken, so `woken` is also the number of
  // rounds completed.
  for (int i = 0; i < rounds; ++i) {
    try {
      co_await n.wait_alone();
    } catch (const boost::system::system_error& e) {
      if (e.code() == boost::asio::error::operation_aborted) ++aborted;
      // Rethrown to leave the loop: the rounds left are not tried, and one call adds at most one
      // abort.
      throw;
    }
    ++woken;
  }
}

// Each case gets its own context and notifier. The reader is first run until it waits (or takes
// the stored permit), then the wake comes from a coroutine on the same context, and a second wait
// at the end shows whether a permit was left.
TEST(BareWaitTest, WaitAloneKeepsTheNotifiersPermitAndWakeRules) {
  enum class Wake { kPermitBefore, kNotifyOne, kNotifyTwice, kNotifyOneInPlace, kNotifyAll, kNone };
  struct Case {
    const char* what;
    Wake wake;
    int woken_at_notify_return;  // in-place wakes resume the reader before the notify returns
    int woken;
    bool permit_left;  // a later wait returns at once
  };
  const Case cases[] = {
      {"a permit stored before is taken", Wake::kPermitBefore, 0, 1, false},
      {"notify_one wakes it and leaves no permit", Wake::kNotifyOne, 0, 1, false},
      {"of two notify_one, one wakes it and one is kept", Wake::kNotifyTwice, 0, 1, true},
      {"notify_one_in_place resumes it before returning", Wake::kNotifyOneInPlace, 1, 1, false},
      {"notify_all wakes it and stores no permit", Wake::kNotifyAll, 0, 1, false},
      {"without a notify it keeps waiting", Wake::kNone, 0, 0, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Declared before the notifier and so destroyed after it: a waiter still queued when the
    // notifier goes away is aborted while its context exists.
    boost::asio::io_context context;
    Notifier notifier;
    if (c.wake == Wake::kPermitBefore) notifier.notify_one();
    int woken = 0;
    int aborted = 0;
    auto reader = spawn(context, wait_alone_counting(notifier, 1, woken, aborted));
    // Runs the reader up to its wait, so that the notify below finds it queued and does not just
    // store a permit.
    drain(context);
    // No case expects -1, so a notifying coroutine that never ran would fail the check below.
    int woken_at_return = -1;
    // The notify is made from inside the context. While this coroutine runs, the reader can only
    // have moved on if it was resumed within the notify call itself, which is what woken_at_return
    // records. The lambda has a name and outlives the drain, so its captures stay valid.
    auto notifying = [&]() -> awaitable<void> {
      switch (c.wake) {
        case Wake::kNotifyOne: notifier.notify_one(); break;
        case Wake::kNotifyTwice:
          notifier.notify_one();
          notifier.notify_one();
          break;
        case Wake::kNotifyOneInPlace: notifier.notify_one_in_place(); break;
        case Wake::kNotifyAll: notifier.notify_all(); break;
        case Wake::kPermitBefore:
        case Wake::kNone: break;
      }
      woken_at_return = woken;
      co_return;
    };
    boost::asio::co_spawn(context, notifying(), boost::asio::detached);
    drain(context);
    // With the permit stored beforehand the reader was done before the notifying coroutine
    // started, so the count seen there is 1 and says nothing about a notify.
    if (c.wake != Wake::kPermitBefore) {
      EXPECT_EQ(woken_at_return, c.woken_at_notify_return);
    }
    EXPECT_EQ(woken, c.woken);
    if (c.woken == 0) {
      // Still waiting (one wait_alone at a time): a notify now wakes it.
      notifier.notify_one();
      drain(context);
      EXPECT_EQ(woken, 1);
      continue;
    }
    // A second wait tells whether a permit was left behind.
    int later = 0;
    // After two notifies the first went to the reader and the second was stored, so this wait ends
    // at once and `later` is 1. In the other cases nothing is stored and it stays queued.
    auto second = spawn(context, wait_alone_counting(notifier, 1, later, aborted));
    drain(context);
    EXPECT_EQ(later, c.permit_left ? 1 : 0);
    EXPECT_EQ(aborted, 0);
  }
}

// The waiter of wait_alone queues with the coroutine waits, oldest first.
TEST(BareWaitTest, WaitAloneQueuesBehindOlderWaitsAndNotifyOneWakesTheOldest) {
  boost::asio::io_context context;
  Notifier notifier;
  std::vector<const char*> order;
  // The coroutine takes its references as parameters, not captures: the unnamed lambda is gone
  // after this statement, while the parameters live in the coroutine's frame.
  auto older = spawn(context, [](Notifier& n, std::vector<const char*>& out) -> awaitable<void> {
    co_await n.wait();
    out.push_back("wait");
  }(notifier, order));
  // Drained between the two spawns, so the plain wait is certain to be queued before wait_alone.
  drain(context);
  auto alone = spawn(context, [](Notifier& n, std::vector<const char*>& out) -> awaitable<void> {
    co_await n.wait_alone();
    out.push_back("wait_alone");
  }(notifier, order));
  drain(context);
  // One notify wakes one waiter only. The order is checked after each of the two, so waking both
  // at once or the younger first would show.
  notifier.notify_one();
  drain(context);
  EXPECT_EQ(order, (std::vector<const char*>{"wait"}));
  notifier.notify_one();
  drain(context);
  EXPECT_EQ(order, (std::vector<const char*>{"wait", "wait_alone"}));
}

TEST(BareWaitTest, WaitAloneCancelledWhileWaitingTakesNothingAndWokenAndCancelledAtOnceCompletes) {
  // Cancelled while waiting: aborted; the next notify stores its permit for the next wait.
  {
    boost::asio::io_context context;
    Notifier notifier;
    int woken = 0;
    int aborted = 0;
    auto reader = spawn(context, wait_alone_counting(notifier, 1, woken, aborted));
    drain(context);
    // Dropping the handle asks for the cancellation; the drain after it lets the reader see it.
    // The waiter leaves the queue, so the notify below finds nobody and stores its permit.
    reader.reset();
    drain(context);
    EXPECT_EQ(aborted, 1);
    EXPECT_EQ(woken, 0);
    notifier.notify_one();
    auto next = spawn(context, wait_alone_counting(notifier, 1, woken, aborted));
    drain(context);
    EXPECT_EQ(woken, 1) << "the permit was kept for the next wait";
  }
  // Woken and cancelled in the same moment: the wake stands, and the cancellation ends the reader's next wait.
  {
    boost::asio::io_context context;
    Notifier notifier;
    int woken = 0;
    int aborted = 0;
    // Two rounds are needed here: the first is the one that gets woken, the second is where the
    // cancellation has to show.
    auto reader = spawn(context, wait_alone_counting(notifier, 2, woken, aborted));
    drain(context);
    reader.reset();
    // Comes before the context runs again, so the notify finds the reader still queued and takes
    // it. The cancellation then has no queued wait to abort. Unlike wait(), which would pass the
    // permit on and throw, wait_alone completes.
    notifier.notify_one();
    drain(context);
    EXPECT_EQ(woken, 1);
    EXPECT_EQ(aborted, 1) << "the cancellation took effect at the next wait";
  }
}

// In each case a coroutine is left waiting and one thing it depends on is taken away. With the
// notifier or the last sender gone it must be resumed and finish; with its io_context gone its
// frame must be destroyed, and the primitive it waited on must stay usable.
TEST(BareWaitTest, AFramelessWaitEndsWhenItsPrimitiveOrItsIoContextGoesAway) {
  enum class Gone { kNotifier, kReceiver, kNotifierContext, kChannelContext };
  struct Case {
    const char* what;
    Gone gone;
  };
  const Case cases[] = {
      {"the Notifier is destroyed", Gone::kNotifier},
      {"the channel's last sender is dropped", Gone::kReceiver},
      {"the io_context of a wait_alone is destroyed", Gone::kNotifierContext},
      {"the io_context of a wait_nonempty is destroyed", Gone::kChannelContext},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Tells whether the coroutine's frame still exists: the frame holds a second reference through
    // its parameter, so the count is 2 while it waits and 1 once the frame is destroyed.
    auto token = std::make_shared<int>(0);
    auto notifier = std::make_unique<Notifier>();
    auto [tx, rx] = channel<int>(4);
    std::optional<Sender<int>> sender(std::move(tx));
    int ended = 0;
    // Held by pointer, like the notifier, so that a case can destroy it in the middle of the test.
    auto context = std::make_unique<boost::asio::io_context>();
    const bool on_channel = c.gone == Gone::kReceiver || c.gone == Gone::kChannelContext;
    spawn_detached(
        context->get_executor(),
        [](std::shared_ptr<int> held, Notifier& n, Receiver<int>& r, bool channel_wait, int& out) -> awaitable<void> {
          try {
            if (channel_wait) {
              // A closed channel ends this wait normally, without an exception, and try_recv then
              // gives the reason. A destroyed notifier ends wait_alone by operation_aborted
              // instead; both paths add 1 to `ended`.
              co_await r.wait_nonempty();
              ++out;  // woken: the channel is closed
              EXPECT_EQ(r.try_recv().error().code, RecvErrc::closed);
            } else {
              co_await n.wait_alone();
            }
          } catch (const boost::system::system_error& e) {
            if (e.code() == boost::asio::error::operation_aborted) ++out;
          }
          (void)held;
        }(token, *notifier, rx, on_channel, ended),
        "frame-less wait");
    drain(*context);
    EXPECT_EQ(token.use_count(), 2) << "it waits";
    switch (c.gone) {
      case Gone::kNotifier: notifier.reset(); break;
      case Gone::kReceiver: sender.reset(); break;
      case Gone::kNotifierContext:
      case Gone::kChannelContext: context.reset(); break;
    }
    // An aborted or woken coroutine still has to be run to its end. If the context was the thing
    // destroyed, there is nothing left to run.
    if (context) drain(*context);
    EXPECT_EQ(token.use_count(), 1) << "the waiting coroutine is gone";
    // Only these two cases resume the coroutine. When the context goes, the frame is destroyed
    // where it stands and its code does not go on.
    if (c.gone == Gone::kNotifier || c.gone == Gone::kReceiver) {
      EXPECT_EQ(ended, 1);
    }
    if (c.gone == Gone::kChannelContext) {
      EXPECT_TRUE(sender->try_send(1)) << "the channel is not held by the wait";
    }
    // A record left in the queue would make this call resume a coroutine that no longer exists.
    if (c.gone == Gone::kNotifierContext) notifier->notify_one();  // nobody is queued any more
  }
}

// One waiter record serves wait after wait, woken from another thread every time.
TEST(BareWaitTest, TheWaiterRecordServesWaitAfterWaitFromAnotherThread) {
  constexpr int kRounds = 2000;
  boost::asio::io_context context;
  Notifier notifier;
  // With room for one item the sending thread keeps finding the channel full and the reader keeps
  // finding it empty, so wait_nonempty gets used again and again.
  auto [tx, rx] = channel<int>(1);
  std::atomic<int> woken{0};
  std::vector<int> received;
  auto waiting = [&]() -> awaitable<void> {
    for (int i = 0; i < kRounds; ++i) {
      co_await notifier.wait_alone();
      woken.fetch_add(1);
    }
    for (;;) {
      // Asked again after every wake, since wait_nonempty only reports that there is something to
      // see. The loop waits only when the channel is empty and still open.
      auto item = rx.try_recv();
      if (item) {
        received.push_back(*item);
        continue;
      }
      if (item.error().code == RecvErrc::closed) co_return;
      co_await rx.wait_nonempty();
    }
  };
  // The thread owns the only sender. It is destroyed with the thread's callable after the last
  // send, which closes the channel and lets the receiving loop return.
  std::thread waker([&, sender = std::move(tx)]() mutable {
    // Without the pause two notifies could fall between two waits and leave a single permit. One
    // wake would be lost, and the reader would stay in its last round for good.
    for (int i = 0; i < kRounds; ++i) {
      while (woken.load() < i) std::this_thread::yield();  // one permit at a time
      notifier.notify_one();
    }
    for (int i = 0; i < kRounds; ++i) {
      while (!sender.try_send(int{i})) std::this_thread::yield();
    }
  });
  testing::run(context, waiting());
  waker.join();
  EXPECT_EQ(woken.load(), kRounds);
  ASSERT_EQ(received.size(), static_cast<std::size_t>(kRounds));
  // Checks the order as well as the count: an item lost and another taken twice would still give
  // the right size.
  for (int i = 0; i < kRounds; ++i) ASSERT_EQ(received[static_cast<std::size_t>(i)], i);
}

// For each way a channel can become readable or closed, the reader waits once and the test itself
// then calls try_recv. The item must still be there, which shows that the wait took nothing.
TEST(BareWaitTest, WaitNonemptyWakesForAnItemOrTheEndAndTakesNothing) {
  enum class Wake {
    kBufferedBefore,
    kSendersGoneBefore,
    kTrySend,
    kTrySendInPlace,
    kUnboundedSend,
    kLastSenderGone,
    kNone,
  };
  struct Case {
    const char* what;
    Wake wake;
    int woken_at_send_return;
    int woken;
    bool item_left;  // try_recv after the wake finds the item
  };
  const Case cases[] = {
      {"an item buffered before", Wake::kBufferedBefore, 0, 1, true},
      {"every sender gone before", Wake::kSendersGoneBefore, 0, 1, false},
      {"try_send wakes it", Wake::kTrySend, 0, 1, true},
      {"try_send_in_place resumes it before returning", Wake::kTrySendInPlace, 1, 1, true},
      {"an unbounded sender's send wakes it", Wake::kUnboundedSend, 0, 1, true},
      {"the last sender gone wakes it", Wake::kLastSenderGone, 0, 1, false},
      {"without a send it keeps waiting", Wake::kNone, 0, 0, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    boost::asio::io_context context;
    const bool unbounded = c.wake == Wake::kUnboundedSend;
    // Both channels are made in every case and only one is used; the four places of the bounded
    // one mean that a single try_send cannot fail for lack of room.
    auto [btx, brx] = channel<int>(4);
    auto [utx, urx] = unbounded_channel<int>();
    // Held in optionals so that a case can drop the last sender by a reset.
    std::optional<Sender<int>> tx(std::move(btx));
    std::optional<UnboundedSender<int>> ux(std::move(utx));
    Receiver<int>& rx = unbounded ? urx : brx;
    if (c.wake == Wake::kBufferedBefore) {
      ASSERT_TRUE(tx->try_send(7));
    }
    if (c.wake == Wake::kSendersGoneBefore) tx.reset();
    int woken = 0;
    auto reader = spawn(context, [](Receiver<int>& r, int& out) -> awaitable<void> {
      co_await r.wait_nonempty();
      ++out;
    }(rx, woken));
    drain(context);
    int woken_at_return = -1;
    auto sending = [&]() -> awaitable<void> {
      switch (c.wake) {
        case Wake::kTrySend: EXPECT_TRUE(tx->try_send(7)); break;
        case Wake::kTrySendInPlace: EXPECT_TRUE(tx->try_send_in_place(7)); break;
        case Wake::kUnboundedSend: EXPECT_TRUE(ux->send(7)); break;
        case Wake::kLastSenderGone: tx.reset(); break;
        case Wake::kBufferedBefore:
        case Wake::kSendersGoneBefore:
        case Wake::kNone: break;
      }
      woken_at_return = woken;
      co_return;
    };
    boost::asio::co_spawn(context, sending(), boost::asio::detached);
    drain(context);
    // In the two cases left out the reader had finished before the sending coroutine ran, so the
    // count it saw is already 1.
    if (c.wake != Wake::kBufferedBefore && c.wake != Wake::kSendersGoneBefore) {
      EXPECT_EQ(woken_at_return, c.woken_at_send_return);
    }
    EXPECT_EQ(woken, c.woken);
    auto item = rx.try_recv();
    EXPECT_EQ(static_cast<bool>(item), c.item_left);
    if (item) {
      EXPECT_EQ(*item, 7);
    }
    // Neither case sent an item, so the result holds an error, and it must say closed, not merely
    // empty.
    if (c.wake == Wake::kLastSenderGone || c.wake == Wake::kSendersGoneBefore) {
      EXPECT_EQ(item.error().code, RecvErrc::closed);
    }
  }
}

// The item must survive a cancelled wait whether it is sent after the cancellation or just before
// it takes effect. The reader waits twice, so the second case can show the first wait completing
// and the next one aborting.
TEST(BareWaitTest, WaitNonemptyCancelledLosesNothing) {
  struct Case {
    const char* what;
    bool send_before_cancellation_runs;
    int woken;
  };
  const Case cases[] = {
      {"cancelled while waiting, the item sent after", false, 0},
      {"woken by a send and cancelled in the same moment", true, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    boost::asio::io_context context;
    auto [tx, rx] = channel<int>(4);
    int woken = 0;
    int aborted = 0;
    auto reader = spawn(context, [](Receiver<int>& r, int& out, int& out_aborted) -> awaitable<void> {
      try {
        co_await r.wait_nonempty();
        ++out;
        // In the second case the pending cancellation must end this wait although the item would
        // satisfy it: `woken` stays 1 and `aborted` becomes 1.
        co_await r.wait_nonempty();  // the item is still buffered: a wait that would return at once
      } catch (const boost::system::system_error& e) {
        if (e.code() == boost::asio::error::operation_aborted) ++out_aborted;
      }
    }(rx, woken, aborted));
    drain(context);
    reader.reset();
    // Sent after the cancellation was asked for but before the context runs, so the send finds the
    // reader still waiting. In the other case the drain below aborts the wait first, and the item
    // arrives with nobody queued.
    if (c.send_before_cancellation_runs) {
      ASSERT_TRUE(tx.try_send(42));
    }
    drain(context);
    if (!c.send_before_cancellation_runs) {
      ASSERT_TRUE(tx.try_send(42));
    }
    EXPECT_EQ(woken, c.woken);
    EXPECT_EQ(aborted, 1);
    auto item = rx.try_recv();
    ASSERT_TRUE(item) << "the item stays in the channel";
    EXPECT_EQ(*item, 42);
  }
}

// A one-shot receiver's wait_ready wakes for the value (sent before, sent, sent in place) or for its end (the sender
// gone before or while it waits, the receiver closed), takes nothing, and keeps waiting without either; cancelled
// while waiting it ends with operation_aborted and the value sent after stays to be taken.
TEST(BareWaitTest, OneshotWaitReadyWakesForTheValueOrTheEndAndTakesNothing) {
  enum class Wake { kSentBefore, kSenderGoneBefore, kSend, kSendInPlace, kSenderGone, kClosed, kNone, kCancelled };
  struct Case {
    const char* what;
    Wake wake;
    int woken_at_send_return;
    int woken;
    bool value_left;  // try_recv after the wake finds the value
  };
  const Case cases[] = {
      {"a value sent before", Wake::kSentBefore, 0, 1, true},
      {"the sender gone before", Wake::kSenderGoneBefore, 0, 1, false},
      {"send wakes it", Wake::kSend, 0, 1, true},
      {"send_in_place resumes it before returning", Wake::kSendInPlace, 1, 1, true},
      {"the sender gone wakes it", Wake::kSenderGone, 0, 1, false},
      {"the receiver closed wakes it", Wake::kClosed, 0, 1, false},
      {"without a send it keeps waiting", Wake::kNone, 0, 0, false},
      {"cancelled while waiting, the value sent after", Wake::kCancelled, 0, 0, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    boost::asio::io_context context;
    auto [stx, rx] = oneshot<int>();
    std::optional<OneshotSender<int>> tx(std::move(stx));
    if (c.wake == Wake::kSentBefore) {
      ASSERT_TRUE(tx->send(7));
    }
    if (c.wake == Wake::kSenderGoneBefore) tx.reset();
    int woken = 0;
    int aborted = 0;
    auto reader = spawn(context, [](OneshotReceiver<int>& r, int& out, int& out_aborted) -> awaitable<void> {
      try {
        co_await r.wait_ready();
        ++out;
      } catch (const boost::system::system_error& e) {
        if (e.code() == boost::asio::error::operation_aborted) ++out_aborted;
      }
    }(rx, woken, aborted));
    drain(context);
    // The cancellation is run to its end before the value is sent, so the send below meets a
    // receiver that nobody waits on and must still succeed.
    if (c.wake == Wake::kCancelled) {
      reader.reset();
      drain(context);
    }
    // Starts at a value no case expects, so a waking coroutine that did not run is noticed.
    int woken_at_return = -1;
    auto waking = [&]() -> awaitable<void> {
      switch (c.wake) {
        case Wake::kSend:
        case Wake::kCancelled: EXPECT_TRUE(tx->send(7)); break;
        case Wake::kSendInPlace: EXPECT_TRUE(tx->send_in_place(7)); break;
        case Wake::kSenderGone: tx.reset(); break;
        case Wake::kClosed: rx.close(); break;
        case Wake::kSentBefore:
        case Wake::kSenderGoneBefore:
        case Wake::kNone: break;
      }
      woken_at_return = woken;
      co_return;
    };
    boost::asio::co_spawn(context, waking(), boost::asio::detached);
    drain(context);
    // A reader that was ready from the start is done before the waking coroutine runs, so its
    // count there is not compared.
    if (c.wake != Wake::kSentBefore && c.wake != Wake::kSenderGoneBefore) {
      EXPECT_EQ(woken_at_return, c.woken_at_send_return);
    }
    EXPECT_EQ(woken, c.woken);
    EXPECT_EQ(aborted, c.wake == Wake::kCancelled ? 1 : 0);
    auto value = rx.try_recv();
    EXPECT_EQ(static_cast<bool>(value), c.value_left);
    if (value) {
      EXPECT_EQ(*value, 7);
    } else {
      // With the sender alive and nothing sent the result is empty, since a value may still come.
      // The other cases without a value lost the sender or closed the receiver, so they report
      // closed.
      EXPECT_EQ(value.error().code, c.wake == Wake::kNone ? RecvErrc::empty : RecvErrc::closed);
    }
  }
}

}  // namespace
}  // namespace velmora::async
