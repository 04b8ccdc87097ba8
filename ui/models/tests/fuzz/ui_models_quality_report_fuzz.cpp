// Any text as the core's quality report, read for a session showing one display, all of them, or none: a figure
// changes only to the non-empty text the report holds for it, a complete reading replaces every figure the report
// names, the frame rate is the shown display's or one per display, and reading the same report again changes nothing.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

#include "velmora/testing_fuzz/fuzz_check.hpp"
#include "velmora/ui/models/quality_report.hpp"

namespace {

using velmora::ui::models::Json;
using velmora::ui::models::QualityDisplays;
using velmora::ui::models::QualityMonitorData;
using velmora::ui::models::read_quality_report;

// The report's non-empty text for `key`, if it holds one.
std::optional<std::string> text_in(const Json& report, const char* key) {
  if (!report.is_object()) return std::nullopt;
  auto found = report.find(key);
  if (found == report.end() || !found->is_string() || found->get<std::string>().empty()) return std::nullopt;
  return found->get<std::string>();
}

// A figure after a reading: as before, or the report's text; the report's text when the reading was complete.
void check_figure(const std::optional<std::string>& before, const std::optional<std::string>& after,
                  const std::optional<std::string>& sent, bool complete) {
  VELMORA_FUZZ_CHECK(after == before || (sent && after == sent));
  if (complete) VELMORA_FUZZ_CHECK(after == (sent ? sent : before));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string text(velmora::testing_fuzz::text_of(data, size));
  const Json report = Json::parse(text, nullptr, /*allow_exceptions=*/false);
  const std::optional<QualityDisplays> cases[] = {std::nullopt, QualityDisplays{0, 1}, QualityDisplays{1, 2},
                                                   QualityDisplays{-1, 3}};
  for (const auto& displays : cases) {
    const QualityMonitorData before{"old speed", "old fps", "old delay", "old bitrate", "old codec", "old chroma"};
    QualityMonitorData figures = before;
    const auto reading = read_quality_report(report, figures, displays);
    if (!report.is_object()) {
      VELMORA_FUZZ_CHECK(!reading.complete && figures == before);
      continue;
    }
    check_figure(before.speed, figures.speed, text_in(report, "speed"), reading.complete);
    check_figure(before.delay, figures.delay, text_in(report, "delay"), reading.complete);
    check_figure(before.targetBitrate, figures.targetBitrate, text_in(report, "target_bitrate"), reading.complete);
    check_figure(before.codecFormat, figures.codecFormat, text_in(report, "codec_format"), reading.complete);
    check_figure(before.chroma, figures.chroma, text_in(report, "chroma"), reading.complete);
    if (reading.delayMs) VELMORA_FUZZ_CHECK(figures.delay == text_in(report, "delay"));

    const std::optional<std::string> fps = text_in(report, "fps");
    if (reading.complete && fps) {
      const Json rates = Json::parse(*fps);  // complete: the frame rates were a JSON object
      VELMORA_FUZZ_CHECK(rates.is_object());
      if (!displays) {
        VELMORA_FUZZ_CHECK(!figures.fps);
      } else if (displays->currentDisplay >= 0) {
        auto shown = rates.find(std::to_string(displays->currentDisplay));
        if (shown == rates.end()) {
          VELMORA_FUZZ_CHECK(figures.fps == before.fps);
        } else {
          VELMORA_FUZZ_CHECK(figures.fps == (shown->is_string() ? shown->get<std::string>() : shown->dump()));
        }
      } else if (rates.empty()) {
        VELMORA_FUZZ_CHECK(figures.fps == before.fps);
      } else {
        // One figure per display, display 0's first.
        VELMORA_FUZZ_CHECK(figures.fps.has_value());
        auto first = rates.find("0");
        const std::string lead = first == rates.end() ? "0" : (first->is_string() ? first->get<std::string>() : first->dump());
        VELMORA_FUZZ_CHECK(figures.fps->starts_with(lead + " "));
      }
    } else if (reading.complete) {
      VELMORA_FUZZ_CHECK(figures.fps == before.fps);
    }

    QualityMonitorData again = figures;
    const auto second = read_quality_report(report, again, displays);
    VELMORA_FUZZ_CHECK(second.complete == reading.complete && second.delayMs == reading.delayMs);
    VELMORA_FUZZ_CHECK(again == figures);
  }
  return 0;
}
