// Recycled ByteBuf storage: blocks come back to the thread that frees them, and shared storage is never handed
// out again while a split-off part still uses it.
#include <gtest/gtest.h>

#include <cstring>
#include <thread>
#include <vector>

#include "tarnwick/tunnel/block_pool.hpp"
#include "tarnwick/tunnel/bytes.hpp"

namespace tarnwick::tunnel {
namespace {

TEST(BlockPool, FreedBlocksAreReusedByTheSameSizeClassOnTheFreeingThread) {
  void* first = allocate_block(1480);
  std::memset(first, 0xab, 1480);
  free_block(first, 1480);
  void* again = allocate_block(1500);  // the same class (up to 1536 bytes)
  EXPECT_EQ(again, first);
  void* other_class = allocate_block(3000);
  EXPECT_NE(other_class, first);
  free_block(other_class, 3000);
  free_block(again, 1500);

  // Freed on another thread: the block goes to that thread's cache, which hands it out there.
  void* moved = allocate_block(20000);
  std::thread([moved] {
    free_block(moved, 20000);
    void* there = allocate_block(20000);
    EXPECT_EQ(there, moved);
    free_block(there, 20000);
  }).join();
}

TEST(BlockPool, SizesOutsideTheCachedRangeAndFullCachesStillWork) {
  for (std::size_t size : {1u, 1024u, 1025u, 65536u, 65537u, 98304u, 98305u, 1u << 20}) {
    auto* p = static_cast<std::uint8_t*>(allocate_block(size));
    std::memset(p, 0x5a, size);
    EXPECT_EQ(p[size - 1], 0x5a) << size;
    free_block(p, size);
  }
  // Far more blocks than a cache keeps: the surplus goes back to operator delete.
  std::vector<void*> many;
  for (int i = 0; i < 1000; ++i) many.push_back(allocate_block(2000));
  for (void* p : many) free_block(p, 2000);
}

TEST(BlockPool, SplitFramesKeepTheirBytesWhileTheirChunkIsShared) {
  std::vector<ByteBuf> frames;
  {
    ByteBuf chunk(32000);
    for (int f = 0; f < 20; ++f) chunk.append(std::string(1420, static_cast<char>('a' + f)));
    for (int f = 0; f < 20; ++f) frames.push_back(chunk.split_to(1420));
  }  // the reader lets go of its chunk; the frames still hold it
  // New chunks of the same class must not reuse the shared storage.
  std::vector<ByteBuf> fresh;
  for (int i = 0; i < 8; ++i) {
    fresh.emplace_back(32000);
    fresh.back().append(std::string(32000, 'z'));
  }
  for (int f = 0; f < 20; ++f) {
    ASSERT_EQ(frames[f].size(), 1420u);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(frames[f].data()), 1420),
              std::string(1420, static_cast<char>('a' + f)))
        << f;
  }
}

TEST(BlockPool, ThreadsThatEndReleaseTheirCaches) {
  // Each thread fills its cache and ends; blocks freed by a thread-local after the cache is gone are deleted.
  for (int round = 0; round < 4; ++round) {
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
      threads.emplace_back([] {
        thread_local std::vector<ByteBuf> kept_until_exit;
        for (int i = 0; i < 200; ++i) {
          ByteBuf b(1456);
          b.append(std::string(1456, 'q'));
          if (i % 10 == 0) kept_until_exit.push_back(std::move(b));
        }
      });
    }
    for (auto& t : threads) t.join();
  }
  SUCCEED();
}

}  // namespace
}  // namespace tarnwick::tunnel
