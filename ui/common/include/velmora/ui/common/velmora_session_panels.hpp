#pragma once
// The product's contents of two per-session dialogs, as dialog descriptions: the custom image quality (bitrate
// strength and, for peers that take it, the frame-rate cap) and the trackpad speed, each with its action row. They
// keep no state: the dialog gives the values and takes the changes through the callbacks, then builds them again.

#include <functional>
#include <string>

#include "velmora/ui/common/dialog_body.hpp"

namespace velmora::ui::common {

struct VelmoraImageQualityContent {
  double bitrate = 50;     // percent
  double frameRate = 30;   // frames per second
  bool showFrameRate = false;
  std::function<void(double)> bitrateChanged;    // empty: the slider is inactive (busy)
  std::function<void(double)> frameRateChanged;
};
// The explanation, the bitrate slider (10..100, its value clamped there, the text the rounded value with "%"), the
// frame-rate slider when shown (5..120, " FPS") and the closing note.
Node velmoraImageQualityContent(const VelmoraImageQualityContent& values);

struct VelmoraTrackpadSpeedContent {
  Node control;  // the speed control the host made on its speed holder
};
Node velmoraTrackpadSpeedContent(const VelmoraTrackpadSpeedContent& values);

// "取消" as a text button and "应用" filled, both disabled while busy.
Nodes velmoraImageQualityActions(std::function<void()> apply, std::function<void()> cancel, bool busy);
// The same row with the host's (translated) labels.
Nodes velmoraTrackpadSpeedActions(std::function<void()> cancel, std::string cancelLabel, std::function<void()> submit,
                                  std::string submitLabel, bool busy);

}  // namespace velmora::ui::common
