#include "tarnwick/core/cli.hpp"

#include <cstdlib>
#include <set>

#include "tarnwick/lib/help_texts.hpp"
#include "velmora/base/text_case.hpp"

#ifndef TARNWICK_BUILD_ID
#define TARNWICK_BUILD_ID "00000000"
#endif

namespace tarnwick::core {
namespace {

constexpr std::string_view kRelease = "2.6.4";
constexpr std::string_view kAbout =
    "A full meshed p2p VPN, connecting all your devices in one network with one command.";

// Twins whose values are the user's secrets: shown by name only, and their argv copies are blanked.
const std::set<std::string_view> kSecretFields = {"network_secret", "local_private_key", "credential",
                                                  "config_server"};
// Options that have no environment twin.
const std::set<std::string_view> kWithoutTwin = {"tcp_whitelist", "udp_whitelist", "gen_autocomplete",
                                                 "check_config", "daemon", "disable_env_parsing"};

template <class Kind>
void add_option(Command& command, std::string_view locale, std::string_view field, char letter,
                std::string_view help_key = {}) {
  OptionSpec spec;
  spec.id = std::string(field);
  spec.short_name = letter;
  spec.long_name = spec.id;
  for (char& c : spec.long_name) {
    if (c == '_') c = '-';
  }
  spec.value_name = velmora::ascii_upper(field);
  Kind::describe(spec);
  if (!kWithoutTwin.contains(field)) {
    spec.env_name = "TW_" + velmora::ascii_upper(field);
    if (const char* value = std::getenv(spec.env_name->c_str())) spec.env_value = std::string(value);
  }
  spec.secret = kSecretFields.contains(field);
  if (std::is_same_v<Kind, kind::Flag> && field == "no_listener") spec.default_value = "false";
  const std::string key = help_key.empty() ? "core_cli." + std::string(field) : std::string(help_key);
  spec.help = lib::help_text_or_key(locale, key);
  command.options.push_back(std::move(spec));
}

}  // namespace

std::string version_text() { return std::string(kRelease) + "-" + TARNWICK_BUILD_ID + "~"; }

void NetworkOptions::add_to_command(Command& command, std::string_view locale) {
#define TARNWICK_ADD_OPTION(field, letter, kind_name) add_option<kind::kind_name>(command, locale, #field, letter);
  TARNWICK_NETWORK_OPTIONS(TARNWICK_ADD_OPTION)
#undef TARNWICK_ADD_OPTION
}

NetworkOptions NetworkOptions::from_matches(const Matches& matches) {
  NetworkOptions options;
#define TARNWICK_READ_OPTION(field, letter, kind_name) options.field = kind::kind_name::read(matches.find(#field));
  TARNWICK_NETWORK_OPTIONS(TARNWICK_READ_OPTION)
#undef TARNWICK_READ_OPTION
  return options;
}

Command Cli::command(std::string_view locale) {
  Command command;
  command.name = "tarnwick-core";
  command.version = version_text();
  command.about = std::string(kAbout);
  add_option<kind::Text>(command, locale, "config_server", 'w');
  add_option<kind::Text>(command, locale, "machine_id", 0);
  add_option<kind::OptionalPathsSome>(command, locale, "config_file", 'c');
  add_option<kind::Path>(command, locale, "config_dir", 0);
  NetworkOptions::add_to_command(command, locale);
  add_option<kind::Text>(command, locale, "console_log_level", 0);
  add_option<kind::Text>(command, locale, "file_log_level", 0);
  add_option<kind::Text>(command, locale, "file_log_dir", 0);
  add_option<kind::U64>(command, locale, "file_log_size", 0, "core_cli.file_log_size_mb");
  add_option<kind::Usize>(command, locale, "file_log_count", 0);
  add_option<kind::Text>(command, locale, "rpc_portal", 'r');
  add_option<kind::OptionalNetworks>(command, locale, "rpc_portal_whitelist", 0);
  add_option<kind::Shell>(command, locale, "gen_autocomplete", 0, "core_cli.generate_completions");
  add_option<kind::Flag>(command, locale, "check_config", 0);
  add_option<kind::Flag>(command, locale, "daemon", 0);
  add_option<kind::Flag>(command, locale, "disable_env_parsing", 0);
  return command;
}

velmora::Result<std::pair<Cli, Matches>, ParseExit> Cli::parse(std::span<const std::string> arguments,
                                                                std::string_view locale) {
  const Command built = command(locale);
  auto parsed = parse_command_line(built, arguments);
  if (!parsed) return velmora::err(std::move(parsed).error());
  const Matches& m = *parsed;
  Cli cli;
  cli.config_server = kind::Text::read(m.find("config_server"));
  cli.machine_id = kind::Text::read(m.find("machine_id"));
  cli.config_file = kind::OptionalPathsSome::read(m.find("config_file"));
  cli.config_dir = kind::Path::read(m.find("config_dir"));
  cli.network_options = NetworkOptions::from_matches(m);
  cli.logging_options.console_log_level = kind::Text::read(m.find("console_log_level"));
  cli.logging_options.file_log_level = kind::Text::read(m.find("file_log_level"));
  cli.logging_options.file_log_dir = kind::Text::read(m.find("file_log_dir"));
  cli.logging_options.file_log_size = kind::U64::read(m.find("file_log_size"));
  cli.logging_options.file_log_count = kind::Usize::read(m.find("file_log_count"));
  cli.rpc_portal_options.rpc_portal = kind::Text::read(m.find("rpc_portal"));
  cli.rpc_portal_options.rpc_portal_whitelist = kind::OptionalNetworks::read(m.find("rpc_portal_whitelist"));
  cli.gen_autocomplete = kind::Shell::read(m.find("gen_autocomplete"));
  cli.check_config = kind::Flag::read(m.find("check_config"));
  cli.daemon = kind::Flag::read(m.find("daemon"));
  cli.disable_env_parsing = kind::Flag::read(m.find("disable_env_parsing"));
  return std::pair<Cli, Matches>(std::move(cli), std::move(parsed).value());
}

}  // namespace tarnwick::core
