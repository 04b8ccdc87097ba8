#pragma once
// The two cursors that stand in when the remote side gives none: the default one (a translucent blue disc with a
// rim and a centre dot, hot spot in its middle) while no remote image is available, and the forbidden one (a red
// prohibition sign over a pointer arrow, hot spot at the arrow's tip) for a disabled remote view. Made on first
// use and kept for the window's life in its object registry. UI thread only.

#include <optional>
#include <string>
#include <vector>

#include "velmora/ui/models/cursor_data.hpp"
#include "velmora/ui/runtime/object_registry.hpp"

namespace velmora::ui::models {

struct PredefinedCursor {
  std::string id;
  ImageHandle image;                // drawn into the view
  std::optional<CursorData> cache;  // the platform cursor's record; none when its PNG could not be made
};

class PredefinedCursors {
 public:
  static constexpr int kSide = 32;
  PredefinedCursors();
  PredefinedCursor& defaultCursor() { return default_; }
  PredefinedCursor& forbiddenCursor() { return forbidden_; }

 private:
  PredefinedCursor default_;
  PredefinedCursor forbidden_;
};

// The window's predefined cursors, made when first asked for.
PredefinedCursors& predefinedCursors(runtime::ObjectRegistry& registry);

// Their pictures: 32 x 32 RGBA rows.
std::vector<uint8_t> defaultCursorPixels();
std::vector<uint8_t> forbiddenCursorPixels();

}  // namespace velmora::ui::models
