#pragma once
// Plain values the display-system facilities share.

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace service::display_system {

using DisplayId = std::uint32_t;

struct Point {
  double x = 0, y = 0;
  bool operator==(const Point&) const = default;
};

// Global coordinates in points, origin at the top left of the main display.
struct Rect {
  double x = 0, y = 0, width = 0, height = 0;
  bool contains(Point p) const { return p.x >= x && p.y >= y && p.x < x + width && p.y < y + height; }
  bool operator==(const Rect&) const = default;
};

// One mode of a display: its size in points and in pixels, refresh rate and pixel encoding.
struct DisplayMode {
  std::uint32_t io_mode_id = 0;
  std::size_t width = 0, height = 0;
  std::size_t pixel_width = 0, pixel_height = 0;
  double refresh_rate = 0;
  std::string pixel_encoding;
  bool usable_for_desktop = true;
  bool operator==(const DisplayMode&) const = default;
};

// A display's gamma transfer table: n samples of each channel, 0.0 to 1.0.
struct GammaTable {
  std::vector<float> red, green, blue;
  bool operator==(const GammaTable&) const = default;
};

}  // namespace service::display_system
