#include "service/common/server_addresses.hpp"

#include <map>
#include <mutex>

#include "service/config/config.hpp"
#include "service/tools/tools.hpp"
#include "service/config/servers.hpp"
#include "service/config/settings.hpp"
#include "velmora/net/url.hpp"
#include "velmora/paths/platform_paths.hpp"
#include "velmora/base/utf8.hpp"

namespace service::common {

using tools::run_tool;
using tools::split_fields;
using tools::split_lines;

namespace {

// The host of a URL as a URL parser gives it (domain names mapped to their ASCII form, in lower case), or none when
// the text is no URL or the URL has no host. An IPv6 literal keeps its brackets.
std::optional<std::string> url_host(std::string_view input) {
  auto url = velmora::net::Url::parse(input);
  if (!url) return std::nullopt;
  auto host = url->host_str();
  if (!host || host->empty()) return std::nullopt;
  return host;
}

}  // namespace

std::string get_builtin_option(std::string_view key) { return config::builtin_settings().get(key).value_or(""); }

std::string get_cached_option(std::string_view key) {
  static std::mutex snapshot_mutex;
  static std::optional<std::map<std::string, std::string>> snapshot;  // guarded by snapshot_mutex
  std::lock_guard lock(snapshot_mutex);
  if (!snapshot) snapshot = config::Config::get_options();
  auto found = snapshot->find(std::string(key));
  return found == snapshot->end() ? std::string() : found->second;
}

std::string api_address_with_port(std::string_view address) {
  auto parsed = config::address_with_port(address);
  if (!parsed) return std::string(address);
  // An IPv6 host keeps its brackets, so both forms are the host, ":" and the lowered port.
  return parsed->first + ":" + std::to_string(parsed->second - 2);
}

std::optional<std::pair<std::string, std::int32_t>> parse_host_port(std::string_view address) {
  return config::address_with_port(address);
}

std::string get_api_server(std::string_view api, std::string_view custom) {
  if (config::Config::no_register_device()) return {};
  std::string candidate;
  if (!api.empty()) {
    candidate = std::string(api);
  } else if (!custom.empty()) {
    const std::string lowered = api_address_with_port(custom);
    candidate = lowered != custom ? "http://" + lowered : "http://" + std::string(custom) + ":" + std::to_string(kApiPort);
  } else {
    candidate = std::string(kPublicApiServer);
  }
  if (candidate.ends_with("/")) candidate.pop_back();
  if (candidate.size() >= 6 && candidate.starts_with("https") && candidate.ends_with(":21114") &&
      get_builtin_option("allow-https-21114") != "Y") {
    for (auto at = candidate.find(":21114"); at != std::string::npos; at = candidate.find(":21114", at)) {
      candidate.erase(at, 6);
    }
  }
  return candidate;
}

bool is_official_public_server(std::string_view address) {
  auto host = url_host(address);
  if (!host) host = url_host("http://" + std::string(address));
  if (!host) return false;
  std::string_view name = *host;
  if (name.ends_with(".")) name.remove_suffix(1);
  const std::string suffix = "." + std::string(kOfficialPublicDomain);
  return name == kOfficialPublicDomain || name.ends_with(suffix);
}

std::string get_console_owner(std::string_view flag) {
  const std::string console = velmora::paths::PlatformPaths::current()->resolve("/dev/console").string();
  auto output = run_tool("ls", {std::string(flag), console});
  if (!output) return {};
  return console_owner_field(velmora::to_utf8_lossy(output->out));
}

std::string console_owner_field(std::string_view ls_output) {
  for (std::string_view line : split_lines(ls_output)) {
    const auto fields = split_fields(line);
    if (fields.size() >= 3) return std::string(fields[2]);
  }
  return {};
}

}  // namespace service::common
