// tarnwick-core: the mesh node. The entry answers the transport probe, arms the parent watch, installs the panic
// hook and reads the command line; then it writes a completion script, checks configuration files, or sets up the
// console and file logs for the run. The run itself (configuration sources, instances, the portal) is not built
// yet, so a run that parses cleanly ends with success once logging is in place.

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <optional>
#include <string>
#include <vector>

#include "tarnwick/core/cli.hpp"
#include "tarnwick/core/completions.hpp"
#include "tarnwick/core/node_entry.hpp"
#include "tarnwick/lib/help_texts.hpp"
#include "tarnwick/logging/logging_setup.hpp"
#include "tarnwick/panic/panic_hook.hpp"
#include "tarnwick/web_client/config_server_start.hpp"
#include "velmora/log/log.hpp"

namespace {

constexpr const char* kCoreTarget = "CORE";

void write_all(std::FILE* stream, const std::string& text) {
  std::fwrite(text.data(), 1, text.size(), stream);
  std::fflush(stream);
}

tarnwick::logging::LoggingSettings logging_settings(const tarnwick::core::LoggingOptions& options) {
  tarnwick::logging::LoggingSettings settings;
  settings.console_log_level = options.console_log_level;
  settings.file_log_level = options.file_log_level;
  settings.file_log_dir = options.file_log_dir;
  settings.file_log_size = options.file_log_size;
  if (options.file_log_count) settings.file_log_count = *options.file_log_count;
  return settings;
}

// The part of the run that exists so far: a configuration server's address, token and machine id are worked out
// (and refused with their reasons), but its client is not part of this build.
velmora::Result<void, tarnwick::common::Error> node_main_flow(const tarnwick::core::Cli& cli) {
  if (cli.config_server) {
    tarnwick::web_client::ConfigServerOptions options;
    options.config_server = *cli.config_server;
    options.machine_id = cli.machine_id;
    options.hostname = cli.network_options.hostname;
    options.home = std::getenv("HOME");
    std::error_code ec;
    const auto executable = std::filesystem::read_symlink("/proc/self/exe", ec);
    if (!ec) options.executable = executable;
    options.default_host = TARNWICK_CONFIG_SERVER_HOST;
    VELMORA_TRY(auto start, tarnwick::web_client::prepare_config_server_client(options));
    (void)start;
    return velmora::err(tarnwick::common::Error::from_static("config server client is not available in this build"));
  }
  return {};
}

int run_node(const tarnwick::core::Cli& cli) {
  if (auto logging = tarnwick::logging::init_logging(logging_settings(cli.logging_options)); !logging) {
    // Nothing is installed yet, so the reason goes straight to standard error.
    write_all(stderr, logging.error().debug_text() + "\n");
    return 1;
  }
  int status = 0;
  if (auto flow = node_main_flow(cli); !flow) {
    velmora::log::event(velmora::log::Level::Error, kCoreTarget, "", {{"error", flow.error().debug_text()}});
    status = 1;
  }
  VELMORA_LOG_INFO(kCoreTarget, "Stopping tarnwick...");
  return status;
}

}  // namespace

int main(int argc, char** argv) {
  // Records logged before the node's logging is set up have nowhere to go yet and are dropped.
  velmora::log::set_fallback(velmora::log::Fallback::Discard);
  const std::vector<std::string> arguments(argv, argv + argc);
  if (tarnwick::core::asks_transport_version(arguments)) {
    write_all(stdout, std::string(tarnwick::core::kTransportAnswer) + "\n");
    return 0;
  }
  auto parent = tarnwick::core::parse_parent_pid(std::getenv("VELMORA_PARENT_PID"));
  if (!parent) return 1;
  if (parent->given && !tarnwick::core::start_parent_watch(parent->pid)) {
    write_all(stderr, "failed to spawn thread\n");
    return 1;
  }

  const std::string locale = tarnwick::lib::help_locale_from_environment();
  // From here on a fatal error anywhere in the node leaves a report and ends the process with status 1.
  tarnwick::panic::install_panic_hook({tarnwick::core::version_text(), locale});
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
  if (cli.check_config) {
    auto checked = tarnwick::core::check_config_files(cli.config_file.value_or(std::vector<std::string>{}), std::cin);
    if (!checked) {
      // Logging is not set up in this mode; the reason (file, line, column, secrets masked) still reaches the user.
      VELMORA_LOG_ERROR(kCoreTarget, "Config validation failed");
      write_all(stderr, "Config validation failed: " + checked.error().debug_text() + "\n");
      return 1;
    }
    return 0;
  }
  return run_node(cli);
}
