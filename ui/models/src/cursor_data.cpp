/*
 * Builds and rescales the records from which platform cursors are made. makeCursorData turns a
 * decoded picture into a record with its PNG and hot spot; updateGetKey later limits the requested
 * scale, re-encodes the raster when its size changes, moves the hot spot to match and returns a
 * text key. Rescaling starts from the source image and the original hot spot, so rounding does not
 * add up over repeated changes.
 */
#include "velmora/ui/models/cursor_data.hpp"

#include <QBuffer>
#include <QImage>

#include <algorithm>
#include <charconv>
#include <cmath>

namespace velmora::ui::models {

namespace {

// The QImage does not copy the pixels: rgba must hold width * height * 4 tightly packed bytes and
// outlive the view.
QImage rgba_view(const uint8_t* rgba, int width, int height) {
  return QImage(rgba, width, height, static_cast<qsizetype>(width) * 4, QImage::Format_RGBA8888);
}

std::optional<std::vector<uint8_t>> png_of(const QImage& image) {
  QByteArray bytes;
  QBuffer buffer(&bytes);
  if (!buffer.open(QIODevice::WriteOnly) || !image.save(&buffer, "PNG")) return std::nullopt;
  return std::vector<uint8_t>(bytes.begin(), bytes.end());
}

std::string integer_text(double value) { return std::to_string(static_cast<long long>(value)); }

}  // namespace

// to_chars gives the shortest text that reads back as the same double, such as "1.5"; non-finite
// values are named by hand.
std::string cursorNumberText(double value) {
  if (std::isnan(value)) return "NaN";
  if (std::isinf(value)) return value > 0 ? "Infinity" : "-Infinity";
  char text[64];
  auto [end, ec] = std::to_chars(text, text + sizeof text, value);
  return ec == std::errc() ? std::string(text, end) : std::to_string(value);
}

std::optional<std::vector<uint8_t>> encodeRgbaPng(const uint8_t* rgba, int width, int height) {
  if (rgba == nullptr || width <= 0 || height <= 0) return std::nullopt;
  return png_of(rgba_view(rgba, width, height));
}

bool decodesAsPng(const std::vector<uint8_t>& png) {
  QImage image;
  return image.loadFromData(png.data(), static_cast<int>(png.size()), "PNG") && !image.isNull();
}

std::vector<uint8_t> resizeWithAlpha(const uint8_t* rgba, int sw, int sh, int width, int height) {
  std::vector<uint8_t> out(static_cast<std::size_t>(width) * static_cast<std::size_t>(height) * 4, 0);
  for (int py = 0; py < height; ++py) {
    // A target pixel averages a box of source pixels: shrinking 4 columns to 2 gives the boxes 0-1
    // and 2-3. Enlarging would leave some boxes empty, so checkUpdateScale uses this for scales
    // below 1.
    const int top = static_cast<int>(std::floor(static_cast<double>(py) * sh / height));
    const int bottom = std::min(sh, static_cast<int>(std::floor(static_cast<double>(py + 1) * sh / height)));
    for (int px = 0; px < width; ++px) {
      const int left = static_cast<int>(std::floor(static_cast<double>(sw) / width * px));
      const int right = std::min(sw, static_cast<int>(std::floor(static_cast<double>(sw) / width * (px + 1))));
      double a = 0, r = 0, g = 0, b = 0;
      int count = 0;
      for (int y = top; y < bottom; ++y) {
        for (int x = left; x < right; ++x) {
          const uint8_t* p = rgba + (static_cast<std::size_t>(y) * sw + x) * 4;
          a += p[3];
          // Colours are weighted by alpha so that clear pixels do not darken the edges: an opaque
          // red pixel beside a clear one gives red 255 * 255 / 255 = 255 and alpha 255 / 2 = 127.
          r += p[0] * p[3];
          g += p[1] * p[3];
          b += p[2] * p[3];
          ++count;
        }
      }
      uint8_t* o = out.data() + (static_cast<std::size_t>(py) * width + px) * 4;
      // A fully clear box keeps the zeros that out was filled with, which also avoids a division
      // by zero.
      if (a == 0) continue;
      o[0] = static_cast<uint8_t>(r / a);
      o[1] = static_cast<uint8_t>(g / a);
      o[2] = static_cast<uint8_t>(b / a);
      o[3] = static_cast<uint8_t>(a / count);
    }
  }
  return out;
}

std::optional<CursorData> makeCursorData(const std::string& peerId, const std::string& id, ImageHandle image,
                                         double hotx, double hoty) {
  if (image == nullptr) return std::nullopt;
  auto png = encodeRgbaPng(image->bytes(), image->width(), image->height());
  if (!png) return std::nullopt;
  CursorData record;
  record.peerId = peerId;
  record.id = id;
  record.width = record.rasterWidth = image->width();
  record.height = record.rasterHeight = image->height();
  record.image = std::move(image);
  record.data = std::move(png);
  // A hot spot outside the picture (or no number) would put the click away from the drawn cursor: it is kept on
  // the picture's pixels.
  auto inside = [](double v, int extent) { return std::isfinite(v) ? std::clamp(v, 0.0, extent - 1.0) : 0.0; };
  // In a picture 32 wide, 40 becomes 31 and NaN becomes 0. The origins stay unscaled as the base
  // for later rescaling.
  record.hotxOrigin = record.hotx = inside(hotx, record.width);
  record.hotyOrigin = record.hoty = inside(hoty, record.height);
  return record;
}

double CursorData::limitScale(double requested, const CursorLog& log) {
  // A request that is zero, negative or not finite keeps the record's present scale.
  double s = scale;
  if (width <= 0 || height <= 0) return s;  // nothing to scale
  if (std::isfinite(requested) && requested > 0) {
    const double limit = static_cast<double>(kMaxRasterSide) / std::max(width, height);
    s = std::min(requested, limit);
  }
  const bool rejected = !(std::isfinite(requested) && requested > 0) || s != requested;
  // Logs the first of a run of rejected scales; an accepted one arms the warning again.
  if (rejected && !scaleWarned && log) {
    log("Cursor " + id + ": rejected scale " + cursorNumberText(requested) + " for " + std::to_string(width) + "x" +
        std::to_string(height) + "; using " + cursorNumberText(s) + " (maximum raster side " +
        std::to_string(kMaxRasterSide) + ").");
  }
  scaleWarned = rejected;
  return s;
}

double CursorData::checkUpdateScale(double requested, const CursorLog& log) {
  if (width <= 0 || height <= 0) return scale;
  double s = limitScale(requested, log);
  // A scale of exactly 1 is exempt from the minimum, so a tiny cursor can keep its own size.
  if (s != 1) s = std::max(s, static_cast<double>(kMinScaledSide) / std::max(width, height));
  const int w = static_cast<int>(std::ceil(width * s));
  const int h = static_cast<int>(std::ceil(height * s));
  if (w != rasterWidth || h != rasterHeight) {
    // Without source pixels no new raster can be made. The PNG is dropped, but the raster size and
    // scale stay, so repeating the request finds the mismatch again.
    if (image == nullptr) {
      data.reset();
      return s;
    }
    const QImage source = rgba_view(image->bytes(), image->width(), image->height());
    std::optional<std::vector<uint8_t>> png;
    if (s >= 1) {
      png = png_of(source.scaled(w, h, Qt::IgnoreAspectRatio, Qt::SmoothTransformation));
    } else {
      const std::vector<uint8_t> pixels = resizeWithAlpha(image->bytes(), image->width(), image->height(), w, h);
      png = encodeRgbaPng(pixels.data(), w, h);
    }
    data = std::move(png);
    rasterWidth = w;
    rasterHeight = h;
  }
  scale = s;
  // The hot spot follows the rounded-up raster rather than s: at 1.25 a picture 33 wide becomes 42
  // wide, and a hot spot at 10 moves to 10 * 42 / 33, about 12.7.
  hotx = hotxOrigin * rasterWidth / width;
  hoty = hotyOrigin * rasterHeight / height;
  return s;
}

std::string CursorData::updateGetKey(double requested, const CursorLog& log) {
  const double s = checkUpdateScale(requested, log);
  // Seven decimals of the scaled size tell close scales apart even when their rounded-up rasters
  // are equal: 32 at 1.5 gives 480000000 and 48.
  const double a = std::llround(width * s * 1e7);
  const double b = std::llround(height * s * 1e7);
  const double c = std::ceil(width * s);
  const double d = std::ceil(height * s);
  return peerId + "_" + id + "_" + integer_text(a) + "_" + integer_text(b) + "_" + integer_text(c) + "_" +
         integer_text(d);
}

}  // namespace velmora::ui::models
