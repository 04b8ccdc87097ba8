// The instance manager's id maps: the removal and compaction rules, and the release of removed values with no
// shard locked.
#include "tarnwick/instance_manager/instance_map.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace tarnwick::instance_manager {
namespace {

using namespace std::chrono_literals;

common::Uuid id_of(int n) {
  common::Uuid id;
  id.bytes[0] = static_cast<std::uint8_t>(n);
  id.bytes[1] = static_cast<std::uint8_t>(n >> 8);
  id.bytes[15] = 0x5a;
  return id;
}

std::vector<common::Uuid> ids_of(const std::vector<int>& ns) {
  std::vector<common::Uuid> out;
  for (int n : ns) out.push_back(id_of(n));
  return out;
}

TEST(InstanceMap, TakeRemovesListedIdsOnceAndLeavesTheRest) {
  struct Case {
    const char* what;
    std::vector<int> present;
    std::vector<int> asked;
    std::vector<int> taken;  // values taken, ascending
    std::vector<int> left;
  };
  const std::vector<Case> cases = {
      {"empty list removes nothing", {1, 2, 3}, {}, {}, {1, 2, 3}},
      {"one id", {1, 2, 3}, {2}, {2}, {1, 3}},
      {"an id listed twice goes once", {1, 2, 3}, {3, 3}, {3}, {1, 2}},
      {"an unknown id changes nothing", {1, 2, 3}, {9}, {}, {1, 2, 3}},
      {"known and unknown", {1, 2, 3}, {9, 1, 9}, {1}, {2, 3}},
      {"every id", {1, 2, 3}, {3, 1, 2}, {1, 2, 3}, {}},
      {"empty map", {}, {1}, {}, {}},
      {"empty map, empty list", {}, {}, {}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    IdMap<int> map;
    for (int n : c.present) EXPECT_FALSE(map.insert(id_of(n), n));
    auto taken = map.take(ids_of(c.asked));
    std::sort(taken.begin(), taken.end());
    EXPECT_EQ(taken, c.taken);
    EXPECT_EQ(map.ids(), ids_of(c.left));
    EXPECT_EQ(map.size(), c.left.size());
    for (int n : c.left) EXPECT_EQ(map.get(id_of(n)), n);
  }
}

TEST(InstanceMap, IdsComeInAscendingOrderWhateverTheShards) {
  IdMap<int> map(8);
  std::vector<int> order = {200, 3, 77, 1, 150, 42, 9, 255, 128};
  for (int n : order) (void)map.insert(id_of(n), n);
  auto ids = map.ids();
  EXPECT_TRUE(std::is_sorted(ids.begin(), ids.end()));
  EXPECT_EQ(ids.size(), order.size());
  EXPECT_EQ(IdMap<int>{}.ids(), std::vector<common::Uuid>{});
}

TEST(InstanceMap, InsertReplacesAndHandsTheOldValueBack) {
  IdMap<std::string> map;
  EXPECT_FALSE(map.insert(id_of(1), "first"));
  EXPECT_EQ(map.insert(id_of(1), "second"), "first");
  EXPECT_EQ(map.get(id_of(1)), "second");
  EXPECT_FALSE(map.get(id_of(2)));
  EXPECT_EQ(map.size(), 1u);
}

TEST(InstanceMap, EveryTakeCompactsTheShards) {
  IdMap<int> map(4);
  constexpr int kMany = 2000;
  for (int n = 0; n < kMany; ++n) (void)map.insert(id_of(n), n);
  const auto full = map.room();
  ASSERT_EQ(full.entries, static_cast<std::size_t>(kMany));

  // Most entries go: each shard's table shrinks to what holds the rest.
  std::vector<int> doomed;
  for (int n = 10; n < kMany; ++n) doomed.push_back(n);
  (void)map.take(ids_of(doomed));
  const auto few = map.room();
  EXPECT_EQ(few.entries, 10u);
  EXPECT_LT(few.buckets, full.buckets / 20) << "a table sized for the removed entries was kept";
  EXPECT_GE(few.buckets, few.entries);
  for (int n = 0; n < 10; ++n) EXPECT_EQ(map.get(id_of(n)), n);

  // Every entry gone: the shards give their tables up (an empty table has at most one bucket per shard).
  (void)map.take_all();
  EXPECT_EQ(map.room().entries, 0u);
  EXPECT_LE(map.room().buckets, map.shard_count());
}

// A value whose release runs `on_release` (standing for an instance whose release waits for its thread).
struct Releasing {
  std::function<void()> on_release;
  ~Releasing() {
    if (on_release) on_release();
  }
};

TEST(InstanceMap, RemovedValuesAreReleasedWithNoShardLocked) {
  IdMap<std::shared_ptr<Releasing>> map(1);  // one shard: every id shares the taken one's lock
  std::promise<void> release_started;
  std::promise<void> lookups_done;
  auto lookups = lookups_done.get_future();
  auto doomed = std::make_shared<Releasing>();
  doomed->on_release = [&] {
    release_started.set_value();
    // The release waits (bounded) for another thread's reads and writes of the same shard.
    EXPECT_EQ(lookups.wait_for(10s), std::future_status::ready) << "the shard stayed locked during the release";
  };
  (void)map.insert(id_of(1), doomed);
  (void)map.insert(id_of(2), std::make_shared<Releasing>());
  doomed.reset();

  std::thread other([&, started = release_started.get_future()]() mutable {
    started.wait();
    EXPECT_TRUE(map.get(id_of(2)));
    EXPECT_EQ(map.ids(), ids_of({2}));
    EXPECT_FALSE(map.insert(id_of(3), std::make_shared<Releasing>()));
    lookups_done.set_value();
  });
  {
    auto taken = map.take(ids_of({1}));
    EXPECT_EQ(taken.size(), 1u);  // (no early return: the other thread is joined below)
    taken.clear();  // the release, as the manager does it after take() returned
  }
  other.join();
  EXPECT_EQ(map.ids(), ids_of({2, 3}));
}

TEST(InstanceMap, ConcurrentWritersAndReadersOfManyIdsLoseNothing) {
  IdMap<int> map(4);
  constexpr int kThreads = 4;
  constexpr int kPerThread = 300;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&map, t] {
      // Each thread owns ids t*kPerThread ...: inserts all, takes the odd ones, reads the even ones back.
      std::vector<int> odd;
      for (int i = 0; i < kPerThread; ++i) {
        const int n = t * kPerThread + i;
        (void)map.insert(id_of(n), n);
        if (n % 2 == 1) odd.push_back(n);
      }
      EXPECT_EQ(map.take(ids_of(odd)).size(), odd.size());
      for (int i = 0; i < kPerThread; ++i) {
        const int n = t * kPerThread + i;
        if (n % 2 == 0) {
          EXPECT_EQ(map.get(id_of(n)), n);
        }
      }
    });
  }
  for (auto& th : threads) th.join();
  std::vector<int> even;
  for (int n = 0; n < kThreads * kPerThread; n += 2) even.push_back(n);
  auto expected = ids_of(even);
  std::sort(expected.begin(), expected.end());  // byte order, not the numbers' order
  EXPECT_EQ(map.ids(), expected);
}

}  // namespace
}  // namespace tarnwick::instance_manager
