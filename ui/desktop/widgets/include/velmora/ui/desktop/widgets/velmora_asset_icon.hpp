#pragma once
// VelmoraAssetIcon: an asset picture of the upstream screens ("assets/folder.svg"), drawn in the product look as the
// product symbol the asset table names (the four connection-status pictures as a shield or a warning, with a small
// network symbol when the connection is not direct), and otherwise as the SVG asset itself.

#include <QImage>
#include <optional>
#include <string>

#include "velmora/ui/common/colors.hpp"

class QWidget;

namespace velmora::ui::desktop::widgets {

struct AssetIconRequest {
  std::string assetName;
  std::optional<common::Argb> colorFilter = std::nullopt;  // the picture drawn in this colour (its alpha kept)
  std::optional<int> width = std::nullopt, height = std::nullopt;
  Qt::Alignment alignment = Qt::AlignCenter;
  bool product = false;  // forces the product look (for places no themed window holds, assets the program lacks)
  // The symbols' colour in the product look: the ambient icon colour (the theme's muted colour when none).
  common::Argb colour = 0xFF000000;
};

// The picture in a box of width (else the size) by height (else the size); the size is the width, else the height,
// else 24 for a symbol, and the asset's own size for the asset itself. An asset the program lacks gives a
// transparent box.
QImage render_asset_icon(const AssetIconRequest& request, double device_pixel_ratio = 1.0);
// The picture as it stands at `place`: in the product look when the nearest themed widget at or above `place`
// carries the product marker (or the request forces it), at the place's pixel ratio.
QImage render_asset_icon_at(const QWidget& place, AssetIconRequest request);

}  // namespace velmora::ui::desktop::widgets
