/*
 * Parses the two coordinates of a cursor position from text and accepts them as a pair or not at
 * all.
 */
#include "velmora/ui/models/cursor_position.hpp"

#include <cmath>
#include <cstdlib>
#include <string>

namespace velmora::ui::models {

std::optional<double> cursor_coordinate(std::string_view text) {
  const std::string copy(text);
  char* end = nullptr;
  const double value = std::strtod(copy.c_str(), &end);
  // The whole text must be consumed, so "12px" is refused, as are empty text, "nan" and
  // overflowing numbers.
  if (copy.empty() || end != copy.c_str() + copy.size() || !std::isfinite(value)) return std::nullopt;
  return value;
}

std::optional<CursorPosition> read_cursor_position(std::string_view x, std::string_view y) {
  const std::optional<double> read_x = cursor_coordinate(x);
  const std::optional<double> read_y = cursor_coordinate(y);
  if (!read_x || !read_y) return std::nullopt;
  return CursorPosition{*read_x, *read_y};
}

}  // namespace velmora::ui::models
