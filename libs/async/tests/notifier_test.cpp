#include "velmora/async/notifier.hpp"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include <optional>
#include <thread>
#include <vector>

#include "run.hpp"
#include "velmora/async/task.hpp"

namespace velmora::async {
namespace {

using boost::asio::awaitable;
using testing::drain;
using testing::run;

awaitable<void> wait_and_count(Notifier& n, int& woken) {
  co_await n.wait();
  ++woken;
}

TEST(NotifierTest, PermitRules) {
  struct Case {
    const char* name;
    int notifies_before;  // notify_one() calls before anyone waits
    int waiters;
    int expected_woken;
  };
  for (const Case& c : {Case{"no notify", 0, 1, 0}, Case{"one notify is kept", 1, 1, 1},
                        Case{"two notifies keep one permit", 2, 2, 1}, Case{"permit serves one of three", 1, 3, 1}}) {
    SCOPED_TRACE(c.name);
    boost::asio::io_context context;
    Notifier notifier;
    for (int i = 0; i < c.notifies_before; ++i) notifier.notify_one();
    int woken = 0;
    std::vector<TaskHandle<void>> tasks;
    for (int i = 0; i < c.waiters; ++i) tasks.push_back(spawn(context, wait_and_count(notifier, woken)));
    drain(context);
    EXPECT_EQ(woken, c.expected_woken);
    tasks.clear();  // cancel the ones still waiting
    drain(context);
  }
}

TEST(NotifierTest, NotifyOneWakesWaitersInOrderAndNotifyAllWakesEveryoneWithoutAPermit) {
  boost::asio::io_context context;
  Notifier notifier;
  std::vector<int> order;
  std::vector<TaskHandle<void>> tasks;
  for (int i = 0; i < 3; ++i) {
    tasks.push_back(spawn(context, [](Notifier& n, std::vector<int>& out, int id) -> awaitable<void> {
      co_await n.wait();
      out.push_back(id);
    }(notifier, order, i)));
  }
  drain(context);
  notifier.notify_one();
  drain(context);
  EXPECT_EQ(order, (std::vector<int>{0}));
  notifier.notify_all();
  drain(context);
  EXPECT_EQ(order, (std::vector<int>{0, 1, 2}));
  // notify_all left no permit behind.
  int woken = 0;
  auto late = spawn(context, wait_and_count(notifier, woken));
  drain(context);
  EXPECT_EQ(woken, 0);
}

TEST(NotifierTest, VersionCounterCatchesANotifyBetweenCheckAndWait) {
  boost::asio::io_context context;
  Notifier notifier;
  // The race the version exists for: read version, (condition false), notify_all happens, then wait.
  auto seen = notifier.version();
  notifier.notify_all();
  bool returned = false;
  auto waiter = spawn(context, [](Notifier& n, std::uint64_t v, bool& done) -> awaitable<void> {
    co_await n.wait_changed(v);
    done = true;
  }(notifier, seen, returned));
  drain(context);
  EXPECT_TRUE(returned) << "the notify_all after the snapshot must not be missed";

  // With an up-to-date version it waits for the next notify_all, and notify_one does not wake it.
  returned = false;
  auto current = spawn(context, [](Notifier& n, std::uint64_t v, bool& done) -> awaitable<void> {
    co_await n.wait_changed(v);
    done = true;
  }(notifier, notifier.version(), returned));
  drain(context);
  EXPECT_FALSE(returned);
  notifier.notify_one();
  drain(context);
  EXPECT_FALSE(returned);
  notifier.notify_all();
  drain(context);
  EXPECT_TRUE(returned);
}

TEST(NotifierTest, APermitHandedToACancelledWaiterIsNotLost) {
  boost::asio::io_context context;
  Notifier notifier;
  int woken = 0;
  auto first = spawn(context, wait_and_count(notifier, woken));
  drain(context);
  // Cancel, then notify before the cancellation ran: the permit goes to the waiter, which gives it up.
  first.reset();
  notifier.notify_one();
  drain(context);
  EXPECT_EQ(woken, 0);
  auto second = spawn(context, wait_and_count(notifier, woken));
  drain(context);
  EXPECT_EQ(woken, 1) << "the permit was stored again";
}

// The _or_cancelled waits: true when a notify woke them or nothing had to be waited for; false, without an
// exception, when cancelled while waiting or in the moment a notify woke them (the permit then stored again).
TEST(NotifierTest, WaitsOrCancelledEndWithFalseAndKeepThePermit) {
  struct Outcome {
    std::optional<bool> value;
    bool threw = false;
  };
  auto record = [](awaitable<bool> wait, Outcome& out) -> awaitable<void> {
    try {
      out.value = co_await std::move(wait);
    } catch (...) {
      out.threw = true;
    }
  };
  boost::asio::io_context context;
  Notifier notifier;
  {
    Outcome woken, changed;
    auto a = spawn(context, record(notifier.wait_or_cancelled(), woken));
    auto b = spawn(context, record(notifier.wait_changed_or_cancelled(notifier.version()), changed));
    drain(context);
    notifier.notify_all();
    drain(context);
    EXPECT_EQ(woken.value, true);
    EXPECT_EQ(changed.value, true);
  }
  {
    Outcome stale;
    auto c = spawn(context, record(notifier.wait_changed_or_cancelled(notifier.version() - 1), stale));
    drain(context);
    EXPECT_EQ(stale.value, true) << "a version already moved needs no wait";
  }
  for (const bool notified_at_once : {false, true}) {
    SCOPED_TRACE(notified_at_once ? "woken and cancelled at once" : "cancelled while waiting");
    Outcome waited, changed;
    auto a = spawn(context, record(notifier.wait_or_cancelled(), waited));
    auto b = spawn(context, record(notifier.wait_changed_or_cancelled(notifier.version()), changed));
    drain(context);
    a.reset();
    b.reset();
    if (notified_at_once) notifier.notify_one();
    drain(context);
    EXPECT_EQ(waited.value, false);
    EXPECT_EQ(changed.value, false);
    EXPECT_FALSE(waited.threw || changed.threw);
    int woken = 0;
    auto next = spawn(context, wait_and_count(notifier, woken));
    drain(context);
    EXPECT_EQ(woken, notified_at_once ? 1 : 0) << "the permit handed to the cancelled wait is stored again";
    if (!notified_at_once) notifier.notify_one();
    drain(context);
  }
}

// notify_one_in_place resumes a waiter of the caller's own executor before it returns, and only that one; with
// nobody waiting it stores the permit as notify_one does. It says whether it handed a waiter to another thread's
// executor (whose thread must wake up for it): the receive loops keep their own thread awake for the answer then.
TEST(NotifierTest, NotifyOneInPlaceResumesAWaiterOfTheCallersOwnExecutorBeforeItReturns) {
  struct Case {
    const char* what;
    bool in_place;
    bool other_context;
    bool waiting;
    int woken_at_return;
    bool handed_elsewhere;
  };
  const Case cases[] = {
      {"in place on the waiter's context", true, false, true, 1, false},
      {"plain on the waiter's context", false, false, true, 0, false},
      {"in place on another context", true, true, true, 0, true},
      {"in place with nobody waiting", true, false, false, 0, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    boost::asio::io_context context;
    boost::asio::io_context other;
    Notifier notifier;
    int woken = 0;
    std::optional<TaskHandle<void>> waiter;
    if (c.waiting) waiter.emplace(spawn(context, wait_and_count(notifier, woken)));
    drain(context);
    int woken_at_return = -1;
    bool handed_elsewhere = false;
    auto notifying = [&]() -> awaitable<void> {
      if (c.in_place) {
        handed_elsewhere = notifier.notify_one_in_place();
      } else {
        notifier.notify_one();
      }
      woken_at_return = woken;
      co_return;
    };
    boost::asio::co_spawn(c.other_context ? other : context, notifying(), boost::asio::detached);
    if (c.other_context) drain(other);
    drain(context);
    EXPECT_EQ(woken_at_return, c.woken_at_return);
    EXPECT_EQ(handed_elsewhere, c.handed_elsewhere);
    if (!c.waiting) waiter.emplace(spawn(context, wait_and_count(notifier, woken)));  // takes the stored permit
    drain(context);
    EXPECT_EQ(woken, 1);
  }
}

TEST(NotifierTest, NotifyFromAnotherThreadWakesTheWaiter) {
  boost::asio::io_context context;
  Notifier notifier;
  std::thread notifying([&] { notifier.notify_one(); });
  run(context, notifier.wait());
  notifying.join();
}

}  // namespace
}  // namespace velmora::async
