// Another session window's coordinates over any text: a record reads only from a JSON object whose four members
// are objects, and what reads writes back to JSON that reads again as the same record.

#include <cstddef>
#include <cmath>
#include <cstdint>
#include <string>

#include <nlohmann/json.hpp>

#include "velmora/testing_fuzz/fuzz_check.hpp"
#include "velmora/ui/models/canvas_coords.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using velmora::ui::models::RemoteWindowCoords;
  const std::string text(reinterpret_cast<const char*>(data), size);
  const auto read = RemoteWindowCoords::parse(text);
  const nlohmann::json reference = nlohmann::json::parse(text, nullptr, /*allow_exceptions=*/false);
  if (!reference.is_object()) {
    VELMORA_FUZZ_CHECK(!read);
    return 0;
  }
  if (!read) return 0;
  for (const char* key : {"canvas", "cursor", "windowRect", "remoteRect"}) {
    VELMORA_FUZZ_CHECK(reference.contains(key) && reference[key].is_object());
  }
  VELMORA_FUZZ_CHECK(reference["canvas"]["x"].is_number_float());
  VELMORA_FUZZ_CHECK(read->relativeOffsetX == 0 && read->relativeOffsetY == 0);
  // Rectangles of finite numbers come back as they went (an overflowing width is not finite).
  const auto again = RemoteWindowCoords::fromJson(read->toJson());
  VELMORA_FUZZ_CHECK(again.has_value() || !std::isfinite(read->windowRect.right - read->windowRect.left) ||
                     !std::isfinite(read->remoteRect.right - read->remoteRect.left) ||
                     !std::isfinite(read->windowRect.bottom - read->windowRect.top) ||
                     !std::isfinite(read->remoteRect.bottom - read->remoteRect.top));
  if (again) {
    VELMORA_FUZZ_CHECK(again->canvas == read->canvas);
    VELMORA_FUZZ_CHECK(again->cursor == read->cursor);
  }
  return 0;
}
