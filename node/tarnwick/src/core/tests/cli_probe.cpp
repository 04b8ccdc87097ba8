// Test program: parses its arguments like tarnwick-core and, when they parse, prints the record as JSON on
// standard output, so that tests outside the program can check what the parser read. Help, version and usage
// errors behave as in the node.

#include <cstdio>
#include <fstream>
#include <iterator>
#include <iostream>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "tarnwick/core/cli.hpp"
#include "tarnwick/lib/help_texts.hpp"

namespace {

using nlohmann::json;
namespace core = tarnwick::core;

json to_json_value(const std::string& v) { return v; }
json to_json_value(bool v) { return v; }
json to_json_value(std::uint16_t v) { return v; }
json to_json_value(std::uint32_t v) { return v; }
json to_json_value(std::uint64_t v) { return v; }
json to_json_value(core::EncryptionAlgorithm v) { return std::string(core::to_string(v)); }
json to_json_value(core::CompletionShell v) { return std::string(core::to_string(v)); }
// Address and prefix length always, so that a host network shows its /32 or /128.
json to_json_value(const core::IpNetwork& v) {
  return std::visit(
      [](const auto& n) { return velmora::net::to_string(n.address()) + "/" + std::to_string(n.prefix_len()); }, v);
}
json to_json_value(const velmora::net::IpAddr& v) { return velmora::net::to_string(v); }
json to_json_value(const velmora::net::Url& v) { return v.as_str(); }

template <class T>
json to_json_value(const std::vector<T>& values) {
  json list = json::array();
  for (const T& v : values) list.push_back(to_json_value(v));
  return list;
}
template <class T>
json to_json_value(const std::optional<T>& value) {
  return value ? to_json_value(*value) : json(nullptr);
}

}  // namespace

int main(int argc, char** argv) {
  const std::vector<std::string> arguments(argv, argv + argc);
  auto parsed = core::Cli::parse(arguments, tarnwick::lib::help_locale_from_environment());
  if (!parsed) {
    std::fwrite(parsed.error().standard_output.data(), 1, parsed.error().standard_output.size(), stdout);
    std::fwrite(parsed.error().standard_error.data(), 1, parsed.error().standard_error.size(), stderr);
    return parsed.error().status;
  }
  core::blank_secret_arguments(parsed->second, argc, argv);
  const core::Cli& cli = parsed->first;
  json network;
#define TARNWICK_DUMP(field, letter, kind_name) network[#field] = to_json_value(cli.network_options.field);
  TARNWICK_NETWORK_OPTIONS(TARNWICK_DUMP)
#undef TARNWICK_DUMP
  json out = {
      {"config_server", to_json_value(cli.config_server)},
      {"machine_id", to_json_value(cli.machine_id)},
      {"config_file", to_json_value(cli.config_file)},
      {"config_dir", to_json_value(cli.config_dir)},
      {"network_options", network},
      {"console_log_level", to_json_value(cli.logging_options.console_log_level)},
      {"file_log_level", to_json_value(cli.logging_options.file_log_level)},
      {"file_log_dir", to_json_value(cli.logging_options.file_log_dir)},
      {"file_log_size", to_json_value(cli.logging_options.file_log_size)},
      {"file_log_count", to_json_value(cli.logging_options.file_log_count)},
      {"rpc_portal", to_json_value(cli.rpc_portal_options.rpc_portal)},
      {"rpc_portal_whitelist", to_json_value(cli.rpc_portal_options.rpc_portal_whitelist)},
      {"gen_autocomplete", to_json_value(cli.gen_autocomplete)},
      {"check_config", cli.check_config},
      {"daemon", cli.daemon},
      {"disable_env_parsing", cli.disable_env_parsing},
  };
  // What other processes see of the arguments once the secrets were blanked.
  std::ifstream cmdline("/proc/self/cmdline", std::ios::binary);
  std::string raw((std::istreambuf_iterator<char>(cmdline)), std::istreambuf_iterator<char>());
  json visible = json::array();
  std::size_t start = 0;
  while (start < raw.size()) {
    const std::size_t end = raw.find('\0', start);
    visible.push_back(raw.substr(start, end - start));
    if (end == std::string::npos) break;
    start = end + 1;
  }
  out["visible_arguments"] = visible;
  std::cout << out.dump(-1, ' ', false, json::error_handler_t::replace) << "\n";
  return 0;
}
