#pragma once
// The app process: the application loop, its delegate, the main window and the services that every window's
// host channel shares. `run()` is the process's whole life: it ends on the host channel's "terminate" (or the
// platform's own quit), never because the last window closed.

#include <QApplication>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "velmora/host/app/app_delegate.hpp"
#include "velmora/host/app/held_folder.hpp"
#include "velmora/host/app/main_host_window.hpp"
#include "velmora/host/app/native_core.hpp"
#include "velmora/host/app/relative_mouse_state.hpp"
#include "velmora/host/app/serial_queue.hpp"
#include "velmora/host/app/velmora_login_startup.hpp"
#include "velmora/host/app/velmora_network_check.hpp"
#include "velmora/host/app/velmora_remote_command_routing.hpp"
#include "velmora/host/updater/velmora_software_update.hpp"
#include "velmora/host/app/velmora_window_drop.hpp"
#include "velmora/host/app/velmora_window_rendering.hpp"
#include "velmora/host/channel/host_channel.hpp"
#include "velmora/host/platform/avahi_dns_sd.hpp"
#include "velmora/host/platform/bundle_info.hpp"
#include "velmora/host/platform/curl_transfer.hpp"
#include "velmora/host/platform/linux_platform.hpp"
#include "velmora/host/platform/process_tool_runner.hpp"
#include "velmora/host/platform/process_workspace.hpp"
#include "velmora/host/platform/x11_display.hpp"
#include "velmora/host/platform/x11_drop_pasteboard.hpp"
#include "velmora/host/platform/x11_key_state.hpp"
#include "velmora/host/platform/x11_pointer_control.hpp"
#include "velmora/ui/runtime/qt_scheduler.hpp"

namespace velmora::host {

// What the updater is built with: the update host its images come from and the team that signs them (both
// settings of the build), and how it reaches the network.
struct UpdateSettings {
  std::string update_host;
  std::string signing_team;
  CurlSettings network;
};

struct HostOptions {
  std::string core_library_path;          // the native core's file
  velmora::platform::ui_engine::EngineEntry ui_entry;        // the user interface's entry point
  std::vector<std::string> launch_arguments;
  std::optional<std::string> bundle_identifier;
  std::string build;                      // the app's build text, as the updater reports it
  // The bundle the app runs from and its entries for updates; none when the app runs from no bundle.
  std::optional<std::filesystem::path> bundle_path;
  std::optional<std::string> update_public_key;
  std::optional<std::string> feed_url;
  // What the login item starts: the app's executable.
  std::string program;
  // The root below which the platform's absolute paths ("/Applications") lie; empty: the system's own.
  std::filesystem::path platform_root;
  // The folder of the stand-in system tools; none: the system's own tools.
  std::optional<std::filesystem::path> tool_folder;
  UpdateSettings update;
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
  RelativeMouseState& relative_mouse() { return relative_mouse_; }
  VelmoraRemoteCommandRouting& command_routing() { return command_routing_; }
  VelmoraWindowRendering& window_rendering() { return window_rendering_; }
  // The updater, once a host-channel call made it.
  VelmoraSoftwareUpdate* software_update() { return software_update_.get(); }
  // The folder that receives promised files of drops (removed when the host ends).
  const std::filesystem::path& promise_folder() const { return drop_context_.promise_folder; }

  // A later start of the app handed over its arguments: the running app is re-opened (no arguments) and the
  // arguments reach the main window's links; a manager or installer window comes forward.
  void second_start(const std::vector<std::string>& arguments);

  // Whether the terminate request came (the loop then ends).
  bool terminate_requested() const { return terminate_requested_; }

 private:
  BundleInfo bundle_info() const;
  SoftwareUpdateDeps software_update_deps();

  HostOptions options_;
  ui::runtime::QtScheduler main_queue_;
  SerialQueue login_queue_{"local.velmora.login-settings"};
  SerialQueue network_queue_{"local.velmora.network-check"};
  SerialQueue image_queue_{"local.velmora.update-image"};
  NativeCore core_;
  AppDelegate delegate_{core_};
  std::unique_ptr<X11Display> x11_;
  X11PointerControl pointer_;
  X11KeyState keys_;
  RelativeMouseState relative_mouse_;
  VelmoraRemoteCommandRouting command_routing_;
  VelmoraWindowRendering window_rendering_;
  std::unique_ptr<VelmoraLoginStartup> login_startup_;
  AvahiDnsSd dns_sd_;
  std::unique_ptr<VelmoraNetworkCheck> network_check_;
  X11DropPasteboard pasteboard_;
  WindowDropContext drop_context_;
  std::unique_ptr<HeldFolder> promise_folder_;
  ProcessToolRunner tools_;
  ProcessWorkspace workspace_;
  std::unique_ptr<VelmoraSoftwareUpdate> software_update_;
  LinuxAudioCapturePermission audio_;
  LinuxWindowAppearance appearance_;
  HostServices services_;
  std::unique_ptr<MainHostWindow> main_window_;
  bool terminate_requested_ = false;
};

}  // namespace velmora::host
