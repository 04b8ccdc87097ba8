#pragma once
// The remote pointer's place from a "cursor_position" event: its "x" and "y" texts read as numbers in the remote
// display's coordinates.

#include <optional>
#include <string_view>

namespace velmora::ui::models {

struct CursorPosition {
  double x = 0;
  double y = 0;
};

// The number a coordinate text holds: the whole text must be one finite number (an overflowing one is none).
std::optional<double> cursor_coordinate(std::string_view text);
// Both coordinates, or none when either is no number.
std::optional<CursorPosition> read_cursor_position(std::string_view x, std::string_view y);

}  // namespace velmora::ui::models
