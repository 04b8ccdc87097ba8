// The stored voice shortcut over any text: it reads as a macOS record, the default for anything else, and the
// record's own text reads back as the same record.

#include <cstddef>
#include <cstdint>
#include <string>

#include "velmora/testing_fuzz/fuzz_check.hpp"
#include "velmora/ui/desktop/widgets/velmora_voice_shortcut.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace velmora::ui::desktop::widgets;
  const std::string text(reinterpret_cast<const char*>(data), size);
  const VoiceShortcut read = decodeVoiceShortcut(text);
  VELMORA_FUZZ_CHECK(read.platform == "macos");
  // Labels of stored values need not be valid UTF-8; the JSON form replaces what is not.
  const std::string again = read.toJson().dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
  const VoiceShortcut back = decodeVoiceShortcut(again);
  VELMORA_FUZZ_CHECK(back.keycode == read.keycode && back.modifiers == read.modifiers);
  return 0;
}
