// The stored panel positions (local UI options, text on disk): any text gives a position or the invalid one, and a
// position written back reads as itself.

#include <cmath>
#include <cstdint>
#include <string>

#include "velmora/testing_fuzz/fuzz_check.hpp"
#include "velmora_ui/desktop/widgets/floating_overlays.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using velmora::ui::desktop::widgets::DraggableKeyPosition;
  const std::string text(velmora::testing_fuzz::text_of(data, size));
  const auto pos = DraggableKeyPosition::parse(text);
  if (pos == velmora::ui::desktop::widgets::kInvalidPosition) return 0;
  // Written with one decimal: a finite position of moderate size reads back within that rounding.
  if (std::isfinite(pos.x) && std::isfinite(pos.y) && std::abs(pos.x) < 1e12 && std::abs(pos.y) < 1e12) {
    const auto again = DraggableKeyPosition::parse(DraggableKeyPosition::format(pos));
    VELMORA_FUZZ_CHECK(std::abs(again.x - pos.x) <= 0.05 + 1e-9 * std::abs(pos.x));
    VELMORA_FUZZ_CHECK(std::abs(again.y - pos.y) <= 0.05 + 1e-9 * std::abs(pos.y));
  }
  return 0;
}
