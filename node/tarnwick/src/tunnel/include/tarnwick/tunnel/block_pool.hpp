#pragma once
// Recycled storage blocks for ByteBuf.
//
// Packet buffers (about 1.5 KiB) and the framed readers' receive chunks (32 or 64 KiB) are too large for malloc's
// per-thread cache, so every one of them went through malloc's sorted large-chunk bins and back: about a third of
// the instructions a packet cost in user space on its way through a TCP tunnel. Blocks of 1 KiB to 96 KiB are
// therefore kept, once freed, in a small per-thread cache sized in steps of about 1.5x, and handed out again by the
// next allocation of that size class on the same thread. Other sizes go straight to operator new.
//
// A block may be freed on any thread (it then goes to that thread's cache). Each cache holds a bounded number of
// bytes per size class; beyond that, and once the thread's cache is gone at thread exit, blocks go back to
// operator delete.

#include <cstddef>
#include <new>

namespace tarnwick::tunnel {

// At least `bytes` bytes, aligned for any fundamental type. Throws std::bad_alloc like operator new.
void* allocate_block(std::size_t bytes);
// `bytes` must be the size given to allocate_block for `block`.
void free_block(void* block, std::size_t bytes) noexcept;

// A stateless allocator over allocate_block, for std::allocate_shared.
template <class T>
struct BlockAllocator {
  static_assert(alignof(T) <= __STDCPP_DEFAULT_NEW_ALIGNMENT__, "blocks carry operator new's alignment");
  using value_type = T;

  BlockAllocator() noexcept = default;
  template <class U>
  BlockAllocator(const BlockAllocator<U>&) noexcept {}  // NOLINT: rebinding is implicit by design

  T* allocate(std::size_t n) { return static_cast<T*>(allocate_block(n * sizeof(T))); }
  void deallocate(T* p, std::size_t n) noexcept { free_block(p, n * sizeof(T)); }

  template <class U>
  bool operator==(const BlockAllocator<U>&) const noexcept {
    return true;
  }
};

}  // namespace tarnwick::tunnel
