/*
 * Checks a concurrent map that spreads its keys over shards: the results of single operations,
 * passes over the whole map, the table space it holds, and writers on several threads. The return
 * values matter throughout, since insert and remove hand back the earlier value and retain the
 * number of entries dropped. The last test repeats the main operations with another table type
 * inside the shards.
 */
#include "velmora/async/sharded_map.hpp"

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <thread>
#include <vector>

#include "velmora/base/flat_hash_map.hpp"

namespace velmora::async {
namespace {

TEST(ShardedMapTest, Operations) {
  ShardedMap<std::string, int> map(5);
  EXPECT_EQ(map.shard_count(), 8u) << "rounded up to a power of two";
  EXPECT_FALSE(map.insert("a", 1));
  EXPECT_EQ(map.insert("a", 2), 1) << "insert returns the value it replaced";
  EXPECT_EQ(map.get("a"), 2);
  EXPECT_FALSE(map.get("missing"));
  EXPECT_TRUE(map.contains("a"));
  EXPECT_EQ(map.get_or_insert_with("b", [] { return 10; }), 10);
  EXPECT_EQ(map.get_or_insert_with("b", [] { return 99; }), 10) << "an existing value is kept";
  EXPECT_TRUE(map.update("b", [](int& v) { v += 5; }));
  EXPECT_FALSE(map.update("missing", [](int& v) { v = 0; }));
  // 10 from the first factory plus 5 from the update; the 99 was never stored.
  EXPECT_EQ(map.get("b"), 15);
  // Still two entries: the failed update of "missing" did not create one.
  EXPECT_EQ(map.len(), 2u);
  EXPECT_EQ(map.remove("a"), 2);
  EXPECT_FALSE(map.remove("a"));
  EXPECT_EQ(map.len(), 1u);
  map.clear();
  EXPECT_TRUE(map.empty());
}

TEST(ShardedMapTest, RetainForEachAndShrinkAcrossShards) {
  ShardedMap<int, int> map(16);
  for (int i = 0; i < 1000; ++i) (void)map.insert(i, i * i);
  std::map<int, int> seen;
  map.for_each([&](const int& k, const int& v) { seen[k] = v; });
  EXPECT_EQ(seen.size(), 1000u);
  EXPECT_EQ(seen[31], 961);
  // Returns how many entries went, not how many stayed: of 0 to 999 the 100 multiples of ten are
  // kept and 900 are dropped.
  EXPECT_EQ(map.retain([](const int& k, int&) { return k % 10 == 0; }), 900u);
  EXPECT_EQ(map.len(), 100u);
  map.shrink();
  EXPECT_EQ(map.len(), 100u);
  EXPECT_EQ(map.get(990), 980100);
  EXPECT_FALSE(map.get(991));
}

TEST(ShardedMapTest, RemoveIfAndRoom) {
  ShardedMap<int, int> map(4);
  for (int i = 0; i < 400; ++i) (void)map.insert(i, i);
  // Only an entry whose value passes the predicate goes.
  EXPECT_FALSE(map.remove_if(7, [](const int& v) { return v == 8; }));
  EXPECT_EQ(map.remove_if(7, [](const int& v) { return v == 7; }), std::optional<int>(7));
  // The key is already gone, so even a predicate that accepts everything has nothing to remove.
  EXPECT_FALSE(map.remove_if(7, [](const int&) { return true; }));
  EXPECT_EQ(map.len(), 399u);
  // A copy of the numbers at 399 entries, compared with the room left once the map has been
  // emptied.
  auto full = map.room();
  EXPECT_EQ(full.entries, 399u);
  EXPECT_GE(full.buckets, full.entries);
  for (int i = 0; i < 400; ++i) (void)map.remove(i);
  EXPECT_EQ(map.room().entries, 0u);
  EXPECT_GE(map.room().buckets, full.buckets);  // removal keeps the table
  map.shrink();
  EXPECT_LE(map.room().buckets, 4u);  // an empty shard gives its table back (one bucket left each)
  (void)map.insert(1, 1);
  EXPECT_EQ(map.get(1), 1);
}

TEST(ShardedMapTest, ConcurrentWritersOnDisjointAndSharedKeys) {
  constexpr int kThreads = 4;
  constexpr int kKeys = 2000;
  ShardedMap<int, int> map;
  (void)map.insert(-1, 0);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kKeys; ++i) {
        (void)map.insert(t * kKeys + i, t);
        // All threads increment this one entry, so a read and write that were not done as one step
        // would lose counts.
        map.update(-1, [](int& v) { ++v; });
        if (i % 2 == 0) (void)map.remove(t * kKeys + i);
      }
    });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(map.get(-1), kThreads * kKeys) << "updates of one key were not lost";
  // Each thread removes its even i and keeps 1000 entries: 4 x 1000 plus the shared key makes
  // 4001.
  EXPECT_EQ(map.len(), static_cast<std::size_t>(kThreads * kKeys / 2 + 1));
}

TEST(FlatHashMapTest, BacksAShardedMap) {
  // Only the table inside each shard is replaced; hash and equality are the standard ones.
  ShardedMap<int, int, std::hash<int>, std::equal_to<int>, velmora::FlatHashMap<int, int>> map(8);
  for (int i = 0; i < 500; ++i) (void)map.insert(i, i);
  EXPECT_EQ(map.insert(5, 50), std::optional<int>(5));
  EXPECT_EQ(map.remove_if(6, [](const int& v) { return v == 6; }), std::optional<int>(6));
  EXPECT_TRUE(map.update(7, [](int& v) { v = 70; }));
  EXPECT_EQ(map.get(7), 70);
  EXPECT_EQ(map.retain([](const int& k, int&) { return k < 100; }), 400u);  // 499 entries (6 went), 99 kept
  EXPECT_EQ(map.len(), 99u);
  map.shrink();
  EXPECT_EQ(map.get(99), 99);
  // The bound is on the sum over all 8 shards: 256 buckets at most for the 99 entries left, an
  // average of 32 a shard.
  EXPECT_LE(map.room().buckets, 8u * 32u);
}

}  // namespace
}  // namespace velmora::async
