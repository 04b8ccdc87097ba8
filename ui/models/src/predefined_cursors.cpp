#include "velmora/ui/models/predefined_cursors.hpp"

#include <cmath>
#include <cstring>
#include <memory>

namespace velmora::ui::models {

namespace {

constexpr int kSide = PredefinedCursors::kSide;

void put(std::vector<uint8_t>& pixels, int x, int y, uint8_t r, uint8_t g, uint8_t b, uint8_t a) {
  uint8_t* p = pixels.data() + (static_cast<std::size_t>(y) * kSide + x) * 4;
  p[0] = r;
  p[1] = g;
  p[2] = b;
  p[3] = a;
}

// Inside the arrow of a pointer with its tip at (1, 1): a wedge down to row 21, cut off by the diagonal.
bool in_arrow(int x, int y) { return y >= 1 && y <= 21 && x >= 1 && x <= 1 + (y - 1) * 11 / 16 && x - 1 <= 21 - y; }

ImageHandle image_of(const std::vector<uint8_t>& pixels) {
  auto bytes = std::make_unique<uint8_t[]>(pixels.size());
  std::memcpy(bytes.get(), pixels.data(), pixels.size());
  return std::make_shared<const DecodedImage>(kSide, kSide, PixelFormat::rgba8888, std::move(bytes),
                                              std::weak_ptr<PictureBufferPool>());
}

PredefinedCursor make(const std::string& id, const std::vector<uint8_t>& pixels, double hotx, double hoty) {
  PredefinedCursor cursor;
  cursor.id = id;
  cursor.image = image_of(pixels);
  cursor.cache = makeCursorData("", id, cursor.image, hotx, hoty);
  return cursor;
}

}  // namespace

std::vector<uint8_t> defaultCursorPixels() {
  std::vector<uint8_t> pixels(static_cast<std::size_t>(kSide) * kSide * 4, 0);
  for (int y = 0; y < kSide; ++y) {
    for (int x = 0; x < kSide; ++x) {
      const double r = std::hypot(x + 0.5 - kSide / 2.0, y + 0.5 - kSide / 2.0);
      if (r <= 1.5) {
        put(pixels, x, y, 0, 133, 255, 191);  // the centre dot
      } else if (r <= 6.8) {
        put(pixels, x, y, 0, 133, 255, 102);  // the disc, about 40 % opaque
      } else if (r <= 8.0) {
        put(pixels, x, y, 0, 133, 255, 191);  // the rim
      }
    }
  }
  return pixels;
}

std::vector<uint8_t> forbiddenCursorPixels() {
  std::vector<uint8_t> pixels(static_cast<std::size_t>(kSide) * kSide * 4, 0);
  // The arrow: white with a black outline.
  for (int y = 0; y < kSide; ++y) {
    for (int x = 0; x < kSide; ++x) {
      if (!in_arrow(x, y)) continue;
      const bool edge = !in_arrow(x - 1, y) || !in_arrow(x + 1, y) || !in_arrow(x, y - 1) || !in_arrow(x, y + 1);
      if (edge) {
        put(pixels, x, y, 0, 0, 0, 255);
      } else {
        put(pixels, x, y, 255, 255, 255, 255);
      }
    }
  }
  // The sign over its lower right: a red ring with a bar from top left to bottom right.
  const double cx = 21.5, cy = 21.5;
  for (int y = 0; y < kSide; ++y) {
    for (int x = 0; x < kSide; ++x) {
      const double dx = x + 0.5 - cx, dy = y + 0.5 - cy;
      const double r = std::hypot(dx, dy);
      const bool ring = r >= 7.0 && r <= 9.5;
      const bool bar = r < 7.0 && std::abs(dx - dy) <= 2.0;
      if (ring || bar) put(pixels, x, y, 216, 30, 6, 255);
    }
  }
  return pixels;
}

PredefinedCursors::PredefinedCursors()
    : default_(make("-1", defaultCursorPixels(), kSide / 2.0, kSide / 2.0)),
      forbidden_(make("-2", forbiddenCursorPixels(), 0, 0)) {}

PredefinedCursors& predefinedCursors(runtime::ObjectRegistry& registry) {
  if (auto found = registry.find<PredefinedCursors>()) return *found;
  return *registry.put<PredefinedCursors>(std::make_shared<PredefinedCursors>(), {}, /*permanent=*/true);
}

}  // namespace velmora::ui::models
