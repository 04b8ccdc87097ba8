// The raw-pixel decoder on any bytes and any size the core or a peer's cursor record may give: it refuses or
// returns a picture of exactly the given size holding the leading bytes of its rows, never reads past them.
//
// Input: width (1 byte, signed), height (1 byte, signed), the format (1 byte, low bit), then the pixels.

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <span>

#include "velmora/testing_fuzz/fuzz_check.hpp"
#include "velmora/ui/models/image_model.hpp"

using namespace velmora::ui::models;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 3) return 0;
  const int width = static_cast<int8_t>(data[0]);
  const int height = static_cast<int8_t>(data[1]);
  const PixelFormat format = (data[2] & 1) != 0 ? PixelFormat::rgba8888 : PixelFormat::bgra8888;
  const std::span<const uint8_t> pixels(data + 3, size - 3);
  static const auto pool = std::make_shared<PictureBufferPool>();

  auto decoded = decodePixels(pixels, width, height, format, pool);
  const std::size_t needed = width > 0 && height > 0 ? static_cast<std::size_t>(width) * height * 4 : 0;
  const bool fits = needed > 0 && pixels.size() >= needed;
  VELMORA_FUZZ_CHECK(decoded.has_value() == fits);
  if (!decoded) return 0;
  const ImageHandle& image = *decoded;
  VELMORA_FUZZ_CHECK(image->width() == width && image->height() == height && image->format() == format);
  VELMORA_FUZZ_CHECK(image->sizeBytes() == needed);
  VELMORA_FUZZ_CHECK(std::memcmp(image->bytes(), pixels.data(), needed) == 0);
  return 0;
}
