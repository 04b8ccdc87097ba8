#include "service/platform/daemon.hpp"

#include "service/config/util.hpp"
#include "service/ipc/server.hpp"
#include "service/platform/roles.hpp"
#include "velmora/log/log.hpp"

namespace service::platform {

namespace {

constexpr std::string_view kLogTarget = "libparlane::platform::macos";

}  // namespace

void run_service_daemon() {
  VELMORA_LOG_INFO(kLogTarget, "Username: {}", config::current_username_or_unknown());
  // The root-update scheduler's thread comes with the updater.
  ipc::DispatcherOptions options;
  options.server_process = is_server_process();
  options.main_process = is_main_process();
  ipc::RequestDispatcher dispatcher(std::move(options));
  if (auto served = ipc::start_ipc_server("_service", dispatcher); !served) {
    VELMORA_LOG_ERROR(kLogTarget, "Failed to start ipc_service: {}", served.error().message);
  }
}

}  // namespace service::platform
