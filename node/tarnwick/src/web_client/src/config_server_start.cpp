#include "tarnwick/web_client/config_server_start.hpp"

#include <fcntl.h>
#include <spawn.h>
#include <sys/utsname.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <csignal>
#include <cerrno>
#include <fstream>
#include <sstream>

#include "tarnwick/common/machine_id.hpp"
#include "velmora/base/trim.hpp"
#include "velmora/base/utf8.hpp"

extern char** environ;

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
  int out[2];
  if (::pipe2(out, O_CLOEXEC) != 0) return std::nullopt;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
  std::vector<char*> argv;
  argv.push_back(const_cast<char*>(program.c_str()));
  for (const std::string& arg : args) argv.push_back(const_cast<char*>(arg.c_str()));
  argv.push_back(nullptr);
  // The node ignores SIGPIPE for itself; the program it runs gets the default back, as any program expects.
  posix_spawnattr_t attributes;
  posix_spawnattr_init(&attributes);
  sigset_t default_signals;
  sigemptyset(&default_signals);
  sigaddset(&default_signals, SIGPIPE);
  posix_spawnattr_setsigdefault(&attributes, &default_signals);
  posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGDEF);
  pid_t child = 0;
  const int spawned = ::posix_spawnp(&child, program.c_str(), &actions, &attributes, argv.data(), environ);
  posix_spawnattr_destroy(&attributes);
  posix_spawn_file_actions_destroy(&actions);
  ::close(out[1]);
  if (spawned != 0) {
    ::close(out[0]);
    return std::nullopt;
  }
  std::string output;
  char chunk[4096];
  while (true) {
    const ssize_t n = ::read(out[0], chunk, sizeof chunk);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    output.append(chunk, static_cast<std::size_t>(n));
  }
  ::close(out[0]);
  int status = 0;
  while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
  }
  if (status != 0 || !velmora::is_valid_utf8(output)) return std::nullopt;
  const std::string_view trimmed = velmora::trim_ascii_whitespace(output);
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
