#pragma once
// The login item: whether the app opens when the user logs in, read and switched on the login-item queue.
// With the system's login-item service (macOS 13 and later) the app registers itself there; without it, a file
// of the user's (a launch agent, or the desktop's autostart entry on Linux) opens the app at login. The host only
// writes and removes that file; it never loads it into the session's service manager.

#include <memory>
#include <string>

#include "velmora/host/app/login_agent_file.hpp"
#include "velmora/host/channel/host_services.hpp"
#include "velmora/host/platform/service_management.hpp"
#include "velmora/ui/runtime/scheduler.hpp"

namespace velmora::host {

class VelmoraLoginStartup final : public LoginStartupService {
 public:
  // With `service_management` (may be null) the system's service is used, else `file`. `program` is what the
  // file starts. `main_queue` runs the opening of the system settings. All must outlive the object.
  VelmoraLoginStartup(ServiceManagement* service_management, std::unique_ptr<LoginAgentFile> file,
                      std::string program, ui::runtime::Scheduler& main_queue);

  // Both run on the login-item queue, one at a time.
  Result<StartupState, LoginStartupError> state() override;
  Result<StartupState, LoginStartupError> set_enabled(bool enabled) override;

 private:
  Result<StartupState, LoginStartupError> file_state();
  Result<StartupState, LoginStartupError> set_file_enabled(bool enabled);

  ServiceManagement* service_management_;
  std::unique_ptr<LoginAgentFile> file_;
  std::string program_;
  ui::runtime::Scheduler& main_queue_;
};

}  // namespace velmora::host
