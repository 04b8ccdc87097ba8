// The stack library's heap as this program builds it: the library's own buffers come from it, blocks of the kept
// sizes are used again on the thread that gave them back, larger ones and zeroed arrays behave as the C library's.

#include <gtest/gtest.h>

#include <dlfcn.h>

#include <cstdint>
#include <cstring>
#include <limits>
#include <thread>
#include <vector>

#include "../src/lwip.hpp"
#include "../src/stack_memory.hpp"
#include "../src/stack_thread.hpp"
#include "tarnwick/gateway/stack_net.hpp"

namespace {

using tarnwick::gateway::detail::stack_block_give;
using tarnwick::gateway::detail::stack_block_take;
using tarnwick::gateway::detail::stack_blocks_kept_here;

TEST(StackMemoryTest, TheLibraryBindsTheProgramsHeapAsAWhole) {
  EXPECT_EQ(::dlsym(RTLD_DEFAULT, "mem_malloc"), reinterpret_cast<void*>(&::mem_malloc));
  EXPECT_EQ(::dlsym(RTLD_DEFAULT, "mem_calloc"), reinterpret_cast<void*>(&::mem_calloc));
  EXPECT_EQ(::dlsym(RTLD_DEFAULT, "mem_free"), reinterpret_cast<void*>(&::mem_free));
  EXPECT_TRUE(tarnwick::gateway::check_stack_hooks().has_value());
}

TEST(StackMemoryTest, ASegmentBufferOfTheLibraryIsUsedAgainOnTheSameThread) {
  // Run as a job of the library, as every use of it is.
  void* first = nullptr;
  void* second = nullptr;
  std::size_t kept_after_free = 0;
  std::size_t kept_before = 0;
  tarnwick::gateway::detail::StackThread::get().run_here([&] {
    kept_before = stack_blocks_kept_here();
    pbuf* packet = pbuf_alloc(PBUF_RAW, 1280, PBUF_RAM);
    ASSERT_NE(packet, nullptr);
    std::memset(packet->payload, 0xA5, 1280);
    first = packet;
    pbuf_free(packet);
    kept_after_free = stack_blocks_kept_here();
    pbuf* again = pbuf_alloc(PBUF_RAW, 1280, PBUF_RAM);
    ASSERT_NE(again, nullptr);
    second = again;
    pbuf_free(again);
  });
  EXPECT_EQ(kept_after_free, kept_before + 1);
  EXPECT_EQ(first, second);
}

TEST(StackMemoryTest, BlocksOfEverySizeAreAlignedWritableAndKeptOnlyUpToTheLargestClass) {
  struct Case {
    std::size_t size;
    bool kept;
  };
  const Case cases[] = {{0, true},    {1, true},     {128, true},   {129, true},
                        {512, true},  {513, true},   {2048, true},  {2049, false},
                        {65535, false}, {1 << 20, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.size);
    void* block = stack_block_take(c.size);
    ASSERT_NE(block, nullptr);
    EXPECT_EQ(reinterpret_cast<std::uintptr_t>(block) % 16, 0u);
    std::memset(block, 0x5A, c.size);
    const std::size_t before = stack_blocks_kept_here();
    stack_block_give(block);
    EXPECT_EQ(stack_blocks_kept_here(), before + (c.kept ? 1 : 0));
    if (c.kept) {
      // The next block of that size is the one just given back.
      void* again = stack_block_take(c.size);
      EXPECT_EQ(again, block);
      stack_block_give(again);
    }
  }
  stack_block_give(nullptr);
}

TEST(StackMemoryTest, ABlockGivenBackOnAnotherThreadJoinsThatThreadsLists) {
  std::vector<void*> blocks;
  for (int i = 0; i < 100; ++i) blocks.push_back(stack_block_take(1300));
  const std::size_t here_before = stack_blocks_kept_here();
  std::size_t there = 0;
  std::thread other([&] {
    for (void* block : blocks) stack_block_give(block);
    there = stack_blocks_kept_here();
  });
  other.join();  // the other thread's lists go back to the C library as it ends
  EXPECT_EQ(there, 100u);
  EXPECT_EQ(stack_blocks_kept_here(), here_before);
}

TEST(StackMemoryTest, ZeroedArraysAreZeroAndAnOverflowingCountIsRefused) {
  // A kept block that held other bytes first.
  void* dirty = stack_block_take(400);
  std::memset(dirty, 0xFF, 400);
  stack_block_give(dirty);
  auto* zeroed = static_cast<std::uint8_t*>(::mem_calloc(10, 40));
  ASSERT_NE(zeroed, nullptr);
  for (int i = 0; i < 400; ++i) ASSERT_EQ(zeroed[i], 0) << i;
  ::mem_free(zeroed);
  const mem_size_t huge = std::numeric_limits<mem_size_t>::max() / 2 + 1;
  EXPECT_EQ(::mem_calloc(2, huge), nullptr);
  EXPECT_EQ(::mem_calloc(huge, 4), nullptr);
}

}  // namespace
