#pragma once
// The app process: the application loop, its delegate, the main window and the services that every window's
// host channel shares. `run()` is the process's whole life: it ends on the host channel's "terminate" (or the
// platform's own quit), never because the last window closed.

#include <QApplication>
#include <memory>
#include <string>
#include <vector>

#include "app/app_delegate.hpp"
#include "app/main_host_window.hpp"
#include "app/native_core.hpp"
#include "app/serial_queue.hpp"
#include "channel/host_channel.hpp"
#include "channel/stand_in_services.hpp"
#include "platform/linux_platform.hpp"
#include "velmora_ui/runtime/qt_scheduler.hpp"

namespace velmora::host {

struct HostOptions {
  std::string core_library_path;          // the native core's file
  ui_engine::EngineEntry ui_entry;        // the user interface's entry point
  std::vector<std::string> launch_arguments;
  std::optional<std::string> bundle_identifier;
  std::string build;                      // the app's build text, as the updater reports it
};

class HostApplication {
 public:
  // QApplication must exist. Nothing starts before start() (or run()).
  explicit HostApplication(HostOptions options);
  ~HostApplication();

  // Creates and wakes the main window, orders it front and finishes launching on the next turn.
  void start();
  // start(), then the application loop; returns its exit code.
  int run();

  AppDelegate& delegate() { return delegate_; }
  NativeCore& core() { return core_; }
  MainHostWindow* main_window() { return main_window_.get(); }
  HostServices& services() { return services_; }
  StandInLoginStartup& login_startup() { return login_startup_; }
  StandInRelativeMouse& relative_mouse() { return relative_mouse_; }
  StandInRemoteCommandRouting& command_routing() { return command_routing_; }
  StandInNetworkCheck& network_check() { return network_check_; }

  // A later start of the app handed over its arguments: the running app is re-opened (no arguments) and the
  // arguments reach the main window's links; a manager or installer window comes forward.
  void second_start(const std::vector<std::string>& arguments);

  // Whether the terminate request came (the loop then ends).
  bool terminate_requested() const { return terminate_requested_; }

 private:
  HostOptions options_;
  ui::runtime::QtScheduler main_queue_;
  SerialQueue login_queue_{"local.velmora.login-settings"};
  SerialQueue network_queue_{"local.velmora.network-check"};
  NativeCore core_;
  AppDelegate delegate_{core_};
  StandInLoginStartup login_startup_;
  std::unique_ptr<StandInSoftwareUpdate> software_update_;
  StandInRemoteCommandRouting command_routing_;
  StandInNetworkCheck network_check_;
  StandInRelativeMouse relative_mouse_;
  LinuxAudioCapturePermission audio_;
  LinuxWindowAppearance appearance_;
  HostServices services_;
  std::unique_ptr<MainHostWindow> main_window_;
  bool terminate_requested_ = false;
};

}  // namespace velmora::host
