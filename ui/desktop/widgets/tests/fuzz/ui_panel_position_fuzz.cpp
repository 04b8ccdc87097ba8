// The stored panel positions (local UI options, text on disk): any text gives a position or the invalid one, and a
// position written back reads as itself.

#include <cmath>
#include <cstdint>
#include <string>

#include "velmora/testing_fuzz/fuzz_check.hpp"
#include "velmora/ui/desktop/widgets/floating_overlays.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using velmora::ui::desktop::widgets::DraggableKeyPosition;
  const std::string text(velmora::testing_fuzz::text_of(data, size));
  const auto pos = DraggableKeyPosition::parse(text);
  if (pos == velmora::ui::desktop::widgets::kInvalidPosition) return 0;
  // Only finite positions are read; written as the shortest decimal of each number, a position reads back as itself.
  VELMORA_FUZZ_CHECK(std::isfinite(pos.x) && std::isfinite(pos.y));
  const auto again = DraggableKeyPosition::parse(DraggableKeyPosition::format(pos));
  VELMORA_FUZZ_CHECK(again == pos);
  return 0;
}
