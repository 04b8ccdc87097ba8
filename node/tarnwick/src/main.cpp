// tarnwick-core: the mesh node. The command line is read here; the start-up it drives (configuration sources,
// instances, logging, the portal) is not built yet, so a run that parses cleanly ends at once with success.

#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include "tarnwick/core/cli.hpp"
#include "tarnwick/core/completions.hpp"
#include "tarnwick/lib/help_texts.hpp"
#include "velmora/log/log.hpp"

namespace {

void write_all(std::FILE* stream, const std::string& text) {
  std::fwrite(text.data(), 1, text.size(), stream);
  std::fflush(stream);
}

}  // namespace

int main(int argc, char** argv) {
  // Until the node's own logger is set up, records go to standard error up to the level TW_LOG_LEVEL names
  // (error, warn, info, debug, trace or off, in any case); info when it is unset or names no level.
  const char* wanted = std::getenv("TW_LOG_LEVEL");
  const auto level = wanted != nullptr ? velmora::log::parse_level(wanted) : std::nullopt;
  velmora::log::set_fallback(velmora::log::Fallback::StandardError, level.value_or(velmora::log::Level::Info));

  const std::string locale = tarnwick::lib::help_locale_from_environment();
  const std::vector<std::string> arguments(argv, argv + argc);
  auto parsed = tarnwick::core::Cli::parse(arguments, locale);
  if (!parsed) {
    const tarnwick::core::ParseExit& exit = parsed.error();
    write_all(stdout, exit.standard_output);
    write_all(stderr, exit.standard_error);
    return exit.status;
  }
  // Secrets given on the command line should not stay readable in the process's visible arguments.
  tarnwick::core::blank_secret_arguments(parsed->second, argc, argv);
  const tarnwick::core::Cli& cli = parsed->first;
  if (cli.gen_autocomplete) {
    write_all(stdout, tarnwick::core::completion_script(tarnwick::core::Cli::command(locale), *cli.gen_autocomplete));
    return 0;
  }
  return 0;
}
