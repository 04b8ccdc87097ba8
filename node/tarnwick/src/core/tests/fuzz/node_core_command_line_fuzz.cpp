// The node's command-line parser over any argument vector (the input cut at every NUL byte, after the program
// path): it either fills the record or ends with help/version on standard output (status 0) or a usage error on
// standard error (status 2), never anything else; a parsed vector parses again to the same values.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "tarnwick/core/cli.hpp"
#include "velmora/testing_fuzz/fuzz_check.hpp"

namespace core = tarnwick::core;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const core::Command command = core::Cli::command("en-US");
  const std::string_view text = velmora::testing_fuzz::text_of(data, size);
  const std::vector<std::string> arguments = velmora::testing_fuzz::arguments_of("tarnwick-core", text);

  auto parsed = core::parse_command_line(command, arguments);
  if (!parsed) {
    const core::ParseExit& exit = parsed.error();
    if (exit.status == 0) {
      VELMORA_FUZZ_CHECK(!exit.standard_output.empty() && exit.standard_error.empty());
    } else {
      VELMORA_FUZZ_CHECK(exit.status == 2);
      VELMORA_FUZZ_CHECK(exit.standard_output.empty() && exit.standard_error.starts_with("error: "));
    }
    return 0;
  }
  for (const core::ArgumentSpan& span : parsed->secret_values) {
    VELMORA_FUZZ_CHECK(span.index < arguments.size() && span.offset <= arguments[span.index].size());
  }
  auto again = core::parse_command_line(command, arguments);
  VELMORA_FUZZ_CHECK(again.has_value());
  VELMORA_FUZZ_CHECK(again->by_id.size() == parsed->by_id.size());
  for (const auto& [id, match] : parsed->by_id) {
    const core::Match* other = again->find(id);
    VELMORA_FUZZ_CHECK(other != nullptr && other->values == match.values);
  }
  // Reading the record from accepted matches never fails on a value.
  (void)core::NetworkOptions::from_matches(*parsed);
  return 0;
}
