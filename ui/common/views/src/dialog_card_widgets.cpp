/*
 * Paints fills and pictures in strips of limited height, and turns on wrapping for the dialog
 * labels that need it.
 */
#include "dialog_card_widgets.hpp"

#include <algorithm>

namespace velmora::ui::common::views::detail {

void fill_in_bands(QPainter& painter, const QRect& area, const QColor& colour) {
  for (int y = area.top(); y <= area.bottom(); y += kBandRows) {
    // bottom() is the last row inside the area, hence the + 1: 150 rows are painted as 64, 64 and
    // 22.
    painter.fillRect(QRect(area.left(), y, area.width(), std::min(kBandRows, area.bottom() + 1 - y)), colour);
  }
}

void draw_in_bands(QPainter& painter, const QRect& area, const QPixmap& pixmap) {
  const qreal ratio = pixmap.devicePixelRatio();
  for (int y = area.top(); y <= area.bottom(); y += kBandRows) {
    const int rows = std::min(kBandRows, area.bottom() + 1 - y);
    // The source is in the picture's own pixels: at ratio 2, row 64 is read from row 128.
    painter.drawPixmap(QRectF(area.left(), y, area.width(), rows), pixmap,
                       QRectF(area.left() * ratio, y * ratio, area.width() * ratio, rows * ratio));
  }
}

void settle_wrapping(const std::vector<QPointer<QLabel>>& labels, bool wrap_all) {
  for (const QPointer<QLabel>& l : labels) {
    // A label deleted since it was listed reads as null here.
    if (!l || l->wordWrap()) continue;
    // The unwrapped label's size is what the layout asks next anyway (the label keeps it).
    if (wrap_all || l->text().contains(QLatin1Char('\n')) || l->sizeHint().width() > kOneLineWidth) l->setWordWrap(true);
  }
}

}  // namespace velmora::ui::common::views::detail
