#pragma once
// The product's resolution sizes and the window frame that shows a remote display whole: the sizes a resolutions
// menu offers, whether the peer can make a virtual screen of a size, and the frame that fits a remote size into a
// screen area at a scale of at most 1, centred where the window was. Logical points throughout.

#include <optional>
#include <vector>

#include "velmora/ui/models/peer_info.hpp"

namespace velmora::ui::common::widgets {

struct Frame {
  double left = 0, top = 0, width = 0, height = 0;
  double right() const { return left + width; }
  double bottom() const { return top + height; }
  friend bool operator==(const Frame&, const Frame&) = default;
};
struct Size2 {
  double width = 0, height = 0;
};

// The peer's sizes, then 2560 x 1440, 2048 x 1152 and 1920 x 1080, without duplicates, widest first, then highest.
std::vector<models::Resolution> velmoraResolutionChoices(const std::vector<models::Resolution>& supported);
// 1920 x 1080 and 2560 x 1440 with "velmora_virtual_display" 1; 2048 x 1152 when also "velmora_virtual_display_2048"
// is 1; nothing else.
bool velmoraCanCreateResolution(const models::Resolution& size, const models::Json& platformAdditions);
// The frame for `content` plus `chrome` inside `screen`, centred on `current` and kept on the screen; none when the
// screen leaves no room for it (a clamp range would be empty).
std::optional<Frame> velmoraResolutionFrame(const Frame& screen, Size2 chrome, const Frame& current, Size2 content);

}  // namespace velmora::ui::common::widgets
