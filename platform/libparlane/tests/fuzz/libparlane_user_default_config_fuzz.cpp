// The file of the user's defaults for new sessions over any text: what reads as a record writes back as a text that
// reads as the same record, and nothing crashes on a damaged file.

#include <cstddef>
#include <cstdint>
#include <string>

#include "parlane_core/user_default_config.hpp"
#include "velmora/testing_fuzz/fuzz_check.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  auto record = velmora::platform::parlane::UserDefaultConfig::from_toml(text);
  if (!record) return 0;
  const std::string written = record->to_toml();
  auto again = velmora::platform::parlane::UserDefaultConfig::from_toml(written);
  VELMORA_FUZZ_CHECK(again.has_value());
  VELMORA_FUZZ_CHECK(*again == *record);
  return 0;
}
