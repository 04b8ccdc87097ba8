#pragma once
// A large copy through the caches, made as library calls short enough for the library's fastest way. The library
// copies a run from its level-2 cache's size on (1 MiB here) with a vector loop, below it with the processor's
// string move, which moves large runs about a third faster on this machine (one thread, measured: 8 MB in
// 277-283 us as one call, 186-197 us as calls of `kCachedCopyCallBytes`; 33 MB in 2.21-2.29 ms against
// 1.71-1.89 ms). Used where the copy is read back soon (see streamed_copy.hpp for the one that is not).

#include <cstddef>
#include <cstdint>

namespace velmora {

// Below the level-2 cache of every processor of ours.
inline constexpr std::size_t kCachedCopyCallBytes = std::size_t{256} << 10;

// The same bytes as one `std::memcpy`: the ranges must not overlap.
void copy_through_caches(uint8_t* into, const uint8_t* from, std::size_t size);

}  // namespace velmora
