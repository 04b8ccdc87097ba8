// A desktop settings manager's settings list (an X property any client on the display can write): the reader never
// reads past the bytes, and bytes after a complete list change nothing it found.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "velmora/platform/ui_engine/reduced_motion.hpp"
#include "velmora/testing_fuzz/fuzz_check.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  const auto found = velmora::platform::ui_engine::xsettings_enable_animations(bytes);
  if (found) {
    const std::string longer = std::string(bytes) + std::string(16, '\xff');
    VELMORA_FUZZ_CHECK(velmora::platform::ui_engine::xsettings_enable_animations(longer) == found);
  }
  return 0;
}
