#pragma once
// The stack library's heap (stack_memory.cpp): blocks of a few sizes kept on per-thread lists.

#include <cstddef>

namespace tarnwick::gateway::detail {

// A block of at least `size` bytes, 16-byte aligned; null when the C library has none left.
void* stack_block_take(std::size_t size);
// Gives back a block of stack_block_take (or null); any thread.
void stack_block_give(void* block);
// Blocks the calling thread keeps for reuse now.
std::size_t stack_blocks_kept_here();

}  // namespace tarnwick::gateway::detail
