// The port whitelist parser over any list (the input cut at every newline): it accepts or names an entry of the
// input; an accepted list has one entry per input entry and parses again to itself.

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "tarnwick/instance/port_list.hpp"
#include "velmora/testing_fuzz/fuzz_check.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text = velmora::testing_fuzz::text_of(data, size);
  std::vector<std::string> entries;
  std::size_t start = 0;
  while (start <= text.size()) {
    const std::size_t end = text.find('\n', start);
    entries.emplace_back(text.substr(start, end - start));
    if (end == std::string_view::npos) break;
    start = end + 1;
  }
  auto parsed = tarnwick::instance::parse_port_list(entries);
  if (!parsed) {
    const std::string message = parsed.error().message();
    bool names_an_entry = false;
    for (const auto& entry : entries) names_an_entry = names_an_entry || message.ends_with(": " + entry);
    VELMORA_FUZZ_CHECK(names_an_entry);
    return 0;
  }
  VELMORA_FUZZ_CHECK(parsed->size() == entries.size());
  auto again = tarnwick::instance::parse_port_list(*parsed);
  VELMORA_FUZZ_CHECK(again.has_value() && *again == *parsed);
  return 0;
}
