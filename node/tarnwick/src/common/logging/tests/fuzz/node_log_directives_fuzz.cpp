// The TARNWICK_LOG value as a filter: any text builds a filter or fails with the env-filter error, and a built
// filter answers consistently with its loudest level.
#include <cstddef>
#include <cstdint>

#include "tarnwick/logging/directive_filter.hpp"
#include "velmora/testing_fuzz/fuzz_check.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using tarnwick::logging::Level;
  const std::string_view text = velmora::testing_fuzz::text_of(data, size);
  auto filter = tarnwick::logging::build_level_filter(Level::Info, text);
  if (!filter) {
    VELMORA_FUZZ_CHECK(filter.error().message() == "failed to create env filter");
    return 0;
  }
  for (const auto& directive : filter->directives()) {
    VELMORA_FUZZ_CHECK(directive.level <= filter->max_level());
    if (directive.level != Level::Off) VELMORA_FUZZ_CHECK(filter->enabled(directive.level, directive.target));
  }
  const std::size_t cut = size / 2;
  const std::string_view target = text.substr(0, cut);
  for (int l = 1; l <= 5; ++l) {
    if (filter->enabled(static_cast<Level>(l), target)) VELMORA_FUZZ_CHECK(static_cast<Level>(l) <= filter->max_level());
  }
  return 0;
}
