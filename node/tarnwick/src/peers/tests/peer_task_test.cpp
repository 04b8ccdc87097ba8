// The per-key task manager on the manual clock: one task per listed key, reaping of unwanted and finished tasks
// with their log lines, restarts, the empty-list callback, the 5 s period counted from the end of a pass, the
// demand signal and wake() cutting the wait short, and teardown that aborts everything silently.
#include "tarnwick/peers/peer_task.hpp"

#include "tarnwick/peers/peer_manager.hpp"

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>

#include <map>
#include <stdexcept>

#include "velmora/log/capture.hpp"

namespace tarnwick::peers {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using velmora::log::Level;

// A key of several fields, like the UDP hole puncher's (peer, both NAT classifications).
struct PunchKey {
  std::uint32_t dst_peer_id = 0;
  int dst_nat = 0;
  int my_nat = 0;
  friend bool operator==(const PunchKey&, const PunchKey&) = default;
};
std::string peer_task_key_text(const PunchKey& k) {
  return "PunchKey { dst_peer_id: " + std::to_string(k.dst_peer_id) + ", dst_nat: " + std::to_string(k.dst_nat) +
         ", my_nat: " + std::to_string(k.my_nat) + " }";
}
struct PunchKeyHash {
  std::size_t operator()(const PunchKey& k) const {
    return std::hash<std::uint64_t>{}((std::uint64_t{k.dst_peer_id} << 16) ^ (k.dst_nat << 8) ^ k.my_nat);
  }
};

// What the peer manager does on a demand: the version first, then the wake-up.
void raise(P2pDemandSignal& demand) {
  demand.version.fetch_add(1);
  demand.notify.notify_all();
}

enum class Ending { success, error, exception };

// One started task, steered by the test: it waits until finish() and then ends as told.
struct TaskProbe {
  velmora::async::Notifier go;
  Ending ending = Ending::success;
  bool ended = false;      // the task's frame is gone (finished or aborted)
  bool cancelled = false;  // it ended while still waiting
  void finish(Ending how) {
    ending = how;
    go.notify_one();
  }
};

struct EndMark {
  TaskProbe* probe;
  ~EndMark() { probe->ended = true; }
};

asio::awaitable<PeerTaskResult> probe_task(std::shared_ptr<TaskProbe> probe) {
  EndMark mark{probe.get()};
  try {
    co_await probe->go.wait();
  } catch (...) {
    probe->cancelled = true;
    throw;
  }
  switch (probe->ending) {
    case Ending::success:
      co_return PeerTaskResult{};
    case Ending::error:
      co_return velmora::err(common::Error::from_static("udp socket closed").context("punch towards peer failed"));
    case Ending::exception:
      throw std::runtime_error("broken invariant");
  }
  co_return PeerTaskResult{};
}

template <class Key>
struct Wishes {
  std::vector<Key> keys;
  int collects = 0;
  int all_done = 0;
  velmora::async::Duration collect_takes{0};  // a collect that waits on the clock this long
  P2pDemandSignal* raise_during_collect = nullptr;  // raised once, while the next collect is in progress
  std::vector<std::pair<Key, std::shared_ptr<TaskProbe>>> started;
  velmora::async::Clock* clock = nullptr;

  std::shared_ptr<TaskProbe> last(const Key& key) const {
    for (auto it = started.rbegin(); it != started.rend(); ++it) {
      if (it->first == key) return it->second;
    }
    return nullptr;
  }
  int starts_of(const Key& key) const {
    return static_cast<int>(std::count_if(started.begin(), started.end(), [&](auto& s) { return s.first == key; }));
  }
};

template <class Key>
class TestLauncher final : public PeerTaskLauncher<Key, Wishes<Key>> {
 public:
  explicit TestLauncher(asio::any_io_executor ex) : ex_(std::move(ex)) {}
  asio::awaitable<std::vector<Key>> collect_task_keys(std::shared_ptr<Wishes<Key>> w) override {
    ++w->collects;
    if (auto* demand = std::exchange(w->raise_during_collect, nullptr)) raise(*demand);
    if (w->collect_takes > velmora::async::Duration::zero()) co_await w->clock->sleep_for(w->collect_takes);
    co_return w->keys;
  }
  asio::awaitable<PeerTaskHandle> start_task(std::shared_ptr<Wishes<Key>> w, Key key) override {
    auto probe = std::make_shared<TaskProbe>();
    w->started.emplace_back(key, probe);
    co_return velmora::async::spawn(ex_, probe_task(probe), "probe");
  }
  asio::awaitable<void> on_all_tasks_done(std::shared_ptr<Wishes<Key>> w) override {
    ++w->all_done;
    co_return;
  }

 private:
  asio::any_io_executor ex_;
};

template <class Key, class Hash = std::hash<Key>>
struct Fixture {
  asio::io_context io;
  velmora::async::ManualClock clock;
  velmora::log::ScopedLogCapture logs;
  std::shared_ptr<Wishes<Key>> wishes = std::make_shared<Wishes<Key>>();
  std::shared_ptr<P2pDemandSignal> demand = std::make_shared<P2pDemandSignal>();
  std::optional<PeerTaskManager<Key, Wishes<Key>, Hash>> manager;

  explicit Fixture(std::vector<Key> keys = {}, bool with_demand = true) {
    clock.attach(io);
    wishes->keys = std::move(keys);
    wishes->clock = &clock;
    manager.emplace(std::make_shared<TestLauncher<Key>>(io.get_executor()), wishes,
                    with_demand ? demand : nullptr, clock);
  }
  ~Fixture() {
    manager.reset();
    clock.run_until_idle();
    clock.detach(io);
  }
  void start() {
    manager->start(io.get_executor());
    clock.run_until_idle();
  }
  void pass() { clock.advance(kPeerTaskPeriod); }
  std::size_t count(std::string_view message) const { return logs.count(message); }
  std::vector<std::string> field_values(std::string_view message, std::string_view field) const {
    std::vector<std::string> out;
    for (const auto& r : logs.records()) {
      if (r.message == message && r.target == kPeerTaskLogTarget) out.push_back(r.field(field));
    }
    return out;
  }
};

TEST(PeerTaskManager, StartsOneTaskPerListedKeyAndLeavesRunningOnesAlone) {
  Fixture<std::uint32_t> f({7, 9, 7});
  f.start();
  EXPECT_EQ(f.wishes->collects, 1);
  ASSERT_EQ(f.wishes->started.size(), 2u);
  EXPECT_EQ(f.wishes->started[0].first, 7u);
  EXPECT_EQ(f.wishes->started[1].first, 9u);
  // The duplicate gives one launch line; a peer id prints as its decimal number.
  EXPECT_EQ(f.field_values("launch hole punching task", "item"), (std::vector<std::string>{"7", "9"}));
  for (const auto& r : f.logs.records()) {
    if (r.message == "launch hole punching task") {
      EXPECT_EQ(r.level, Level::Debug);
    }
  }

  f.pass();
  EXPECT_EQ(f.wishes->collects, 2);
  EXPECT_EQ(f.wishes->started.size(), 2u) << "running tasks are left alone";
  EXPECT_FALSE(f.wishes->last(7)->ended);
  EXPECT_EQ(f.wishes->all_done, 0);
}

TEST(PeerTaskManager, ReapsEachOutcomeWithItsLogLineAndRestartsListedKeys) {
  struct Case {
    Ending ending;
    std::string_view message;  // empty: nothing logged
    std::string_view field;
    std::vector<std::string_view> parts;
  };
  const std::vector<Case> cases = {
      {Ending::success, "", "", {}},
      {Ending::error, "hole punching task failed", "task_ret", {"punch towards peer failed", "udp socket closed"}},
      {Ending::exception, "hole punching task aborted", "e", {"broken invariant"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.ending));
    Fixture<std::uint32_t> f({5});
    f.start();
    auto first = f.wishes->last(5);
    first->finish(c.ending);
    f.clock.run_until_idle();
    EXPECT_TRUE(first->ended);
    EXPECT_EQ(f.wishes->starts_of(5), 1) << "a finished task waits for the next pass";
    f.pass();
    EXPECT_EQ(f.wishes->starts_of(5), 2) << "restarted in the pass that reaped it";
    EXPECT_FALSE(f.wishes->last(5)->ended);
    EXPECT_EQ(f.count("hole punching task failed") + f.count("hole punching task aborted"), c.message.empty() ? 0u : 1u);
    if (!c.message.empty()) {
      auto values = f.field_values(c.message, c.field);
      ASSERT_EQ(values.size(), 1u);
      for (auto part : c.parts) EXPECT_NE(values[0].find(part), std::string::npos) << values[0];
      EXPECT_TRUE(f.logs.contains(Level::Error, c.message));
    }
  }
}

TEST(PeerTaskManager, UnlistedKeysAreAbortedAndAnEmptyListCallsAllDoneEveryPass) {
  Fixture<std::uint32_t> f({1, 2});
  f.start();
  auto one = f.wishes->last(1);
  auto two = f.wishes->last(2);
  f.wishes->keys = {2};
  f.pass();
  EXPECT_TRUE(one->ended && one->cancelled);
  EXPECT_FALSE(two->ended);
  EXPECT_EQ(f.field_values("hole punching task aborted", "e"), std::vector<std::string>{"cancelled"});
  EXPECT_EQ(f.wishes->all_done, 0);

  // Emptied: the remaining task is reaped first, then the table counts as empty in the same pass.
  f.wishes->keys.clear();
  f.pass();
  EXPECT_TRUE(two->cancelled);
  EXPECT_EQ(f.count("hole punching task aborted"), 2u);
  EXPECT_EQ(f.wishes->all_done, 1);
  f.pass();
  f.pass();
  EXPECT_EQ(f.wishes->all_done, 3);
  EXPECT_EQ(f.wishes->started.size(), 2u);
}

TEST(PeerTaskManager, AChangedNatClassificationMakesANewKeyInTheSamePass) {
  Fixture<PunchKey, PunchKeyHash> f({PunchKey{4, 1, 2}});
  f.start();
  auto old_task = f.wishes->last(PunchKey{4, 1, 2});
  ASSERT_TRUE(old_task);
  f.wishes->keys = {PunchKey{4, 3, 2}};
  f.pass();
  EXPECT_TRUE(old_task->cancelled);
  EXPECT_EQ(f.count("hole punching task aborted"), 1u);
  auto new_task = f.wishes->last(PunchKey{4, 3, 2});
  ASSERT_TRUE(new_task);
  EXPECT_FALSE(new_task->ended);
  EXPECT_EQ(f.field_values("launch hole punching task", "item").back(),
            "PunchKey { dst_peer_id: 4, dst_nat: 3, my_nat: 2 }");
}

TEST(PeerTaskManager, PassesAreAPeriodApartCountedFromTheEndOfAPass) {
  Fixture<std::uint32_t> f({3}, /*with_demand=*/false);
  f.wishes->collect_takes = 1s;
  f.start();
  EXPECT_EQ(f.wishes->collects, 1);
  f.clock.advance(1s);  // the first collect ends; the wait begins now
  EXPECT_EQ(f.wishes->started.size(), 1u);
  f.clock.advance(kPeerTaskPeriod - 1ms);
  EXPECT_EQ(f.wishes->collects, 1);
  f.clock.advance(1ms);
  EXPECT_EQ(f.wishes->collects, 2);
  // The second collect also takes 1 s: the third pass begins 6 s after the second.
  f.clock.advance(6s - 1ms);
  EXPECT_EQ(f.wishes->collects, 2);
  f.clock.advance(1ms);
  EXPECT_EQ(f.wishes->collects, 3);
}

TEST(PeerTaskManager, DemandAndWakeEndTheWaitAndADemandDuringAPassIsNotLost) {
  Fixture<std::uint32_t> f({3});
  f.start();
  EXPECT_EQ(f.wishes->collects, 1);

  // During the wait.
  raise(*f.demand);
  f.clock.run_until_idle();
  EXPECT_EQ(f.wishes->collects, 2);

  f.manager->wake();
  f.clock.run_until_idle();
  EXPECT_EQ(f.wishes->collects, 3);

  // During a collect: the next pass follows without any time passing, and then the loop waits again.
  f.wishes->raise_during_collect = f.demand.get();
  f.manager->wake();
  f.clock.run_until_idle();
  EXPECT_EQ(f.wishes->collects, 5);
  f.clock.run_until_idle();
  EXPECT_EQ(f.wishes->collects, 5);
  f.pass();
  EXPECT_EQ(f.wishes->collects, 6);
  EXPECT_EQ(f.wishes->started.size(), 1u) << "extra passes start nothing new";
}

TEST(PeerTaskManager, DestroyingTheManagerOrRestartingItAbortsEverythingSilently) {
  {
    Fixture<std::uint32_t> f({1, 2, 3});
    f.start();
    ASSERT_EQ(f.wishes->started.size(), 3u);
    f.logs.clear();
    f.manager.reset();
    f.clock.run_until_idle();
    for (auto& [key, probe] : f.wishes->started) EXPECT_TRUE(probe->ended && probe->cancelled) << key;
    EXPECT_TRUE(f.logs.records().empty()) << f.logs.records().front().message;
    const int collects = f.wishes->collects;
    f.pass();
    EXPECT_EQ(f.wishes->collects, collects) << "the loop is gone";
  }
  {
    Fixture<std::uint32_t> f({1});
    f.start();
    auto first = f.wishes->last(1);
    f.logs.clear();
    f.start();
    EXPECT_TRUE(first->cancelled);
    EXPECT_EQ(f.wishes->starts_of(1), 2) << "the new loop starts its own task";
    EXPECT_EQ(f.count("hole punching task aborted"), 0u);
    EXPECT_TRUE(f.manager->running());
  }
}

}  // namespace
}  // namespace tarnwick::peers
