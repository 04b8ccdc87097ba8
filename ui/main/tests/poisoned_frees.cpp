#include "poisoned_frees.hpp"

#include <malloc.h>

#include <atomic>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <new>

namespace {

std::atomic<int> poisoning{0};

}  // namespace

namespace velmora::ui::main {

PoisonedFrees::PoisonedFrees() { poisoning.fetch_add(1); }
PoisonedFrees::~PoisonedFrees() { poisoning.fetch_sub(1); }

}  // namespace velmora::ui::main

#if !defined(__SANITIZE_ADDRESS__)
namespace {

// The global operator new of the standard library takes its blocks from malloc. A poisoned block is not handed
// back, so that no later allocation reuses it and makes a stale call look valid again: the scopes are short.
void release(void* block) noexcept {
  if (block != nullptr && poisoning.load(std::memory_order_relaxed) > 0) {
    std::memset(block, 0xA5, malloc_usable_size(block));
    return;
  }
  std::free(block);
}

}  // namespace

void operator delete(void* block) noexcept { release(block); }
void operator delete(void* block, std::size_t) noexcept { release(block); }
#endif
