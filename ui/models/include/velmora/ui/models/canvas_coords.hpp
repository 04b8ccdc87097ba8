#pragma once
// The records session windows exchange to tell one another where their remote image lies: the canvas placement,
// the remote cursor's place and the window's frame, with their JSON forms. Reading takes text from another window,
// so every member is checked; nothing is assumed of its shape.

#include <optional>
#include <string>

#include "velmora/base/result.hpp"
#include "velmora/ui/models/canvas_model.hpp"
#include "velmora/ui/models/peer_info.hpp"

namespace velmora::ui::models {

class CursorModel;

// A rectangle by its edges; its JSON form is {"l", "t", "w", "h"}.
struct EdgeRect {
  double left = 0;
  double top = 0;
  double right = 0;
  double bottom = 0;
  friend bool operator==(const EdgeRect&, const EdgeRect&) = default;
};
Json rectToJson(const EdgeRect& rect);

struct CanvasCoords {
  double x = 0;
  double y = 0;
  double scale = 1;
  double scrollX = 0;
  double scrollY = 0;
  ScrollStyle scrollStyle = ScrollStyle::scrollauto;
  double width = 0;
  double height = 0;

  static CanvasCoords fromCanvasModel(const CanvasModel& canvas);
  // Every number must be a real number (an integer or a missing one fails); an unknown scroll style reads as
  // scrollauto.
  static velmora::Result<CanvasCoords, std::string> fromJson(const Json& json);
  Json toJson() const;
  friend bool operator==(const CanvasCoords&, const CanvasCoords&) = default;
};

struct CursorCoords {
  double offsetX = 0;
  double offsetY = 0;

  static CursorCoords fromCursorModel(const CursorModel& cursor);
  static velmora::Result<CursorCoords, std::string> fromJson(const Json& json);
  Json toJson() const;
  friend bool operator==(const CursorCoords&, const CursorCoords&) = default;
};

struct RemoteWindowCoords {
  EdgeRect windowRect;
  CanvasCoords canvas;
  CursorCoords cursor;
  EdgeRect remoteRect;
  // This window's frame origin minus the reading window's; zero when built or read, never written.
  double relativeOffsetX = 0;
  double relativeOffsetY = 0;

  static velmora::Result<RemoteWindowCoords, std::string> fromJson(const Json& json);
  static velmora::Result<RemoteWindowCoords, std::string> parse(const std::string& text);
  Json toJson() const;
};

}  // namespace velmora::ui::models
