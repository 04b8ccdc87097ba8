#pragma once
// One cursor of a session as the platform cursor needs it: its source pixels, the PNG of the raster at the scale
// last asked for, and the hot spot at both scales. A requested scale is kept within what a platform cursor can be
// (at most 512 pixels on the longer side, at least 12 when scaled), and the raster is rescaled only when its size
// changes. UI thread only.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "velmora/ui/models/image_model.hpp"

namespace velmora::ui::models {

using CursorLog = std::function<void(const std::string&)>;

struct CursorData {
  static constexpr int kMaxRasterSide = 512;
  static constexpr int kMinScaledSide = 12;

  std::string peerId;
  std::string id;
  ImageHandle image;  // RGBA source pixels; none once released
  double scale = 1.0;  // the scale of `data`
  std::optional<std::vector<uint8_t>> data;  // PNG of the raster
  double hotxOrigin = 0;
  double hotyOrigin = 0;
  double hotx = 0;  // at `scale`
  double hoty = 0;
  int width = 0;
  int height = 0;
  int rasterWidth = 0;
  int rasterHeight = 0;
  bool scaleWarned = false;  // the last requested scale was replaced (reported once per run of replacements)

  void releasePixels() {
    image.reset();
    data.reset();
  }
  // The scale within the raster limit; a scale that is not finite and positive keeps the current one.
  double limitScale(double requested, const CursorLog& log);
  // Brings `data` and the scaled hot spot to the limited scale (nothing to rescale once the pixels went: `data`
  // is then dropped) and answers that scale.
  double checkUpdateScale(double requested, const CursorLog& log);
  // "<peerId>_<id>_<a>_<b>_<c>_<d>" for the scale in effect: a, b the scaled size times 10^7 rounded, c, d its
  // ceiling.
  std::string updateGetKey(double requested, const CursorLog& log);
};

// The record of a decoded cursor image at scale 1; none when its PNG cannot be made.
std::optional<CursorData> makeCursorData(const std::string& peerId, const std::string& id, ImageHandle image,
                                         double hotx, double hoty);

// PNG of RGBA pixels (rows without padding); none when encoding fails.
std::optional<std::vector<uint8_t>> encodeRgbaPng(const uint8_t* rgba, int width, int height);
// True when the bytes decode as a PNG image.
bool decodesAsPng(const std::vector<uint8_t>& png);

// Down-scaling that weighs each colour by its alpha over the source block a target pixel covers, so that
// transparent pixels do not darken the edges: RGBA in, RGBA out.
std::vector<uint8_t> resizeWithAlpha(const uint8_t* rgba, int sourceWidth, int sourceHeight, int width, int height);

// A number as the cursor log lines write it (shortest form that reads back the same).
std::string cursorNumberText(double value);

}  // namespace velmora::ui::models
