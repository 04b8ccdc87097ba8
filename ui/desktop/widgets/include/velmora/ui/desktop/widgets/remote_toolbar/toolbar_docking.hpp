#pragma once
// Where the session toolbar is docked: one of the window's four edges and a fraction of the free length along it.
// The pure geometry, the texts the position is stored as (options of the peer, bounds in the local options), and the
// per-window cache that lets a toolbar rebuilt for the same session show at once where it was.

#include <optional>
#include <string>
#include <utility>

#include <QPoint>
#include <QPointF>
#include <QSize>
#include <QSizeF>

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

// The size the toolbar would have on `edge`: its longer side along the edge (360 x 40 before it was measured).
QSize toolbarSizeForEdge(ToolbarEdge edge, std::optional<QSize> measured);
// The edge a dragged toolbar would dock at for a pointer at `pointer` in a window of `window` size: the nearest
// one, the edge already previewed pulled 50 pixels nearer, ties to the earlier of top, right, bottom, left. Without
// multi-edge docking it stays at `current`.
ToolbarEdge nearestToolbarEdge(QPointF pointer, QSizeF window, bool multiEdge, ToolbarEdge current,
                               std::optional<ToolbarEdge> preview);
// The fraction for a pointer at `pointer` along an axis of `extent`, grabbed `grab` into a toolbar of
// `toolbarExtent`: 0.5 when the toolbar does not fit, clamped to lower..upper.
double fractionForAlignedDrag(double pointer, double grab, double lower, double extent, double upper,
                              double toolbarExtent);
// Where along the edge the toolbar was grabbed, kept inside the toolbar's length on that edge (0 when unknown).
double dragGrabOffsetForEdge(std::optional<double> grabAlong, ToolbarEdge edge, QSize toolbar);

struct ToolbarDockingOptions {
  ToolbarEdge edge = ToolbarEdge::top;
  double fraction = 0.5;
  bool multiEdge = false;
};

}  // namespace velmora::ui::desktop::widgets
