// The history reader with any bytes: parses or refuses, never more.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "service/history/incoming_history.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto history = service::history::parse_incoming_history(text);
  if (history) (void)service::history::incoming_history_array(*history);
  return 0;
}
