// The line a later start of the app sends the running one (any local program of the user can write to its socket):
// a list of texts or nothing. What is read is text and, written again, reads back the same.
#include <cstdint>
#include <string_view>

#include <nlohmann/json.hpp>

#include "velmora/host/app/single_instance.hpp"
#include "velmora/base/utf8.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view line(reinterpret_cast<const char*>(data), size);
  const auto args = velmora::host::SingleInstance::read_message(line);
  if (!args) return 0;
  for (const std::string& arg : *args) {
    if (!velmora::is_valid_utf8(arg)) __builtin_trap();
  }
  const auto again = velmora::host::SingleInstance::read_message(nlohmann::json(*args).dump() + "\n");
  if (!again || *again != *args) __builtin_trap();
  return 0;
}
