#pragma once
// A copy whose stores go around the caches, for large pictures that are not read back soon by the processor
// that copies them. The library's copy reads each target line into the cache before it writes it: a third stream
// of memory traffic beside the copy's reads and writes, and one that pushes out whatever else the cache held. The
// copy is in memory, visible to other threads, when the call returns.

#include <cstddef>
#include <cstdint>

namespace velmora {

void copy_around_caches(uint8_t* into, const uint8_t* from, std::size_t size);

}  // namespace velmora
