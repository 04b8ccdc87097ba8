// The toolbar's stored dock position (options of the peer and local options, text on disk), and the host's
// work-area answer: any fraction text reads as nothing or a finite real that its stored text reads back as; any
// pair of bound texts gives bounds inside 0..1 with the lower not above the upper; an edge text is one of the four.

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <string>

#include "velmora/testing_fuzz/fuzz_check.hpp"
#include "velmora/ui/desktop/widgets/remote_toolbar/screen_adjustor.hpp"
#include "velmora/ui/desktop/widgets/remote_toolbar/toolbar_docking.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  namespace w = velmora::ui::desktop::widgets;
  const std::string text(velmora::testing_fuzz::text_of(data, size));
  if (const auto value = w::parseFraction(text)) {
    VELMORA_FUZZ_CHECK(std::isfinite(*value));
    const auto again = w::parseFraction(w::fractionText(*value));
    VELMORA_FUZZ_CHECK(again && *again == *value);
  }
  const std::size_t cut = text.find('\n');
  const std::string left = text.substr(0, cut);
  const std::string right = cut == std::string::npos ? std::string() : text.substr(cut + 1);
  const auto [lower, upper] = w::readDragBounds(left, right);
  VELMORA_FUZZ_CHECK(0.0 <= lower && lower <= upper && upper <= 1.0);
  const w::ToolbarEdge edge = w::edgeFromText(text);
  VELMORA_FUZZ_CHECK(w::edgeFromText(w::edgeText(edge)) == edge);
  const double fraction = std::clamp(w::parseFraction(right).value_or(0.5), lower, upper);
  VELMORA_FUZZ_CHECK(fraction >= lower && fraction <= upper);
  return 0;
}
