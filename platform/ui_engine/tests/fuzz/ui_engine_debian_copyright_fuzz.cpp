// Any bytes as a copyright file: the decoder answers a table or refuses, and every licence it lists has a name
// that is a line's text (no line break in it).

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "velmora/platform/ui_engine/license_registry.hpp"
#include "velmora/testing_fuzz/fuzz_check.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto file = velmora::platform::ui_engine::parse_debian_copyright(text);
  if (!file) return 0;
  for (const auto& license : file->licenses) {
    VELMORA_FUZZ_CHECK(license.name.find('\n') == std::string::npos);
  }
  return 0;
}
