#pragma once
// What a node managed by a configuration server (--config-server) tells that server about itself, worked out
// before the client starts: the machine id, the server's address and the token in its path, the host name and the
// operating system's description.

#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tarnwick/common/error.hpp"
#include "tarnwick/common/uuid.hpp"
#include "velmora/base/result.hpp"
#include "velmora/net/url.hpp"

namespace tarnwick::web_client {

struct DeviceOsInfo {
  std::string os_type;
  std::string version;
  std::string distribution;
};

struct ConfigServerTarget {
  velmora::net::Url client_url;  // the server's URL without its path
  std::string token;      // the percent-decoded first path segment
};

// The --config-server value: an absolute URL, else the path of the default server ("udp://<host>:22020/<value>").
// Its scheme must be one the connector factory knows, its first path segment a non-empty UTF-8 token.
velmora::Result<ConfigServerTarget, common::Error> parse_config_server(std::string_view value,
                                                                       std::string_view default_host);

// The key/value lines of an os-release file (later keys replace earlier ones; quotes around values dropped).
std::map<std::string, std::string> parse_os_release(std::string_view text);
// The program's trimmed standard output; none when it cannot run, fails, writes no UTF-8 or only blanks.
std::optional<std::string> command_output_text(const std::string& program, const std::vector<std::string>& args);
// The first of the three that is present and not blank, else "unknown".
std::string first_non_blank(const std::optional<std::string>& a, const std::optional<std::string>& b,
                            const std::optional<std::string>& c);
// "linux", with the version and distribution from "<root>/etc/os-release" (else "<root>/usr/lib/os-release").
DeviceOsInfo collect_device_os_info(const std::filesystem::path& root = "/");
// The system's node name (uname), invalid UTF-8 replaced.
std::string system_host_name();

struct ConfigServerOptions {
  std::string config_server;
  std::optional<std::string> machine_id;
  std::optional<std::string> hostname;
  const char* home = nullptr;
  std::optional<std::filesystem::path> executable;
  std::string default_host;
};

struct ConfigServerStart {
  common::Uuid machine_id;
  ConfigServerTarget target;
  std::string hostname;
  DeviceOsInfo os;
};

// Everything the client is started with, in the order the start works it out; the first failure is the error.
velmora::Result<ConfigServerStart, common::Error> prepare_config_server_client(const ConfigServerOptions& options);

}  // namespace tarnwick::web_client
