#include "tarnwick/tunnel/block_pool.hpp"

#include <array>
#include <cstdint>

namespace tarnwick::tunnel {
namespace {

// Size classes of the cached range (1 KiB, 96 KiB]; each step is about 1.5x the one before, so a block wastes
// at most a third of itself. The top class holds the unix reader's 64 KiB chunk with its reference counts.
constexpr std::array<std::size_t, 13> kClassSizes = {1536,  2048,  3072,  4096,  6144,  8192, 12288,
                                                     16384, 24576, 32768, 49152, 65536, 98304};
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

// A thread's cached blocks. Trivial and zero-initialised, so reaching it costs one thread-local lookup with no
// initialisation guard; the release at thread exit is registered separately on first use.
struct ThreadBlockCache {
  enum class State : std::uint8_t { Unused, Live, Gone };
  std::array<FreeBlock*, kClassSizes.size()> heads;
  std::array<std::uint32_t, kClassSizes.size()> counts;
  State state;
};
thread_local ThreadBlockCache t_cache;

// Frees the thread's cached blocks when the thread ends; blocks freed after that go to operator delete.
struct CacheRelease {
  CacheRelease() = default;
  CacheRelease(const CacheRelease&) = delete;
  CacheRelease& operator=(const CacheRelease&) = delete;
  ~CacheRelease() {
    t_cache.state = ThreadBlockCache::State::Gone;
    for (std::size_t i = 0; i < t_cache.heads.size(); ++i) {
      while (FreeBlock* block = t_cache.heads[i]) {
        t_cache.heads[i] = block->next;
        ::operator delete(block, kClassSizes[i]);
      }
      t_cache.counts[i] = 0;
    }
  }
};

// This thread's cache, or null once the thread is ending.
ThreadBlockCache* live_cache() {
  ThreadBlockCache* cache = &t_cache;
  if (cache->state == ThreadBlockCache::State::Live) [[likely]] return cache;
  if (cache->state == ThreadBlockCache::State::Gone) return nullptr;
  thread_local CacheRelease release;  // constructed here once per thread: registers the release at exit
  (void)release;
  cache->state = ThreadBlockCache::State::Live;
  return cache;
}

}  // namespace

[[gnu::hot]] void* allocate_block(std::size_t bytes) {
  std::size_t index = class_of(bytes);
  if (index == kClassSizes.size()) return ::operator new(bytes);
  if (ThreadBlockCache* cache = live_cache()) {
    if (FreeBlock* block = cache->heads[index]) {
      cache->heads[index] = block->next;
      --cache->counts[index];
      return block;
    }
  }
  return ::operator new(kClassSizes[index]);
}

[[gnu::hot]] void free_block(void* block, std::size_t bytes) noexcept {
  if (block == nullptr) return;
  std::size_t index = class_of(bytes);
  if (index == kClassSizes.size()) {
    ::operator delete(block, bytes);
    return;
  }
  ThreadBlockCache* cache = live_cache();
  if (cache != nullptr && cache->counts[index] < class_limit(index)) {
    cache->heads[index] = ::new (block) FreeBlock{cache->heads[index]};
    ++cache->counts[index];
    return;
  }
  ::operator delete(block, kClassSizes[index]);
}

}  // namespace tarnwick::tunnel
