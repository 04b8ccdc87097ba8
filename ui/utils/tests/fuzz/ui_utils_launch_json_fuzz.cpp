// The launch text of a session sub-window (outside input at the edge of each engine: "multi_window", an id and a
// JSON text): decoded the way the launcher reads it, with the keys each window takes from it.

#include <cstdint>
#include <string>

#include "velmora/ui/models/event_json.hpp"
#include "velmora/ui/utils/window_geometry.hpp"
#include "velmora/ui/utils/window_type.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace velmora::ui;
  const std::string text(reinterpret_cast<const char*>(data), size);
  auto decoded = models::decode_json_value(text);
  if (!decoded || !decoded->is_map()) return 0;
  const auto type = utils::windowTypeFromInt(decoded->int_at("type", -1));
  (void)utils::windowTypeName(type);
  (void)decoded->string_at("id", "");
  (void)decoded->int_at("display", -1);
  (void)decoded->string_at("session_id", "");
  (void)utils::WindowGeometry::parseParamScreenRect(*decoded);
  return 0;
}
