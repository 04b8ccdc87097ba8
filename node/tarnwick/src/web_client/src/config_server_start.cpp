#include "tarnwick/web_client/config_server_start.hpp"

#include <sys/utsname.h>

#include <array>
#include <fstream>
#include <sstream>

#include "tarnwick/common/machine_id.hpp"
#include "velmora/base/trim.hpp"
#include "velmora/base/utf8.hpp"
#include "velmora/process/run.hpp"

namespace tarnwick::web_client {

namespace {

struct TextError {
  std::string text;
  std::string message() const { return text; }
};

constexpr std::array<std::string_view, 8> kSchemes{"tcp", "udp", "unix", "http", "https", "ring", "txt", "srv"};

std::string strip_quotes(std::string_view value, char quote) {
  if (value.size() >= 2 && value.front() == quote && value.back() == quote) value = value.substr(1, value.size() - 2);
  return std::string(value);
}

std::optional<std::string> read_text(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

std::optional<std::string> value_of(const std::map<std::string, std::string>& values, const char* key) {
  const auto found = values.find(key);
  if (found == values.end()) return std::nullopt;
  return found->second;
}

}  // namespace

velmora::Result<ConfigServerTarget, common::Error> parse_config_server(std::string_view value,
                                                                       std::string_view default_host) {
  auto url = velmora::net::Url::parse(value);
  if (!url) {
    url = velmora::net::Url::parse("udp://" + std::string(default_host) + ":22020/" + std::string(value));
    if (!url) return velmora::err(common::Error::wrap(url.error(), "failed to parse config server URL"));
  }
  bool known = false;
  for (std::string_view scheme : kSchemes) known = known || url->scheme() == scheme;
  if (!known) return velmora::err(common::Error::from_text("unsupported config server scheme: " + url->scheme()));

  std::string without_path = url->scheme() + ":";
  if (auto host = url->host_str()) {
    without_path += "//" + *host;
    if (url->port()) without_path += ":" + std::to_string(*url->port());
  }
  auto client_url = velmora::net::Url::parse(without_path);
  if (!client_url) return velmora::err(common::Error::wrap(client_url.error(), "failed to parse config server URL"));

  const std::string path = url->path();
  if (path.empty() || path.front() != '/') return velmora::err(common::Error::from_static("empty token"));
  const std::string_view first = std::string_view(path).substr(1, path.find('/', 1) - 1);
  const std::string token = velmora::net::percent_decode(first);
  if (!velmora::is_valid_utf8(token)) {
    return velmora::err(common::Error::wrap(TextError{"invalid utf-8 sequence"}, "failed to decode config server token"));
  }
  if (token.empty()) return velmora::err(common::Error::from_static("empty token"));
  return ConfigServerTarget{std::move(*client_url), token};
}

std::map<std::string, std::string> parse_os_release(std::string_view text) {
  std::map<std::string, std::string> values;
  while (!text.empty()) {
    const std::size_t end = text.find('\n');
    const std::string_view line = velmora::trim_ascii_whitespace(text.substr(0, end));
    text = end == std::string_view::npos ? std::string_view{} : text.substr(end + 1);
    if (line.empty() || line.front() == '#') continue;
    const std::size_t equals = line.find('=');
    if (equals == std::string_view::npos) continue;
    const std::string value = strip_quotes(strip_quotes(velmora::trim_ascii_whitespace(line.substr(equals + 1)), '"'), '\'');
    values[std::string(line.substr(0, equals))] = value;
  }
  return values;
}

std::optional<std::string> command_output_text(const std::string& program, const std::vector<std::string>& args) {
  velmora::process::Command command;
  command.program = program;
  command.arguments = args;
  // The program shares the node's standard input and error, as a command typed beside it would.
  command.input = velmora::process::Input::kInherit;
  command.err = velmora::process::Output::kInherit;
  auto ran = velmora::process::run(command);
  if (!ran || ran->status != 0 || !velmora::is_valid_utf8(ran->out)) return std::nullopt;
  const std::string_view trimmed = velmora::trim_ascii_whitespace(ran->out);
  if (trimmed.empty()) return std::nullopt;
  return std::string(trimmed);
}

std::string first_non_blank(const std::optional<std::string>& a, const std::optional<std::string>& b,
                            const std::optional<std::string>& c) {
  for (const auto* text : {&a, &b, &c}) {
    if (*text && !velmora::trim_ascii_whitespace(**text).empty()) return **text;
  }
  return "unknown";
}

DeviceOsInfo collect_device_os_info(const std::filesystem::path& root) {
  std::map<std::string, std::string> values;
  for (const char* name : {"etc/os-release", "usr/lib/os-release"}) {
    if (auto text = read_text(root / name)) {
      values = parse_os_release(*text);
      break;
    }
  }
  std::optional<std::string> id = value_of(values, "ID");
  if (id && !id->empty()) {
    (*id)[0] = static_cast<char>((*id)[0] >= 'a' && (*id)[0] <= 'z' ? (*id)[0] - 'a' + 'A' : (*id)[0]);
  }
  DeviceOsInfo info;
  info.os_type = "linux";
  info.version = first_non_blank(value_of(values, "VERSION_ID"), value_of(values, "VERSION"),
                                 command_output_text("uname", {"-r"}));
  info.distribution = first_non_blank(value_of(values, "NAME"), id, std::string("Linux"));
  return info;
}

std::string system_host_name() {
  struct utsname names {};
  if (::uname(&names) != 0) return {};
  return velmora::to_utf8_lossy(names.nodename);
}

velmora::Result<ConfigServerStart, common::Error> prepare_config_server_client(const ConfigServerOptions& options) {
  common::MachineIdSources sources;
  sources.machine_id_option = options.machine_id;
  sources.home = options.home;
  sources.executable = options.executable;
  auto machine_id = common::resolve_machine_id(sources);
  if (!machine_id) return velmora::err(machine_id.error().context("failed to resolve machine id for web client"));
  VELMORA_TRY(auto target, parse_config_server(options.config_server, options.default_host));
  ConfigServerStart start{*machine_id, std::move(target), options.hostname.value_or(system_host_name()),
                          collect_device_os_info()};
  return start;
}

}  // namespace tarnwick::web_client
