#include "service/platform/daemon.hpp"

#include <signal.h>
#include <unistd.h>

#include <cstdio>

#include "service/config/util.hpp"
#include "service/ipc/server.hpp"
#include "service/platform/roles.hpp"
#include "service/platform/update_installer.hpp"
#include "service/updater/scheduler.hpp"
#include "velmora/log/log.hpp"

namespace service::platform {

namespace {

constexpr std::string_view kLogTarget = "libparlane::platform::macos";

}  // namespace

bool run_service_daemon() {
  const std::string user = config::current_username_or_unknown();
  VELMORA_LOG_INFO(kLogTarget, "Username: {}", user);
  if (const uid_t uid = ::geteuid(); uid != 0) {
    // Started by hand as someone else: it serves only that user, from that user's places, and cannot take a
    // directory of root's over. Said on the terminal as well, when it was started from one: the log is a file.
    VELMORA_LOG_WARN(kLogTarget, "The service daemon runs as {} (uid {}), not as root: it is meant to be started by "
                                 "launchd as root", user, uid);
    if (::isatty(2) == 1) std::fprintf(stderr, "service: warning: the daemon runs as %s (uid %u), not as root; it is meant to be started "
                         "by launchd as root\n", user.c_str(), static_cast<unsigned>(uid));
  }
  // Stopped and joined on every way out of here, before the process's statics go.
  service::updater::RootUpdateThread updates = service::updater::start_root_update_thread(
      [](const std::filesystem::path& image, const std::string& version) {
        return install_root_update(image, version, production_installer_hooks());
      });
  ipc::DispatcherOptions options;
  options.server_process = is_server_process();
  options.main_process = is_main_process();
  ipc::RequestDispatcher dispatcher(std::move(options));
  if (auto served = ipc::start_ipc_server("_service", dispatcher, {SIGTERM, SIGINT}); !served) {
    VELMORA_LOG_ERROR(kLogTarget, "Failed to start ipc_service: {}", served.error().message);
    return false;
  }
  return true;
}

}  // namespace service::platform
