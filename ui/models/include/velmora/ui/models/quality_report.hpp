#pragma once
// The core's "update_quality_status" report read into the quality overlay's figures: each figure a text as the core
// sent it, the frame rate picked from the report's per-display object for the display shown (or joined for all).

#include <cstddef>
#include <optional>
#include <string>

#include "velmora/ui/models/peer_info.hpp"

namespace velmora::ui::models {

// Each figure as the core sent it; a figure stays until a newer report brings a non-empty one.
struct QualityMonitorData {
  std::optional<std::string> speed;
  std::optional<std::string> fps;  // one number, or one per display joined by single spaces
  std::optional<std::string> delay;
  std::optional<std::string> targetBitrate;
  std::optional<std::string> codecFormat;
  std::optional<std::string> chroma;
  friend bool operator==(const QualityMonitorData&, const QualityMonitorData&) = default;
};

// The displays the frame rate is picked for: the one shown (-1 when all are) and how many the peer has.
struct QualityDisplays {
  int currentDisplay = 0;
  std::size_t count = 0;
};

struct QualityReading {
  bool complete = false;               // read to its end; false when a field was malformed
  std::optional<long long> delayMs;    // the "delay" text when it is a whole number
};

// Reads `report` into `data` field by field (speed, fps, delay, target_bitrate, codec_format, chroma): a non-empty
// text replaces its figure, an absent, null or empty one keeps it. A field that is no text, or an fps that is no
// JSON object, ends the reading there: the figures read before it stay. Without `displays` (no session) the frame
// rate is cleared.
QualityReading read_quality_report(const Json& report, QualityMonitorData& data,
                                   const std::optional<QualityDisplays>& displays);

}  // namespace velmora::ui::models
