// A cursor item as the core sends it (hot spot, size, RGBA bytes): it becomes a record of exactly that size whose
// hot spot lies on its pixels, or nothing.
//
// Input: hot x and hot y (1 byte each, signed), width and height (1 byte each, signed), then the pixels.

#include <cstddef>
#include <cstdint>
#include <span>

#include "velmora/testing_fuzz/fuzz_check.hpp"
#include "velmora/ui/models/cursor_data.hpp"
#include "velmora/ui/models/image_model.hpp"

using namespace velmora::ui::models;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 4) return 0;
  const double hotx = static_cast<int8_t>(data[0]);
  const double hoty = static_cast<int8_t>(data[1]);
  const int width = static_cast<int8_t>(data[2]);
  const int height = static_cast<int8_t>(data[3]);
  const std::span<const uint8_t> pixels(data + 4, size - 4);
  auto decoded = decodePixels(pixels, width, height, PixelFormat::rgba8888, nullptr);
  const bool fits = width > 0 && height > 0 && pixels.size() >= static_cast<std::size_t>(width) * height * 4;
  VELMORA_FUZZ_CHECK(decoded.has_value() == fits);
  if (!decoded) return 0;
  std::optional<CursorData> record = makeCursorData("123456789", "1", *decoded, hotx, hoty);
  if (!record) return 0;
  VELMORA_FUZZ_CHECK(record->width == width && record->height == height);
  VELMORA_FUZZ_CHECK(record->hotx >= 0 && record->hotx <= width - 1);
  VELMORA_FUZZ_CHECK(record->hoty >= 0 && record->hoty <= height - 1);
  return 0;
}
