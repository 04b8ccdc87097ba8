#pragma once
// The configurations a node run starts: the --config-file values ("-" is standard input), the TOML files of
// --config-dir, and the configuration of the command line's own network options. Files get shell-like
// environment expansion ($NAME, ${NAME}, ${NAME:-default}, $$) unless --disable-env-parsing is given, and a
// permission that tells the instance manager whether it may rewrite or remove them.

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tarnwick/common/error.hpp"
#include "tarnwick/config/toml_config_loader.hpp"
#include "tarnwick/core/cli.hpp"
#include "tarnwick/launcher/network_instance.hpp"
#include "velmora/base/result.hpp"

namespace tarnwick::core {

struct ConfigSourceEntry {
  std::string path;
  bool from_dir = false;
};

struct ConfigSources {
  std::vector<ConfigSourceEntry> entries;
  std::size_t config_file_count = 0;
  std::size_t config_dir_count = 0;
  bool cli_instance_wanted = false;
};

// True when the command line sets any network option.
bool network_options_given(const NetworkOptions& options);

velmora::Result<ConfigSources, common::Error> collect_config_sources(const Cli& cli);

struct ExpandedText {
  std::string text;
  bool used_variables = false;
};
// The expansion; an unset variable without a default fails with "error looking key '<name>' up: environment
// variable not found".
velmora::Result<ExpandedText, std::string> expand_environment_variables(std::string_view text);

launcher::ConfigPermission config_permission_for(const std::filesystem::path& path, config::ConfigLoader& loader,
                                                  const std::optional<std::filesystem::path>& config_dir,
                                                  bool used_variables);

// A configuration file's whole text; fails with "failed to read config file: <path>" (the system error or the
// UTF-8 fault as its cause).
velmora::Result<std::string, common::Error> read_config_file_text(const std::string& path);
// All of standard input as text; the reason (the system error, or the UTF-8 fault) when it cannot be read.
velmora::Result<std::string, std::string> read_standard_input_text();

// The warnings of a configuration that loaded from `text`, in line order, each "<source> line <n>: <what>": the
// load's notes (unknown keys, address texts that read as no address), and, when the text's environment references
// were not expanded (`unexpanded` says why), each secret that holds a "$" and so is taken literally. No secret is
// shown.
std::vector<std::string> config_warnings(std::string_view source, std::string_view text,
                                         const config::TomlConfigLoader& loader,
                                         const std::optional<std::string>& unexpanded);

struct LoadedConfig {
  std::shared_ptr<config::TomlConfigLoader> loader;
  launcher::ConfigOrigin origin;
};
// Logs each of config_warnings as a warning once the configuration has loaded.
velmora::Result<LoadedConfig, common::Error> load_config_source(const std::string& path,
                                                                const std::optional<std::filesystem::path>& config_dir,
                                                                bool disable_env_parsing);

// "Starting tarnwick from config file <path>(<permission>) with config:" and the TOML block (secrets masked).
std::string start_record(std::string_view path, const launcher::ConfigPermission& permission, std::string_view toml);

}  // namespace tarnwick::core
