// Large copies: every byte of the run arrives and no byte beside it is written, whatever the run's length against
// the library calls it is cut into and whatever the alignment of source and target.

#include <gtest/gtest.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "velmora/base/cached_copy.hpp"
#include "velmora/base/streamed_copy.hpp"

namespace velmora {
namespace {

// The multiplier alone would repeat every 256 bytes; the shifted term adds one per 512 bytes. With
// seed 7, byte 0 is 7 and byte 512 is 8, so a block copied from 512 bytes away is noticed.
std::vector<uint8_t> pattern(std::size_t size, uint8_t seed) {
  std::vector<uint8_t> bytes(size);
  for (std::size_t i = 0; i < size; ++i) bytes[i] = static_cast<uint8_t>(seed + i * 31 + (i >> 9));
  return bytes;
}

TEST(LargeCopies, EveryByteOfTheRunArrivesAndNoneBesideIt) {
  struct Copy {
    const char* name;
    void (*copy)(uint8_t*, const uint8_t*, std::size_t);
  };
  struct Size {
    std::string what;
    std::size_t bytes;
  };
  // The larger sizes are derived from kCachedCopyCallBytes, so they stay on both sides of the call
  // border if that constant changes.
  const std::vector<Size> sizes = {
      {"nothing", 0},
      {"one byte", 1},
      {"less than a cache line", 63},
      {"a few lines and a tail", 4 * 64 + 15},
      {"one byte short of a call", kCachedCopyCallBytes - 1},
      {"exactly one call", kCachedCopyCallBytes},
      {"one byte into a second call", kCachedCopyCallBytes + 1},
      {"several calls, the last one short", 3 * kCachedCopyCallBytes + 4099},
  };
  // Bytes kept on each side of the run to reveal writes outside it. The target is the run, the
  // offset and two guards long, so 64 bytes always remain behind the run.
  constexpr std::size_t kGuard = 64;
  for (const Copy& copy : {Copy{"through the caches", &copy_through_caches},
                           Copy{"around the caches", &copy_around_caches}}) {
    for (const Size& size : sizes) {
      // The offsets move source and target separately, so the two are also misaligned relative to
      // each other.
      for (std::size_t into_offset : {std::size_t{0}, std::size_t{1}, std::size_t{15}, std::size_t{17}}) {
        for (std::size_t from_offset : {std::size_t{0}, std::size_t{3}}) {
          const std::vector<uint8_t> source = pattern(size.bytes + from_offset, 7);
          // A different seed from the source's makes stray or missing writes stand out. With size
          // 0 the target must stay exactly like this.
          const std::vector<uint8_t> before = pattern(size.bytes + into_offset + 2 * kGuard, 200);
          std::vector<uint8_t> target = before;
          copy.copy(target.data() + kGuard + into_offset, source.data() + from_offset, size.bytes);
          std::vector<uint8_t> expected = before;
          // The expected bytes are built one at a time, independent of the copy routines being
          // checked, and the whole buffer is compared, guards included.
          for (std::size_t i = 0; i < size.bytes; ++i) expected[kGuard + into_offset + i] = source[from_offset + i];
          EXPECT_EQ(target, expected) << copy.name << ", " << size.what << ", target at +" << into_offset
                                      << ", source at +" << from_offset;
        }
      }
    }
  }
}

}  // namespace
}  // namespace velmora
