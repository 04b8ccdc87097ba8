#include "velmora/ui/desktop/widgets/velmora_asset_icon.hpp"

#include <QPainter>
#include <QStyle>
#include <QSvgRenderer>
#include <QWidget>
#include <algorithm>
#include <cmath>

#include "velmora/ui/common/assets.hpp"
#include "velmora/ui/common/views/qt_theme.hpp"
#include "velmora/ui/desktop/widgets/velmora_icons.hpp"

namespace velmora::ui::desktop::widgets {

namespace {

QImage transparent(QSize size, double dpr) {
  QImage image(std::max(1, static_cast<int>(std::lround(size.width() * dpr))),
               std::max(1, static_cast<int>(std::lround(size.height() * dpr))), QImage::Format_ARGB32_Premultiplied);
  image.fill(Qt::transparent);
  image.setDevicePixelRatio(dpr);
  return image;
}

// `picture` (in logical pixels of `size`) put into a box by the alignment, through the colour filter.
QImage place(const QImage& picture, QSizeF size, QSize box, Qt::Alignment alignment,
             std::optional<common::Argb> filter, double dpr) {
  QImage out = transparent(box, dpr);
  QPainter painter(&out);
  painter.setRenderHint(QPainter::SmoothPixmapTransform);
  const QRect at = QStyle::alignedRect(Qt::LeftToRight, alignment, size.toSize(), QRect(QPoint(0, 0), box));
  painter.drawImage(QRectF(at), picture);
  if (filter) {
    painter.setCompositionMode(QPainter::CompositionMode_SourceIn);
    painter.fillRect(QRect(QPoint(0, 0), box), common::to_qcolor(*filter));
  }
  painter.end();
  return out;
}

QImage asset_itself(const AssetIconRequest& r, double dpr) {
  const std::optional<QByteArray> bytes = common::load_asset(r.assetName);
  QSvgRenderer renderer(bytes.value_or(QByteArray()));
  if (!bytes || !renderer.isValid()) return transparent(QSize(r.width.value_or(24), r.height.value_or(24)), dpr);
  // The picture keeps its proportions inside the width and height given; one of them alone sets the other.
  const QSizeF own = renderer.defaultSize().isEmpty() ? QSizeF(24, 24) : QSizeF(renderer.defaultSize());
  QSizeF size = own;
  if (r.width && r.height) {
    size = own.scaled(QSizeF(*r.width, *r.height), Qt::KeepAspectRatio);
  } else if (r.width) {
    size = QSizeF(*r.width, *r.width * own.height() / own.width());
  } else if (r.height) {
    size = QSizeF(*r.height * own.width() / own.height(), *r.height);
  }
  const QSize box(r.width.value_or(static_cast<int>(std::lround(size.width()))),
                  r.height.value_or(static_cast<int>(std::lround(size.height()))));
  QImage picture = transparent(size.toSize(), dpr);
  QPainter painter(&picture);
  painter.setRenderHint(QPainter::Antialiasing);
  renderer.render(&painter, QRectF(QPointF(0, 0), size));
  painter.end();
  return place(picture, size, box, r.alignment, r.colorFilter, dpr);
}

}  // namespace

QImage render_asset_icon(const AssetIconRequest& r, double dpr) {
  const std::optional<std::string> symbol = asset_symbol(r.assetName);
  const bool status = is_status_asset(r.assetName);
  if (!r.product || (!symbol && !status)) return asset_itself(r, dpr);
  const int s = r.width.value_or(r.height.value_or(24));
  const QSize box(r.width.value_or(s), r.height.value_or(s));
  QImage picture;
  if (status) {
    const std::string name = r.assetName.substr(r.assetName.find_last_of('/') + 1);
    picture = render_symbol(name.starts_with("true") ? "shield" : "warning", s, r.colour, std::nullopt, false, 1.0, dpr);
    if (name.ends_with("false.svg")) {
      // Not a direct connection: the small network symbol over the bottom-right corner.
      const int small = std::max(1, static_cast<int>(std::lround(s * 0.45)));
      const QImage network = render_symbol("network", small, r.colour, std::nullopt, false, 1.0, dpr);
      QPainter painter(&picture);
      painter.drawImage(QPointF(s - small, s - small), network);
    }
  } else {
    picture = render_symbol(*symbol, s, r.colour, std::nullopt, false, 1.0, dpr);
  }
  return place(picture, QSizeF(s, s), box, r.alignment, r.colorFilter, dpr);
}

QImage render_asset_icon_at(const QWidget& place, AssetIconRequest request) {
  request.product = request.product || common::views::in_product_look(place);
  return render_asset_icon(request, place.devicePixelRatioF());
}

}  // namespace velmora::ui::desktop::widgets
