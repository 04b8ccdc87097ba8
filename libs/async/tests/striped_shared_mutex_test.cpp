#include "velmora/async/striped_shared_mutex.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <shared_mutex>
#include <thread>
#include <vector>

#include "velmora/async/sharded_map.hpp"

namespace velmora::async {
namespace {

// Readers and writers at once: a writer is alone (no reader inside, two fields it changes one after the other
// never seen apart), readers run side by side, and the try forms refuse while the other side holds.
TEST(StripedSharedMutexTest, WritersExcludeReadersAndEachOther) {
  StripedSharedMutex mutex;
  int first = 0, second = 0;  // changed by writers only, one after the other
  std::atomic<int> readers_inside{0}, writers_inside{0}, most_readers{0};
  std::atomic<bool> torn{false}, crowded{false}, stop{false};
  std::vector<std::thread> threads;
  for (int r = 0; r < 6; ++r) {
    threads.emplace_back([&] {
      while (!stop.load()) {
        std::shared_lock lock(mutex);
        const int inside = readers_inside.fetch_add(1) + 1;
        for (int seen = most_readers.load(); inside > seen && !most_readers.compare_exchange_weak(seen, inside);) {
        }
        if (writers_inside.load() != 0) crowded = true;
        if (first != second) torn = true;
        std::this_thread::yield();
        readers_inside.fetch_sub(1);
      }
    });
  }
  std::vector<std::thread> writers;
  for (int w = 0; w < 2; ++w) {
    writers.emplace_back([&] {
      for (int i = 0; i < 2000; ++i) {
        std::unique_lock lock(mutex);
        if (writers_inside.fetch_add(1) != 0 || readers_inside.load() != 0) crowded = true;
        ++first;
        std::this_thread::yield();
        ++second;
        writers_inside.fetch_sub(1);
      }
    });
  }
  for (auto& w : writers) w.join();
  // Readers go on alone for a moment: they overlap once no writer comes.
  for (int i = 0; i < 2000 && most_readers.load() < 2; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  stop = true;
  for (auto& t : threads) t.join();
  EXPECT_FALSE(torn.load());
  EXPECT_FALSE(crowded.load());
  EXPECT_EQ(first, 4000);
  EXPECT_EQ(second, 4000);
  EXPECT_GE(most_readers.load(), 2) << "readers never held the mutex together";

  {
    std::shared_lock reader(mutex);
    EXPECT_FALSE(mutex.try_lock());
    EXPECT_TRUE(mutex.try_lock_shared());
    mutex.unlock_shared();
  }
  {
    std::unique_lock writer(mutex);
    bool shared = true, exclusive = true;
    std::thread other([&] {
      shared = mutex.try_lock_shared();
      exclusive = mutex.try_lock();
    });
    other.join();
    EXPECT_FALSE(shared);
    EXPECT_FALSE(exclusive);
  }
  EXPECT_TRUE(mutex.try_lock());
  mutex.unlock();
}

TEST(StripedSharedMutexTest, LocksTheShardsOfAMap) {
  ShardedMap<int, int, std::hash<int>, std::equal_to<int>, std::unordered_map<int, int>, StripedSharedMutex> map;
  (void)map.insert(-1, 0);
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 2000; ++i) {
        (void)map.insert(t * 2000 + i, t);
        map.update(-1, [](int& v) { ++v; });
        EXPECT_EQ(map.get(t * 2000 + i), t);
      }
    });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(map.get(-1), 8000);
  EXPECT_EQ(map.len(), 8001u);
}

}  // namespace
}  // namespace velmora::async
