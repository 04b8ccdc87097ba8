// A frame the core writes into a pixel-buffer texture, with any sizes: the texture takes exactly width x height
// pixels read from within the bytes given, or refuses it and keeps what it had.
//
// Input: width, height, stride (2 bytes each, little-endian, signed), then the pixels.

#include <cstddef>
#include <cstdint>
#include <cstring>

#include "velmora/platform/ui_engine/texture_rgba.hpp"
#include "velmora/testing_fuzz/fuzz_check.hpp"

using velmora::platform::ui_engine::RgbaTexture;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 6) return 0;
  auto field = [&](std::size_t at) { return static_cast<int16_t>(data[at] | (data[at + 1] << 8)); };
  const int32_t width = field(0), height = field(2), stride = field(4);
  const uint8_t* pixels = data + 6;
  const std::size_t length = size - 6;
  RgbaTexture texture;
  ParlaneRgbaTexture* native = texture.native();
  const bool written = native->write(native, pixels, length, width, height, stride);
  const bool fits = width > 0 && height > 0 && stride >= width * 4 &&
                    static_cast<uint64_t>(stride) * static_cast<uint64_t>(height - 1) + static_cast<uint64_t>(width) * 4 <= length;
  VELMORA_FUZZ_CHECK(written == fits);
  const QImage frame = texture.frame();
  VELMORA_FUZZ_CHECK(frame.isNull() == !written);
  if (!written) return 0;
  VELMORA_FUZZ_CHECK(frame.width() == width && frame.height() == height);
  for (int32_t y = 0; y < height; ++y) {
    VELMORA_FUZZ_CHECK(std::memcmp(frame.constScanLine(y), pixels + static_cast<std::size_t>(stride) * y,
                                   static_cast<std::size_t>(width) * 4) == 0);
  }
  return 0;
}
