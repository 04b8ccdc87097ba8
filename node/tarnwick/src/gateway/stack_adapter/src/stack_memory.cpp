// This program's version of the stack library's heap (exported from the executable, see CMakeLists.txt). The
// library takes a block for every segment it sends or receives and for every queued segment record, and gives it
// back when the segment is acknowledged or read: at packet rate. A full segment's buffer is past the C library's
// per-thread cache (about 1 KiB), so each of those went to its shared bins. Here blocks of three sizes are kept on
// per-thread lists and used again; larger ones, and any past a list's bound, go to the C library.
//
// A block may be freed on another thread than the one that took it (a stack's jobs run on whichever thread asks):
// it joins that thread's list. Every block carries its size class in the 16 bytes before it, so any thread can
// tell what it holds.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "lwip.hpp"
#include "stack_memory.hpp"

namespace tarnwick::gateway::detail {
namespace {

constexpr std::size_t kHeader = 16;  // keeps the block at the C library's 16-byte alignment
constexpr std::size_t kClassSizes[] = {128, 512, 2048};
constexpr std::size_t kClasses = sizeof(kClassSizes) / sizeof(kClassSizes[0]);
constexpr std::uint32_t kLarge = 0xFFFFFFFFu;
// Blocks a thread keeps per class: more than a window's worth of segments in flight on one thread (2048 of 2 KiB
// is 4 MiB at most per thread).
constexpr std::uint32_t kKeptPerClass = 2048;

struct FreeBlock {
  FreeBlock* next;
};

// Trivially destructible, so that blocks freed while the thread ends (or by static destructors) find it usable.
struct FreeLists {
  FreeBlock* heads[kClasses];
  std::uint32_t counts[kClasses];
  bool closed;  // the thread's lists were given back; blocks go to the C library from now on
  bool registered;
};
thread_local FreeLists t_lists{};

void release_all(FreeLists& lists) {
  for (std::size_t c = 0; c < kClasses; ++c) {
    while (FreeBlock* block = lists.heads[c]) {
      lists.heads[c] = block->next;
      std::free(reinterpret_cast<std::uint8_t*>(block) - kHeader);
    }
    lists.counts[c] = 0;
  }
}

// Gives the thread's kept blocks back to the C library when the thread ends.
struct ListsCloser {
  ~ListsCloser() {
    release_all(t_lists);
    t_lists.closed = true;
  }
};
thread_local ListsCloser t_closer;

std::uint32_t class_of(std::size_t size) {
  for (std::uint32_t c = 0; c < kClasses; ++c) {
    if (size <= kClassSizes[c]) return c;
  }
  return kLarge;
}

std::uint32_t& class_tag(void* block) {
  return *reinterpret_cast<std::uint32_t*>(static_cast<std::uint8_t*>(block) - kHeader);
}

}  // namespace

void* stack_block_take(std::size_t size) {
  const std::uint32_t c = class_of(size);
  if (c != kLarge) {
    if (FreeBlock* block = t_lists.heads[c]) {
      t_lists.heads[c] = block->next;
      --t_lists.counts[c];
      return block;
    }
  }
  const std::size_t bytes = c == kLarge ? size : kClassSizes[c];
  auto* raw = static_cast<std::uint8_t*>(std::malloc(kHeader + bytes));
  if (raw == nullptr) return nullptr;
  void* block = raw + kHeader;
  class_tag(block) = c;
  return block;
}

void stack_block_give(void* block) {
  if (block == nullptr) return;
  const std::uint32_t c = class_tag(block);
  if (c != kLarge && !t_lists.closed && t_lists.counts[c] < kKeptPerClass) {
    if (!t_lists.registered) {
      // First use on this thread: have its lists given back when it ends.
      t_lists.registered = true;
      static_cast<void>(&t_closer);
    }
    auto* free_block = static_cast<FreeBlock*>(block);
    free_block->next = t_lists.heads[c];
    t_lists.heads[c] = free_block;
    ++t_lists.counts[c];
    return;
  }
  std::free(static_cast<std::uint8_t*>(block) - kHeader);
}

std::size_t stack_blocks_kept_here() {
  std::size_t kept = 0;
  for (std::size_t c = 0; c < kClasses; ++c) kept += t_lists.counts[c];
  return kept;
}

}  // namespace tarnwick::gateway::detail

extern "C" {

void* mem_malloc(mem_size_t size) { return tarnwick::gateway::detail::stack_block_take(size); }

void* mem_calloc(mem_size_t count, mem_size_t size) {
  if (size != 0 && count > static_cast<mem_size_t>(-1) / size) return nullptr;
  void* block = tarnwick::gateway::detail::stack_block_take(count * size);
  if (block != nullptr) std::memset(block, 0, count * size);
  return block;
}

void mem_free(void* mem) { tarnwick::gateway::detail::stack_block_give(mem); }

}  // extern "C"
