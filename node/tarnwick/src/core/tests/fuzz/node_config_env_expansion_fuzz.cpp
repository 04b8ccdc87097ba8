// The environment expansion of configuration file text ($NAME, ${NAME}, ${NAME:-default}, $$) over any text: a
// text without "$" comes back unchanged and counts as using no variable, and a text whose every "$" is doubled
// expands back to exactly that text, whatever the environment holds.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "tarnwick/core/config_sources.hpp"
#include "velmora/testing_fuzz/fuzz_check.hpp"

namespace core = tarnwick::core;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text = velmora::testing_fuzz::text_of(data, size);
  auto expanded = core::expand_environment_variables(text);
  const bool has_dollar = text.find('$') != std::string_view::npos;
  if (!has_dollar) {
    VELMORA_FUZZ_CHECK(expanded.has_value() && !expanded->used_variables && expanded->text == text);
  } else if (expanded) {
    VELMORA_FUZZ_CHECK(expanded->used_variables);
  }

  std::string escaped;
  for (char c : text) {
    escaped += c;
    if (c == '$') escaped += '$';
  }
  auto literal = core::expand_environment_variables(escaped);
  VELMORA_FUZZ_CHECK(literal.has_value() && literal->text == text && literal->used_variables == has_dollar);
  return 0;
}
