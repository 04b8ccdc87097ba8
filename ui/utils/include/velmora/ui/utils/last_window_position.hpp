#pragma once
// The saved geometry of a window: its size, the top-left corner of its frame and whether it was maximised or in full
// screen. Stored as a JSON object with exactly the six keys "width", "height", "offsetWidth", "offsetHeight",
// "isMaximized", "isFullscreen" in that order; an absent field is null, the numbers are reals ("1280.0").
//
// A stored record is outside input (a file anyone can edit): reading accepts exactly that shape and nothing else,
// and what the numbers say is made safe where it is applied (window_geometry.hpp).

#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace velmora::ui::utils {

struct LastWindowPosition {
  std::optional<double> width;
  std::optional<double> height;
  std::optional<double> offsetWidth;
  std::optional<double> offsetHeight;
  std::optional<bool> isMaximized;
  std::optional<bool> isFullscreen;

  friend bool operator==(const LastWindowPosition&, const LastWindowPosition&) = default;

  std::string toString() const;

  // None for the empty text; none after logging "Failed to load LastWindowPosition "<text>" <error>" for any text
  // that is not such an object (a number that is not a real, a flag that is not a Boolean, an unknown shape).
  static std::optional<LastWindowPosition> loadFromString(std::string_view text,
                                                          const std::function<void(const std::string&)>& log = {});
};

// How a number or a flag of the record is written in log lines: "1280.0", "12.5", "true", "null".
std::string position_field_text(const std::optional<double>& value);
std::string position_field_text(const std::optional<bool>& value);

}  // namespace velmora::ui::utils
