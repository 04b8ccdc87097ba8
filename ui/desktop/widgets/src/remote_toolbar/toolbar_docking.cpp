#include "velmora/ui/desktop/widgets/remote_toolbar/toolbar_docking.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <limits>

#include "velmora/base/float_text.hpp"

namespace velmora::ui::desktop::widgets {

const char* edgeText(ToolbarEdge edge) {
  switch (edge) {
    case ToolbarEdge::right: return "right";
    case ToolbarEdge::bottom: return "bottom";
    case ToolbarEdge::left: return "left";
    case ToolbarEdge::top: break;
  }
  return "top";
}

ToolbarEdge edgeFromText(const std::string& text) {
  if (text == "right") return ToolbarEdge::right;
  if (text == "bottom") return ToolbarEdge::bottom;
  if (text == "left") return ToolbarEdge::left;
  return ToolbarEdge::top;
}

QPoint toolbarOffsetForEdge(ToolbarEdge edge, QSize window, QSize toolbar, double fraction) {
  const double dx = window.width() - toolbar.width();
  const double dy = window.height() - toolbar.height();
  auto r = [](double v) { return static_cast<int>(std::lround(v)); };
  switch (edge) {
    case ToolbarEdge::top: return QPoint(r(dx * fraction), 0);
    case ToolbarEdge::right: return QPoint(r(dx), r(dy * fraction));
    case ToolbarEdge::bottom: return QPoint(r(dx * fraction), r(dy));
    case ToolbarEdge::left: return QPoint(0, r(dy * fraction));
  }
  return QPoint();
}

std::pair<double, double> fractionBoundsForEdge(ToolbarEdge edge, double left, double right) {
  if (isHorizontal(edge)) return {left, right};
  return {0.0, 1.0};
}

std::string toolbarRawFraction(ToolbarEdge edge, const std::string& dragX, bool multiEdge, const std::string& frac) {
  if (multiEdge) {
    if (!frac.empty()) return frac;
    if (edge != ToolbarEdge::top) return "0.5";
  }
  return dragX.empty() ? "0.5" : dragX;
}

std::optional<double> parseFraction(const std::string& text) {
  // Leading and trailing blanks are allowed, nothing else around the number.
  const auto first = text.find_first_not_of(" \t\n\r");
  if (first == std::string::npos) return std::nullopt;
  const auto last = text.find_last_not_of(" \t\n\r");
  const std::string number = text.substr(first, last - first + 1);
  double value = 0;
  const char* begin = number.data();
  if (*begin == '+') {
    ++begin;
    if (begin != number.data() + number.size() && *begin == '-') return std::nullopt;
  }
  const auto [end, ec] = std::from_chars(begin, number.data() + number.size(), value);
  if (ec != std::errc() || end != number.data() + number.size() || !std::isfinite(value)) return std::nullopt;
  return value;
}

std::pair<double, double> readDragBounds(const std::string& left, const std::string& right) {
  const double lower = parseFraction(left).value_or(0.0);
  const double upper = parseFraction(right).value_or(1.0);
  if (lower > upper || lower < 0.0 || upper > 1.0) return {0.0, 1.0};
  return {lower, upper};
}

QSize toolbarSizeForEdge(ToolbarEdge edge, std::optional<QSize> measured) {
  const QSize size = measured.value_or(isHorizontal(edge) ? QSize(360, 40) : QSize(40, 360));
  const int longer = std::max(size.width(), size.height());
  const int shorter = std::min(size.width(), size.height());
  return isHorizontal(edge) ? QSize(longer, shorter) : QSize(shorter, longer);
}

ToolbarEdge nearestToolbarEdge(QPointF pointer, QSizeF window, bool multiEdge, ToolbarEdge current,
                               std::optional<ToolbarEdge> preview) {
  if (!multiEdge) return current;
  const std::pair<ToolbarEdge, double> distances[] = {
      {ToolbarEdge::top, pointer.y()},
      {ToolbarEdge::right, window.width() - pointer.x()},
      {ToolbarEdge::bottom, window.height() - pointer.y()},
      {ToolbarEdge::left, pointer.x()},
  };
  ToolbarEdge best_edge = current;
  double best = std::numeric_limits<double>::infinity();
  for (auto [edge, distance] : distances) {
    // The edge already shown pulls the pointer 50 pixels towards it, so the preview does not flicker at a corner.
    if (preview && edge == *preview) distance -= 50;
    if (distance < best) {
      best = distance;
      best_edge = edge;
    }
  }
  return best_edge;
}

double fractionForAlignedDrag(double pointer, double grab, double lower, double extent, double upper,
                              double toolbarExtent) {
  const double free = extent - toolbarExtent;
  double value = free > 0 ? (pointer - grab) / free : 0.5;
  if (value < lower) value = lower;
  if (value > upper) value = upper;
  return value;
}

double dragGrabOffsetForEdge(std::optional<double> grabAlong, ToolbarEdge edge, QSize toolbar) {
  const double length = isHorizontal(edge) ? toolbar.width() : toolbar.height();
  return std::clamp(grabAlong.value_or(0.0), 0.0, std::max(0.0, length));
}

std::string fractionText(double value) {
  // Python writes exponent notation below 1e-4 ("1e-05"); the positional form covers the rest of 0..1 and beyond.
  if (value != 0 && std::fabs(value) < 1e-4) {
    char buffer[64];
    const auto [end, ec] = std::to_chars(buffer, buffer + sizeof(buffer), value, std::chars_format::scientific);
    if (ec == std::errc()) return std::string(buffer, end);
  }
  return format_float(value, FloatForm::Positional16);
}

}  // namespace velmora::ui::desktop::widgets
