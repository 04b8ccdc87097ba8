#pragma once
// Where the session toolbar is docked: one of the window's four edges and a fraction of the free length along it.
// The pure geometry, the texts the position is stored as (options of the peer, bounds in the local options), and the
// per-window cache that lets a toolbar rebuilt for the same session show at once where it was.

#include <optional>
#include <string>
#include <utility>

#include <QPoint>
#include <QSize>

namespace velmora::ui::desktop::widgets {

enum class ToolbarEdge { top, right, bottom, left };

inline bool isHorizontal(ToolbarEdge edge) { return edge == ToolbarEdge::top || edge == ToolbarEdge::bottom; }
const char* edgeText(ToolbarEdge edge);
// "right", "bottom" and "left" name their edges; anything else is the top edge.
ToolbarEdge edgeFromText(const std::string& text);

// The toolbar's top-left corner inside a window of `window` size: it touches the edge, and the gap before it along
// the edge is `fraction` of the free length.
QPoint toolbarOffsetForEdge(ToolbarEdge edge, QSize window, QSize toolbar, double fraction);
// (lower, upper) fraction bounds: the stored drag bounds on the horizontal edges, 0..1 on the vertical ones.
std::pair<double, double> fractionBoundsForEdge(ToolbarEdge edge, double left, double right);
// The stored fraction text that applies: with multi-edge on, "remote-menubar-frac" when set, else "0.5" off the top
// edge; otherwise (and on the top edge without it) "remote-menubar-drag-x" when set, else "0.5".
std::string toolbarRawFraction(ToolbarEdge edge, const std::string& dragX, bool multiEdge, const std::string& frac);
// A lenient real: none for empty or malformed text (or one that is no finite number).
std::optional<double> parseFraction(const std::string& text);
// The stored drag bounds: each parsed (unparsable: 0.0 and 1.0); a pair with the lower above the upper, or either
// outside 0..1, reads as 0.0 and 1.0.
std::pair<double, double> readDragBounds(const std::string& left, const std::string& right);
// A real as stored: the shortest text that reads back as the same value, whole numbers with ".0" (Python's repr).
std::string fractionText(double value);

struct ToolbarDockingOptions {
  ToolbarEdge edge = ToolbarEdge::top;
  double fraction = 0.5;
  bool multiEdge = false;
};

}  // namespace velmora::ui::desktop::widgets
