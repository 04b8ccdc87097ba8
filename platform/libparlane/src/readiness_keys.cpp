#include "readiness_keys.hpp"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>

#include <nlohmann/json.hpp>

#include "service/config/config.hpp"
#include "service/config/util.hpp"
#include "service/platform_macos/permission_probes.hpp"
#include "velmora/paths/platform_paths.hpp"

namespace velmora::platform::parlane {

bool app_installed(const std::string& app_name) {
  if (app_name.empty()) return false;
  const std::filesystem::path bundle =
      velmora::paths::PlatformPaths::current()->applications() / (app_name + ".app");
  std::error_code ec;
  if (std::filesystem::is_directory(bundle, ec)) return true;
  return service::config::is_installed();
}

bool daemon_installed(const std::string& app_name) {
  if (app_name.empty()) return false;
  const std::filesystem::path list = velmora::paths::PlatformPaths::current()->library() / "LaunchDaemons" /
                                     ("com.quorvel." + app_name + "_service.plist");
  std::error_code ec;
  return std::filesystem::is_regular_file(list, ec);
}

bool service_socket_running() {
  const std::string path = service::config::Config::ipc_path("_service").string();
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  if (path.empty() || path.size() >= sizeof(address.sun_path)) return false;
  std::memcpy(address.sun_path, path.data(), path.size());
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return false;
  int connected = ::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof(address));
  // A listener whose queue is full is still running: only a missing or refusing socket means no service.
  const bool running = connected == 0 || errno == EAGAIN || errno == EINPROGRESS;
  ::close(fd);
  return running;
}

std::string readiness_permissions(const std::string& app_name) {
  nlohmann::json view = nlohmann::json::parse(service::platform_macos::permission_status_json(), nullptr, false);
  if (!view.is_object()) view = nlohmann::json::object();
  view["installed"] = app_installed(app_name);
  nlohmann::json receiver = view;
  view.erase("pid");
  receiver["pid"] = static_cast<std::int64_t>(::getpid());
  return nlohmann::json{{"gui", view}, {"receiver", receiver}}.dump();
}

}  // namespace velmora::platform::parlane
