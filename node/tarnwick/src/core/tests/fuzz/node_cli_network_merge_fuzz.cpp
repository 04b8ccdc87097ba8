// The command line's network options merged into a fresh instance configuration, over any argument vector (the
// input cut at every NUL byte, after the program path): every value the parser lets through is converted and
// checked by the merge (listener texts, peer and forward URLs, the VPN portal, networks, routes, keys, the
// compression name), which either fails with a message or leaves a configuration whose TOML text reads back to
// the same text.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "tarnwick/config/toml_config_loader.hpp"
#include "tarnwick/core/cli.hpp"
#include "tarnwick/core/network_merge.hpp"
#include "velmora/testing_fuzz/fuzz_check.hpp"

namespace core = tarnwick::core;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const core::Command command = core::Cli::command("en-US");
  const std::string_view text = velmora::testing_fuzz::text_of(data, size);
  const std::vector<std::string> arguments = velmora::testing_fuzz::arguments_of("tarnwick-core", text);
  auto parsed = core::parse_command_line(command, arguments);
  if (!parsed) return 0;  // usage errors belong to the parser's own target
  const core::NetworkOptions options = core::NetworkOptions::from_matches(*parsed);

  auto config = core::default_config_loader();
  auto merged = core::merge_network_options(options, *config);
  if (!merged) {
    VELMORA_FUZZ_CHECK(!merged.error().message().empty());
    return 0;
  }
  const std::string dumped = config->dump();
  auto again = tarnwick::config::TomlConfigLoader::new_from_str(dumped);
  VELMORA_FUZZ_CHECK(again.has_value());
  VELMORA_FUZZ_CHECK((*again)->dump() == dumped);
  return 0;
}
