#include "velmora/ui/desktop/pages/peer_tab_icons.hpp"

#include <QPainter>
#include <QPainterPath>

#include "velmora/ui/common/colors.hpp"
#include "velmora/ui/desktop/widgets/velmora_icons.hpp"

namespace velmora::ui::desktop::pages {

namespace {

QImage blank(int size) {
  QImage image(size, size, QImage::Format_ARGB32_Premultiplied);
  image.fill(Qt::transparent);
  return image;
}

// A drawing made on a 24-unit grid, scaled to the size.
template <class Draw>
QImage drawn(int size, Draw draw) {
  QImage image = blank(size);
  QPainter painter(&image);
  painter.setRenderHint(QPainter::Antialiasing);
  painter.scale(size / 24.0, size / 24.0);
  draw(painter);
  return image;
}

// A standard glyph; null when the system has none of that name (a transparent square is no icon).
QImage standard(std::string_view name, int size, common::Argb colour) {
  QImage image = widgets::render_standard_glyph(name, size, colour);
  for (int y = 0; y < image.height(); ++y) {
    for (int x = 0; x < image.width(); ++x) {
      if (qAlpha(image.pixel(x, y)) != 0) return image;
    }
  }
  return {};
}

}  // namespace

QImage address_book_glyph(int size, common::Argb colour) {
  return drawn(size, [colour](QPainter& p) {
    const QColor ink = common::to_qcolor(colour);
    // The cover, then the person cut out of it, then the rings of the binding on the left edge.
    QPainterPath cover;
    cover.addRoundedRect(QRectF(5, 2, 15, 20), 2, 2);
    p.fillPath(cover, ink);
    p.setCompositionMode(QPainter::CompositionMode_Clear);
    p.setPen(Qt::NoPen);
    p.setBrush(Qt::black);
    p.drawEllipse(QPointF(12.5, 9.5), 2.6, 2.6);
    QPainterPath shoulders;
    shoulders.moveTo(7.5, 17.5);
    shoulders.cubicTo(8.0, 13.5, 17.0, 13.5, 17.5, 17.5);
    shoulders.closeSubpath();
    p.drawPath(shoulders);
    p.setCompositionMode(QPainter::CompositionMode_SourceOver);
    p.setBrush(ink);
    for (double y : {6.0, 12.0, 18.0}) p.drawRoundedRect(QRectF(3, y - 1, 4, 2), 1, 1);
  });
}

QImage device_group_glyph(int size, common::Argb colour) {
  return drawn(size, [colour](QPainter& p) {
    const QColor ink = common::to_qcolor(colour);
    // The screen's frame and stand, then the phone over its right corner with a gap around it.
    p.setPen(QPen(ink, 2));
    p.setBrush(Qt::NoBrush);
    p.drawRoundedRect(QRectF(2, 4, 15, 10), 1.5, 1.5);
    p.setPen(Qt::NoPen);
    p.setBrush(ink);
    p.drawRect(QRectF(8.5, 14, 2, 3));
    p.drawRoundedRect(QRectF(5.5, 17, 8, 2), 1, 1);
    p.setCompositionMode(QPainter::CompositionMode_Clear);
    p.drawRoundedRect(QRectF(14, 8, 9, 15), 2, 2);
    p.setCompositionMode(QPainter::CompositionMode_SourceOver);
    p.setBrush(ink);
    p.drawRoundedRect(QRectF(15, 9, 7, 13), 1.5, 1.5);
    p.setCompositionMode(QPainter::CompositionMode_Clear);
    p.drawRect(QRectF(16.2, 11, 4.6, 8));
  });
}

QImage peer_tab_icon(models::PeerTabIndex tab, int size, common::Argb colour) {
  switch (tab) {
    case models::PeerTabIndex::recent: return standard("access_time_filled", size, colour);
    case models::PeerTabIndex::fav: return standard("star", size, colour);
    case models::PeerTabIndex::lan: return standard("explore", size, colour);
    case models::PeerTabIndex::ab: return address_book_glyph(size, colour);
    case models::PeerTabIndex::group: return device_group_glyph(size, colour);
  }
  return {};
}

QImage peer_tool_icon(std::string_view name, int size, common::Argb colour) {
  if (name == "address_book") return address_book_glyph(size, colour);
  if (name == "device_group") return device_group_glyph(size, colour);
  return standard(name, size, colour);
}

}  // namespace velmora::ui::desktop::pages
