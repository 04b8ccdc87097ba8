#include "velmora/ui/common/assets.hpp"

#include <QPainter>
#include <QSvgRenderer>
#include <span>
#include <string>

#include "velmora/ui/common/formatters.hpp"
#include "generated_assets.hpp"

namespace velmora::ui::common {

namespace {

// The drive as drawn by tools/make_hard_drive_png.py.
constexpr std::string_view kHardDrivePng =
    "iVBORw0KGgoAAAANSUhEUgAAAMgAAADICAMAAACahl6sAAAAMFBMVEUwMDAwMDAwMDAwMDAwMDAwMDAwMDAwMDAwMDAwMDAwMDAwMDAwMDAwMDAwMDAwMDCnFsnnAAAAEHRSTlMAESIzRFVmd4iZqrvM3e7/dpUBFQAAAWVJREFUeNrt3EmKwzAQQFEPIcKD0P1v2xAIeNeSDe2y+r1VIJt8SGQtUjUMAAAAAAAAAAAAAA8wpXUrN9vWNF3MeO8liP19IeOVSyD5dTJjXEowy3iqYy/h7GMfHWdKYnacKFlKUEvjeVXCaju7ctyQ3PQcLIG1PBn3yCF7w/2qhFZ/70qxQ1J1yBo7ZK0O2WKHbNUhJTghQoQIESJEiBAhQoQIESJEiBAhQoQIESJEiBAhQoQIESJEiBAhTw2J8A99IUIihzi1hAgRIkTII0JymodhTvnpId+Ztt+n7S6FHN9pfV3XUT8XFTokH6bAxvzgkNQw9xE6ZD5+gPnBIS3Hzf8L2WJ/teoHYdbYP/b60aQU+/itHxabYj8QG9Ym3DJQWXtFaRiovGnEtfLS2LT8oZeh437GwLsZzO9nVUI3yyv6WSfSz4KXoZuVO58nYx9LkD73rj7WUgEAAAAAAAAAAAD8iR88mzpW5BnzhgAAAABJRU5ErkJggg==";

}  // namespace

std::optional<QByteArray> load_asset(std::string_view path) {
  for (const GeneratedAsset& asset : generated_assets()) {
    if (asset.path == path) {
      return QByteArray(reinterpret_cast<const char*>(asset.bytes.data()), static_cast<qsizetype>(asset.bytes.size()));
    }
  }
  return std::nullopt;
}

QPixmap render_svg(const QByteArray& svg, int size) {
  QPixmap out(size, size);
  out.fill(Qt::transparent);
  QSvgRenderer renderer(svg);
  if (!renderer.isValid()) return out;
  QPainter painter(&out);
  renderer.render(&painter, QRectF(0, 0, size, size));
  return out;
}

QPixmap load_icon(int size) {
  if (const auto png = load_asset("assets/icon.png")) {
    QPixmap picture;
    if (picture.loadFromData(*png)) {
      return picture.scaled(size, size, Qt::IgnoreAspectRatio, Qt::SmoothTransformation);
    }
  }
  return render_svg(load_asset("assets/icon.svg").value_or(QByteArray()), size);
}

QPixmap platform_image(std::string_view platform, int size) {
  const std::string path = platform_image_asset(platform);
  if (path.empty()) {
    QPixmap empty(size, size);
    empty.fill(Qt::transparent);
    return empty;
  }
  return render_svg(load_asset(path).value_or(QByteArray()), size);
}

std::string_view hard_drive_png_base64() { return kHardDrivePng; }

const QImage& icon_hard_drive() {
  static const QImage picture = QImage::fromData(
      QByteArray::fromBase64(QByteArray(kHardDrivePng.data(), static_cast<qsizetype>(kHardDrivePng.size()))), "PNG");
  return picture;
}

}  // namespace velmora::ui::common
