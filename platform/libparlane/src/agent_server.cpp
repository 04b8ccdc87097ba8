// `Velmora --server`: the per-user agent serves the main IPC channel with the service's request dispatcher.
#include <signal.h>

#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>

#include "velmora/platform/parlane/service_link.hpp"
#include "service/ipc/device_rows/device_rows.hpp"
#include "service/ipc/server.hpp"
#include "service/platform_macos/main_channel_platform.hpp"
#include "service/rvks_http/switch_grant.hpp"
#include "velmora/log/log.hpp"

namespace velmora::platform::parlane {

namespace {

constexpr std::string_view kLogTarget = "libparlane::server";

}  // namespace

std::string first_argument() {
  std::ifstream in("/proc/self/cmdline", std::ios::binary);
  const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  const auto program_end = text.find('\0');
  if (program_end == std::string::npos || program_end + 1 >= text.size()) return {};
  const auto start = program_end + 1;
  return text.substr(start, text.find('\0', start) - start);
}

void run_agent_if_requested() {
  const std::string first = first_argument();
  if (first != "--server") return;
  // The application loop that would act on a quit signal never runs in the agent: the server takes SIGTERM and
  // SIGINT itself and ends the agent with its socket and pid file removed, as launchd's stop expects; a peer that
  // closed its end makes a write fail instead of ending the process. Until the server listens, they end it as
  // they do by default.
  ::signal(SIGTERM, SIG_DFL);
  ::signal(SIGINT, SIG_DFL);
  ::signal(SIGPIPE, SIG_IGN);
  service::ipc::DispatcherOptions options;
  options.server_process = true;
  options.main_process = false;
  options.records_stored = push_records_to_service_later;
  options.platform = &service::platform_macos::main_channel_platform();
  options.product = &service::ipc::device_auth_rows();
  options.switch_code_issued = [](const std::string& code) { service::rvks_http::spawn_switch_grant_registration(code); };
  service::ipc::RequestDispatcher dispatcher(std::move(options));
  if (auto served = service::ipc::start_ipc_server("", dispatcher, {SIGTERM, SIGINT}); !served) {
    VELMORA_LOG_ERROR(kLogTarget, "Failed to start ipc server: {}", served.error().message);
    // launchd starts an agent again only after an unsuccessful exit (its job keeps it alive on failure).
    std::exit(1);
  }
  std::exit(0);
}

}  // namespace velmora::platform::parlane
