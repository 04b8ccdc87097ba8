#pragma once
// A copy whose stores go around the caches, for large pictures that are not read back soon by the processor
// that copies them. The library's copy reads each target line into the cache before it writes it: a third stream
// of memory traffic beside the copy's reads and writes, and one that pushes out whatever else the cache held. The
// copy is in memory, visible to other threads, when the call returns.

#include <cstddef>
#include <cstdint>

namespace velmora {

void copy_around_caches(uint8_t* into, const uint8_t* from, std::size_t size);

// A picture this large (a 3840 x 2160 one is 33 MB) has left the caches by the time a paint reads it, the paint's
// target being as large, so its copy is stored around them. A smaller one (1920 x 1080 is 8 MB) stays cached for
// the paint, which would read it from memory if it were stored around them: measured at 1920 x 1080, the frame path
// fell from 0.80 to 0.68 of the bare widget with every copy streamed; at 3840 x 2160 the texture write took
// 2.5-3.1 ms instead of 4.5-4.8 ms, the paint no slower.
inline constexpr std::size_t kPictureBytesStoredAroundCaches = std::size_t{16} << 20;

}  // namespace velmora
