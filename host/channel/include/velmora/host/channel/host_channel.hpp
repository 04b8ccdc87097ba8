#pragma once
// The host channel of one window: the method table that the window's UI code calls for the services only the
// app executable can give, and the channel on which the host calls back ("onMouseDelta").
//
// Every call gets exactly one reply. Calls arrive on the main thread; the login-item and local-network work runs
// on their serial queues and the microphone request on the platform's, and each answer is sent from the main
// thread. Names are exact and case-sensitive; anything else answers not implemented.

#include <QPointer>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "velmora/host/app/serial_queue.hpp"
#include "velmora/host/app/work_area_cache.hpp"
#include "velmora/host/channel/host_services.hpp"
#include "velmora/platform/ui_engine/engine_view.hpp"
#include "velmora/ui/runtime/scheduler.hpp"

namespace velmora::host {

// What every window's host channel shares: the process's services and queues. Owned by the app host.
struct HostServices {
  ui::runtime::Scheduler* main_queue = nullptr;
  SerialQueue* login_queue = nullptr;
  SerialQueue* network_queue = nullptr;
  LoginStartupService* login_startup = nullptr;
  // The updater is created at the first update call (it starts itself then).
  std::function<SoftwareUpdateService&()> software_update;
  CommandRoutingService* command_routing = nullptr;
  NetworkCheckService* network_check = nullptr;
  NativeRelativeMouse* relative_mouse = nullptr;
  AudioCapturePermission* audio = nullptr;
  WindowAppearance* appearance = nullptr;
  WorkAreaCache* work_areas = nullptr;
  // The bundle identifier, read at each call; none when the bundle has none.
  std::function<std::optional<std::string>()> bundle_identifier;
  // Asks the application to terminate; `sender` is the main window.
  std::function<void(QWidget* sender)> terminate;

  // Whether the bundle is the product's (its identifier, read now, is the product's).
  bool is_product_bundle() const;
};

class HostChannel {
 public:
  // Installs the channel on the engine of `registrar` (its host end). `main_window` is only the sender of the
  // terminate request. The channel lives as long as the engine.
  static void install(velmora::platform::ui_engine::PluginRegistrar registrar, QPointer<QWidget> main_window,
                      HostServices& services);

  // The error replies of the login item.
  static constexpr const char* kStartupUnavailable = "startup_unavailable";
  static constexpr const char* kStartupUnavailableMessage = "无法读取系统自启状态";
  static constexpr const char* kStartupFailed = "startup_failed";
  static constexpr const char* kStartupFailedMessage = "系统自启设置未完成，请重试";

 private:
  HostChannel(velmora::platform::ui_engine::PluginRegistrar registrar, QPointer<QWidget> main_window,
              HostServices& services);
  void handle(const ui::runtime::MethodCall& call, ui::runtime::ReplySink reply);

  // The window of the registrar's view at the time of the call, or null.
  QWidget* calling_window() const;
  // What answers the call from the main queue, whichever thread calls it; copies share the one reply.
  std::function<void(ui::runtime::Reply)> answer_from_main(ui::runtime::ReplySink reply) const;

  void startup(const ui::runtime::MethodCall& call, ui::runtime::ReplySink reply);
  void remote_command_route(const ui::runtime::MethodCall& call, ui::runtime::ReplySink reply);
  void set_window_theme(const ui::runtime::MethodCall& call, ui::runtime::ReplySink reply);
  void bump_mouse(const ui::runtime::MethodCall& call, ui::runtime::ReplySink reply);
  void work_area_size(ui::runtime::ReplySink reply);

  velmora::platform::ui_engine::PluginRegistrar registrar_;
  QPointer<QWidget> main_window_;
  HostServices& services_;
  std::shared_ptr<ui::runtime::MethodChannel> channel_;
};

}  // namespace velmora::host
