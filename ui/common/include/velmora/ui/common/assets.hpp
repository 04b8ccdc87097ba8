#pragma once
// The application's pictures, built into the program and named as the screens ask for them ("assets/icon.svg"):
// the app icon, the platform pictures of peers, and the hard-drive picture of the file manager, which the program
// keeps as Base64 text of a 200 by 200 PNG with an 8-bit palette.

#include <QByteArray>
#include <QImage>
#include <QPixmap>
#include <optional>
#include <string_view>

namespace velmora::ui::common {

// The bytes of an asset; none when the program has no such asset (a custom client's logo, say).
std::optional<QByteArray> load_asset(std::string_view path);

// loadIcon: "assets/icon.png" at size by size; when it cannot be loaded, the vector "assets/icon.svg".
QPixmap load_icon(int size);

// getPlatformImage: an empty (transparent) square of size by size for an empty platform; otherwise the platform's
// vector picture (platform_image_asset) at size by size.
QPixmap platform_image(std::string_view platform, int size = 50);

// iconHardDrive: the picture, decoded once.
std::string_view hard_drive_png_base64();
const QImage& icon_hard_drive();

// An SVG document drawn at size by size (an empty square when it does not parse).
QPixmap render_svg(const QByteArray& svg, int size);

}  // namespace velmora::ui::common
