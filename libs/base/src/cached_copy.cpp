/*
 * Copies with memcpy in pieces of at most kCachedCopyCallBytes, the last taking the rest; the
 * ranges must not overlap.
 */
#include "velmora/base/cached_copy.hpp"

#include <algorithm>
#include <cstring>

namespace velmora {

void copy_through_caches(uint8_t* into, const uint8_t* from, std::size_t size) {
  for (std::size_t at = 0; at < size; at += kCachedCopyCallBytes) {
    std::memcpy(into + at, from + at, std::min(kCachedCopyCallBytes, size - at));
  }
}

}  // namespace velmora
