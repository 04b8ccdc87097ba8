#pragma once
// A screenshot of a display's last frame as a PNG file: 8-bit RGBA, no filter, the image data in stored (not
// compressed) deflate blocks, which every PNG reader takes.

#include <cstdint>
#include <string>
#include <vector>

namespace velmora::platform::parlane {

// `bgra`: 4 bytes per pixel in blue, green, red, alpha order, rows top first. Empty for a size that does not match.
std::vector<uint8_t> encode_png_bgra(const std::vector<uint8_t>& bgra, int32_t width, int32_t height);

}  // namespace velmora::platform::parlane
