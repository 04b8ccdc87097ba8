// The `service` executable: the root daemon that launchd keeps alive, and short-lived helper roles selected by
// the first argument. The entry prepares the process, runs the role and turns its outcome into the exit status
// and the lines on standard output and standard error.
#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "service/common/custom_client_config.hpp"
#include "service/config/app_name.hpp"
#include "service/config/log_file.hpp"
#include "service/platform/daemon.hpp"
#include "service/macos/exports.hpp"
#include "service/platform/display_modes_helper.hpp"
#include "service/platform/install_check.hpp"
#include "service/platform/plists.hpp"
#include "service/platform/roles.hpp"
#include "service/system_facts/system_facts.hpp"
#include "velmora/log/log.hpp"

namespace {

using service::platform::Role;

constexpr std::string_view kLogTarget = "libparlane::common";

// Descriptors 0 to 2 open (on /dev/null when closed), SIGPIPE ignored, the thread named "main".
void prepare_process() {
  for (int fd = 0; fd <= 2; ++fd) {
    if (::fcntl(fd, F_GETFD) != -1) continue;
    const int opened = ::open("/dev/null", O_RDWR);
    if (opened < 0) std::abort();
    if (opened != fd) {
      if (::dup2(opened, fd) < 0) std::abort();
      ::close(opened);
    }
  }
  ::signal(SIGPIPE, SIG_IGN);
  ::pthread_setname_np(::pthread_self(), "main");
}

int print_report(const velmora::Result<std::vector<std::uint32_t>, std::string>& report) {
  if (!report) {
    std::fprintf(stderr, "%s\n", report.error().c_str());
    return 42;
  }
  for (std::uint32_t uid : *report) std::printf("%u\n", uid);
  return std::fflush(stdout) == 0 ? 0 : 42;
}

void print_usage(std::FILE* to, const std::string& before) {
  const std::string text = before + std::string(service::platform::usage_text());
  std::fwrite(text.data(), 1, text.size(), to);
  std::fflush(to);
}

int run_daemon() {
  // custom.txt is read before the logger exists; its error lines are written once it does.
  std::vector<std::string> lines;
  if (auto executable = service::system_facts::system_facts()->executable_path()) {
    lines = service::common::load_custom_client_config(*executable,
                                                       service::common::custom_client_verification_key());
  }
  service::config::log::setup_logging(false, "service");
  // Should the log file not open, the daemon's lines go to standard error, which launchd keeps in its error file.
  velmora::log::set_fallback(velmora::log::Fallback::StandardError, velmora::log::Level::Info);
  for (const auto& line : lines) VELMORA_LOG_ERROR(kLogTarget, "{}", line);
  // A daemon that could not serve says so in its status too (launchd starts it again either way).
  return service::platform::run_service_daemon() ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
  prepare_process();
  velmora::log::set_fallback(velmora::log::Fallback::Discard);
  const std::vector<std::string> arguments(argv + (argc > 0 ? 1 : 0), argv + argc);
  const service::platform::RoleChoice choice = service::platform::select_role(arguments);
  switch (choice.role) {
    case Role::DisplayModes:
      if (!choice.arguments_fit) return 2;
      return service::platform::run_display_modes_helper(choice.display_id);
    case Role::DropOwner: {
      if (!choice.arguments_fit || ::geteuid() == 0 || ::isatty(0)) return 2;
      auto request = service::platform::read_drop_input(0);
      if (!request) return 2;
      return VelmoraDropRun(request->c_str());
    }
    case Role::DisplayOwner:
      if (!choice.arguments_fit) return 2;
      return VelmoraVirtualDisplayRunOwner();
    case Role::Help:
      print_usage(stdout, "");
      return 2;
    case Role::UnknownOption:
      print_usage(stderr, "service: unknown option '" + arguments[0] + "'\n\n");
      return 2;
    default:
      break;
  }
  service::config::set_product_app_name();
  switch (choice.role) {
    case Role::InstallHealth:
      return print_report(service::platform::run_install_check(false));
    case Role::InstallCheck:
      return print_report(service::platform::run_install_check(true));
    case Role::InstallUsers:
      return print_report(service::platform::list_install_users());
    case Role::WritePlists:
      if (auto written = service::platform::write_launchd_plists(); !written) {
        std::fprintf(stderr, "Failed to write plists: %s\n", written.error().c_str());
        return 1;
      }
      return 0;
    default:
      return run_daemon();
  }
}
