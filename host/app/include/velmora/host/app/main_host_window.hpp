#pragma once
// The main window of the app: on its wake-up it starts the native core (before any engine exists), puts the main
// UI engine into itself, serves that engine the host channel and registers its plug-ins; it then sets up every
// sub-window that the multi-window plug-in creates the same way (host channel, drop handling, plug-ins).

#include <QPointer>
#include <functional>
#include <memory>

#include "velmora/host/app/native_core.hpp"
#include "velmora/host/app/work_area_cache.hpp"
#include "velmora/host/channel/host_channel.hpp"
#include "velmora/platform/ui_engine/engine_view.hpp"
#include "velmora/platform/ui_engine/incoming_links.hpp"
#include "velmora/platform/ui_engine/managed_window.hpp"
#include "velmora/platform/ui_engine/multi_window.hpp"
#include "velmora/platform/ui_engine/window_manager.hpp"

namespace velmora::host {

// What the main window needs from the process: the core, the UI code's entry, the host services, and the
// process-wide work-area table (made at the first wake-up).
struct MainWindowDeps {
  NativeCore* core = nullptr;
  velmora::platform::ui_engine::EngineEntry ui_entry;
  // The main engine's launch arguments: the process's arguments after the program name.
  std::vector<std::string> launch_arguments;
  HostServices* services = nullptr;
  // Installs the repaint nudges of every window; run once per wake-up, right after the core started.
  std::function<void()> install_repaint_nudges;
  // Attaches the product's drop view to a sub-window's engine view, speaking over its messenger.
  std::function<void(velmora::platform::ui_engine::EngineView& view)> attach_product_drop_view;
};

class MainHostWindow : public velmora::platform::ui_engine::ManagedWindow {
  Q_OBJECT

 public:
  explicit MainHostWindow(MainWindowDeps deps, QWidget* parent = nullptr);
  ~MainHostWindow() override;

  // The start sequence. Runs once.
  void wake();

  // Orders the window on screen, then lets the window manager decide whether it stays hidden at launch.
  void order_front();

  velmora::platform::ui_engine::EngineView* engine_view() const { return view_.data(); }
  velmora::platform::ui_engine::MultiWindowHost& multi_window() { return *multi_window_; }
  WorkAreaCache& work_areas() { return *work_areas_; }
  // The main window's incoming-links plug-in (null before the wake-up).
  velmora::platform::ui_engine::IncomingLinksPlugin* incoming_links() const { return links_.get(); }
  velmora::platform::ui_engine::WindowManagerPlugin* window_manager() const { return window_manager_.get(); }

  // The sub-window set-up the multi-window plug-in runs for every new sub-window.
  void set_up_sub_window(velmora::platform::ui_engine::EngineView& view);

 private:
  std::vector<std::string> arguments_for_main_engine() const;

  MainWindowDeps deps_;
  bool woken_ = false;
  std::unique_ptr<WorkAreaCache> work_areas_;
  std::unique_ptr<velmora::platform::ui_engine::MultiWindowHost> multi_window_;
  QPointer<velmora::platform::ui_engine::EngineView> view_;
  std::shared_ptr<velmora::platform::ui_engine::WindowManagerPlugin> window_manager_;
  std::shared_ptr<velmora::platform::ui_engine::IncomingLinksPlugin> links_;
};

// The plug-in kinds of each window, in registration order.
const std::vector<velmora::platform::ui_engine::PluginKind>& main_window_plugin_kinds();
// Without the drop target (the first entry, which depends on the build) for sub-windows.
const std::vector<velmora::platform::ui_engine::PluginKind>& sub_window_plugin_kinds();

}  // namespace velmora::host
