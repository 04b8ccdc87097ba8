#include "tunnel/block_pool.hpp"

#include <array>
#include <cstdint>

namespace tarnwick::tunnel {
namespace {

// Size classes of the cached range (1 KiB, 64 KiB]; each step is about 1.5x the one before, so a block wastes
// at most a third of itself.
constexpr std::array<std::size_t, 12> kClassSizes = {1536,  2048,  3072,  4096,  6144,  8192,
                                                     12288, 16384, 24576, 32768, 49152, 65536};
constexpr std::size_t kSmallest = 1024;
// Bytes a thread keeps per class: enough for a writer's 64 queued packets, or a few receive chunks.
constexpr std::size_t kCachedBytesPerClass = 128 * 1024;

constexpr std::size_t class_limit(std::size_t index) {
  std::size_t n = kCachedBytesPerClass / kClassSizes[index];
  return n < 2 ? 2 : n;
}

// The class index for a request, or kClassSizes.size() when the request is not cached.
std::size_t class_of(std::size_t bytes) {
  if (bytes <= kSmallest) return kClassSizes.size();
  for (std::size_t i = 0; i < kClassSizes.size(); ++i) {
    if (bytes <= kClassSizes[i]) return i;
  }
  return kClassSizes.size();
}

struct FreeBlock {
  FreeBlock* next;
};

// Set once this thread's cache is destroyed: blocks freed later in the thread's exit go to operator delete.
thread_local bool t_cache_gone = false;

struct ThreadBlockCache {
  std::array<FreeBlock*, kClassSizes.size()> heads{};
  std::array<std::uint32_t, kClassSizes.size()> counts{};

  ThreadBlockCache() = default;
  ThreadBlockCache(const ThreadBlockCache&) = delete;
  ThreadBlockCache& operator=(const ThreadBlockCache&) = delete;
  ~ThreadBlockCache() {
    t_cache_gone = true;
    for (std::size_t i = 0; i < heads.size(); ++i) {
      while (FreeBlock* block = heads[i]) {
        heads[i] = block->next;
        ::operator delete(block, kClassSizes[i]);
      }
    }
  }
};

ThreadBlockCache& cache() {
  thread_local ThreadBlockCache instance;
  return instance;
}

}  // namespace

void* allocate_block(std::size_t bytes) {
  std::size_t index = class_of(bytes);
  if (index == kClassSizes.size()) return ::operator new(bytes);
  if (!t_cache_gone) {
    ThreadBlockCache& c = cache();
    if (FreeBlock* block = c.heads[index]) {
      c.heads[index] = block->next;
      --c.counts[index];
      return block;
    }
  }
  return ::operator new(kClassSizes[index]);
}

void free_block(void* block, std::size_t bytes) noexcept {
  if (block == nullptr) return;
  std::size_t index = class_of(bytes);
  if (index == kClassSizes.size()) {
    ::operator delete(block, bytes);
    return;
  }
  if (!t_cache_gone) {
    ThreadBlockCache& c = cache();
    if (c.counts[index] < class_limit(index)) {
      auto* free = ::new (block) FreeBlock{c.heads[index]};
      c.heads[index] = free;
      ++c.counts[index];
      return;
    }
  }
  ::operator delete(block, kClassSizes[index]);
}

}  // namespace tarnwick::tunnel
