#include "velmora/ui/models/quality_report.hpp"

#include <charconv>
#include <string_view>

namespace velmora::ui::models {

namespace {

// A JSON value as the text the overlay shows ("30" for 30 and for "30").
std::string value_text(const Json& value) { return value.is_string() ? value.get<std::string>() : value.dump(); }

std::optional<long long> whole_number(const std::string& text) {
  long long value = 0;
  const char* end = text.data() + text.size();
  auto [ptr, ec] = std::from_chars(text.data(), end, value);
  if (ec != std::errc() || ptr != end) return std::nullopt;
  return value;
}

struct Malformed {};

// The text of a key the report holds, none when absent or empty; a value that is no text is malformed.
std::optional<std::string> text_of(const Json& report, std::string_view key) {
  auto found = report.find(key);
  if (found == report.end() || found->is_null()) return std::nullopt;
  if (!found->is_string()) throw Malformed{};
  std::string text = found->get<std::string>();
  if (text.empty()) return std::nullopt;
  return text;
}

std::optional<std::string> frame_rate(const Json& rates, const QualityDisplays& displays) {
  if (displays.currentDisplay == -1) {
    if (rates.empty()) return std::nullopt;
    std::string joined;
    for (std::size_t i = 0; i < displays.count; ++i) {
      auto value = rates.find(std::to_string(i));
      if (i > 0) joined += ' ';
      joined += value == rates.end() ? std::string("0") : value_text(*value);
    }
    return joined;
  }
  auto value = rates.find(std::to_string(displays.currentDisplay));
  if (value == rates.end()) return std::nullopt;
  return value_text(*value);
}

}  // namespace

QualityReading read_quality_report(const Json& report, QualityMonitorData& data,
                                   const std::optional<QualityDisplays>& displays) {
  QualityReading reading;
  if (!report.is_object()) return reading;
  try {
    if (auto speed = text_of(report, "speed")) data.speed = std::move(*speed);
    if (auto fps = text_of(report, "fps")) {
      const Json rates = Json::parse(*fps, nullptr, false);
      if (rates.is_discarded() || !rates.is_object()) throw Malformed{};
      if (!displays) {
        data.fps.reset();
      } else if (auto rate = frame_rate(rates, *displays)) {
        data.fps = std::move(*rate);
      }
    }
    if (auto delay = text_of(report, "delay")) {
      reading.delayMs = whole_number(*delay);
      data.delay = std::move(*delay);
    }
    if (auto bitrate = text_of(report, "target_bitrate")) data.targetBitrate = std::move(*bitrate);
    if (auto codec = text_of(report, "codec_format")) data.codecFormat = std::move(*codec);
    if (auto chroma = text_of(report, "chroma")) data.chroma = std::move(*chroma);
  } catch (const Malformed&) {
    return reading;
  }
  reading.complete = true;
  return reading;
}

}  // namespace velmora::ui::models
