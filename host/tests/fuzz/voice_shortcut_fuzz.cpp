// The stored voice shortcut: any text. The keys are always the default or a usable shortcut's.
#include <cstdint>
#include <string_view>

#include "velmora/host/app/voice_shortcut.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view raw(reinterpret_cast<const char*>(data), size);
  const auto keys = velmora::host::voice_keys(true, raw);
  if (keys.empty() || keys.size() > 5 || keys.front() > 126) __builtin_trap();
  return 0;
}
