// Where a waiting coroutine's outstanding work is let go. A waker on another thread must keep none of it once its
// post() has returned: the coroutine may resume, finish and have its io_context destroyed at once, and a release
// from the waker's thread afterwards touches a dead scheduler.
#include <gtest/gtest.h>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/execution.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/prefer.hpp>
#include <boost/asio/query.hpp>

#include <atomic>
#include <optional>
#include <stdexcept>
#include <thread>
#include <utility>

#include "run.hpp"
#include "velmora/async/async.hpp"
#include "velmora/async/blocking_pool.hpp"

namespace velmora::async {
namespace {

using boost::asio::awaitable;
namespace execution = boost::asio::execution;

struct WorkLedger {
  std::thread::id home = std::this_thread::get_id();
  std::atomic<int> held{0};
  std::atomic<int> released_elsewhere{0};
};

// An io_context executor that books every work-tracking copy of itself in a ledger.
class LedgerExecutor {
 public:
  LedgerExecutor(boost::asio::any_io_executor inner, WorkLedger* ledger, bool tracked = false) noexcept
      : inner_(std::move(inner)), ledger_(ledger), tracked_(tracked) {
    if (tracked_) ++ledger_->held;
  }
  LedgerExecutor(const LedgerExecutor& other) noexcept : LedgerExecutor(other.inner_, other.ledger_, other.tracked_) {}
  LedgerExecutor(LedgerExecutor&& other) noexcept
      : inner_(std::move(other.inner_)), ledger_(other.ledger_), tracked_(std::exchange(other.tracked_, false)) {}
  LedgerExecutor& operator=(const LedgerExecutor&) = delete;
  LedgerExecutor& operator=(LedgerExecutor&&) = delete;
  ~LedgerExecutor() noexcept {
    if (!tracked_) return;
    --ledger_->held;
    if (std::this_thread::get_id() != ledger_->home) ++ledger_->released_elsewhere;
  }

  boost::asio::execution_context& query(execution::context_t) const noexcept {
    return boost::asio::query(inner_, execution::context);
  }
  static constexpr auto query(execution::blocking_t) noexcept { return execution::blocking.never; }
  // Without this query a property check takes any executor for untracked, as asio does for executors that never
  // track work.
  execution::outstanding_work_t query(execution::outstanding_work_t) const noexcept {
    return tracked_ ? execution::outstanding_work_t(execution::outstanding_work.tracked)
                    : execution::outstanding_work_t(execution::outstanding_work.untracked);
  }
  LedgerExecutor require(execution::blocking_t::never_t) const { return *this; }
  LedgerExecutor prefer(execution::outstanding_work_t::tracked_t) const {
    return {boost::asio::prefer(inner_, execution::outstanding_work.tracked), ledger_, true};
  }
  LedgerExecutor prefer(execution::outstanding_work_t::untracked_t) const {
    return {boost::asio::prefer(inner_, execution::outstanding_work.untracked), ledger_, false};
  }
  template <class F>
  void execute(F f) const {
    inner_.execute(std::move(f));
  }
  bool operator==(const LedgerExecutor& other) const noexcept {
    return inner_ == other.inner_ && ledger_ == other.ledger_ && tracked_ == other.tracked_;
  }
  bool operator!=(const LedgerExecutor& other) const noexcept { return !(*this == other); }

 private:
  boost::asio::any_io_executor inner_;
  WorkLedger* ledger_;
  bool tracked_;
};

TEST(WorkReleaseTest, AWakerOnAnotherThreadKeepsNoWorkOfTheWaitingContext) {
  boost::asio::io_context context;
  WorkLedger ledger;
  const boost::asio::any_io_executor executor = LedgerExecutor(context.get_executor(), &ledger);

  auto [tx, rx] = channel<int>(1);
  Notifier notifier;
  std::optional<int> received;
  bool notified = false;
  // Named: a coroutine lambda's captures live in the lambda object, which must outlive the coroutine.
  auto receive = [&]() -> awaitable<void> {
    auto item = co_await rx.recv();
    if (item) received = *item;
  };
  auto await_notice = [&]() -> awaitable<void> {
    co_await notifier.wait();
    notified = true;
  };
  spawn_detached(executor, receive(), "recv");
  spawn_detached(executor, await_notice(), "notified");
  testing::drain(context);
  ASSERT_GT(ledger.held, 0) << "the waiting coroutines hold work of their context";

  std::thread([&] {
    EXPECT_TRUE(tx.try_send(7));
    notifier.notify_one();
  }).join();
  EXPECT_EQ(ledger.released_elsewhere, 0) << "the wakers' thread let go of work of the waiting context";

  testing::drain(context);
  EXPECT_EQ(received, 7);
  EXPECT_TRUE(notified);
  EXPECT_EQ(ledger.held, 0);
  EXPECT_EQ(ledger.released_elsewhere, 0);
}

TEST(WorkReleaseTest, ABlockingPoolThreadKeepsNoWorkOfTheAwaitingContext) {
  boost::asio::io_context context;
  WorkLedger ledger;
  const boost::asio::any_io_executor executor = LedgerExecutor(context.get_executor(), &ledger);
  BlockingPool pool(1);
  std::optional<int> answer;
  auto ask = [&]() -> awaitable<void> { answer = co_await pool.run([] { return 42; }); };
  spawn_detached(executor, ask(), "pool");
  context.run();
  EXPECT_EQ(answer, 42);
  EXPECT_EQ(ledger.held, 0);
  EXPECT_EQ(ledger.released_elsewhere, 0) << "the pool's thread let go of work of the awaiting context";
}

// The crash itself: the coroutine's context is stopped and destroyed as soon as the coroutine has its item, while
// the sender's thread may still be inside its wake-up. Sanitizer builds see a late release at once.
TEST(WorkReleaseTest, AContextDestroyedRightAfterItsCoroutineWasWokenFromAnotherThread) {
  for (int round = 0; round < 300; ++round) {
    auto [tx, rx] = channel<int>(1);
    std::thread sender;
    {
      boost::asio::io_context context;
      auto got = testing::run(context, [&]() -> awaitable<int> {
        sender = std::thread([tx = std::move(tx), round]() mutable { (void)tx.try_send(round); });
        auto item = co_await rx.recv();
        co_return item ? *item : -1;
      }());
      ASSERT_EQ(got, round);
    }
    sender.join();
  }
}

// A completion handed over in place runs on the waker's stack when the waker runs the waiter's io_context, and only
// then; what it throws leaves through that io_context's run(), as with Asio's dispatch, never through the waker;
// its work is held until it ran.
TEST(WorkReleaseTest, AnInPlaceCompletionRunsOnTheWakersStackOnlyOnItsOwnContextAndThrowsFromRun) {
  struct Case {
    const char* what;
    bool from_own_context;
    bool throws;
  };
  const Case cases[] = {
      {"own context", true, false},
      {"own context, throwing", true, true},
      {"another context", false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    boost::asio::io_context io;
    boost::asio::io_context other;
    auto work = boost::asio::prefer(boost::asio::any_io_executor(io.get_executor()),
                                    execution::outstanding_work.tracked);
    int ran_at_return = -1;
    int ran = 0;
    bool waker_returned = false;
    boost::asio::post(c.from_own_context ? io : other, [&, work]() mutable {
      detail::dispatch_with_work(std::move(work), [&] {
        ++ran;
        if (c.throws) throw std::runtime_error("from the completion");
      });
      ran_at_return = ran;
      waker_returned = true;
    });
    work = nullptr;  // only the handed-over copy tracks work now
    other.run();
    if (c.throws) {
      try {
        io.run();
        ADD_FAILURE() << "run() returned without the completion's exception";
      } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "from the completion");
      }
      io.restart();
      io.run();  // nothing is left behind: returns at once
    } else {
      io.run();
    }
    EXPECT_TRUE(waker_returned);
    EXPECT_EQ(ran_at_return, c.from_own_context ? 1 : 0);
    EXPECT_EQ(ran, 1);
    EXPECT_TRUE(io.stopped());
  }
}

}  // namespace
}  // namespace velmora::async
