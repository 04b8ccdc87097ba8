#pragma once
// A picture's bytes, which may start inside their allocation: a buffer a frame is copied into is placed at the
// same offset within a page as the frame it copies. One placed a few bytes after its source modulo 4096 makes each
// load of the copy wait on a store just made to the same page offset: measured at 1920 x 1080, a copy into a
// buffer 16 bytes after the core's slot took 258-495 us, forwards or backwards, against 176-250 us into a buffer
// at the slot's offset (the same bench, one run after the other).
#include <cstddef>
#include <cstdint>
#include <memory>

namespace velmora::ui::models {

// Frees bytes that start `lead` bytes into their allocation.
struct PictureBytesFree {
  std::size_t lead = 0;
  PictureBytesFree() = default;
  explicit PictureBytesFree(std::size_t leadBytes) : lead(leadBytes) {}
  // A plain allocation is one with no lead.
  PictureBytesFree(std::default_delete<uint8_t[]>) {}  // NOLINT(google-explicit-constructor)
  void operator()(uint8_t* bytes) const { delete[] (bytes - lead); }
};

using PictureBytes = std::unique_ptr<uint8_t[], PictureBytesFree>;

inline constexpr std::size_t kPictureBytesPage = 4096;

// Whether `bytes` lies at `source`'s offset within a page.
bool placedBeside(const uint8_t* bytes, const uint8_t* source);

// `size` bytes, not zeroed, placed beside `source` (any place for a null `source`).
PictureBytes placedPictureBytes(std::size_t size, const uint8_t* source);

}  // namespace velmora::ui::models
