#include "velmora/host/app/main_host_window.hpp"

#include "velmora/platform/ui_engine/custom_cursor.hpp"
#include "velmora/platform/ui_engine/texture_rgba.hpp"
#include "velmora/platform/ui_engine/display_wakelock.hpp"
#include "velmora/platform/ui_engine/incoming_links.hpp"
#include "velmora/platform/ui_engine/window_size.hpp"
#include "velmora/ui/consts/consts.hpp"

namespace velmora::host {

namespace ui_engine = velmora::platform::ui_engine;

using ui_engine::PluginKind;

const std::vector<PluginKind>& main_window_plugin_kinds() {
  static const std::vector<PluginKind> kinds = {
      PluginKind::kDropTarget,    PluginKind::kMultiWindow,  PluginKind::kDeviceInfo,     PluginKind::kFileSelector,
      PluginKind::kCustomCursor,  PluginKind::kPackageInfo,  PluginKind::kPathProvider,   PluginKind::kScreenInfo,
      PluginKind::kSqlite,        PluginKind::kTextureRgba,  PluginKind::kIncomingLinks,  PluginKind::kUrlLauncher,
      PluginKind::kVideoPlayer,   PluginKind::kDisplayWakelock, PluginKind::kWindowManager, PluginKind::kWindowSize,
  };
  return kinds;
}

const std::vector<PluginKind>& sub_window_plugin_kinds() {
  static const std::vector<PluginKind> kinds = {
      PluginKind::kDeviceInfo, PluginKind::kCustomCursor,  PluginKind::kPackageInfo,     PluginKind::kPathProvider,
      PluginKind::kSqlite,     PluginKind::kIncomingLinks, PluginKind::kUrlLauncher,     PluginKind::kDisplayWakelock,
      PluginKind::kWindowSize, PluginKind::kTextureRgba,
  };
  return kinds;
}

MainHostWindow::MainHostWindow(MainWindowDeps deps, QWidget* parent) : ManagedWindow(parent), deps_(std::move(deps)) {}

MainHostWindow::~MainHostWindow() {
  // Sub-windows and their engines go before the main window's own engine.
  multi_window_.reset();
}

void MainHostWindow::wake() {
  if (woken_) return;
  woken_ = true;
  // 1. The core first: nothing of the window's set-up runs before it.
  deps_.core->core_main();
  // 2. Repaint nudges.
  if (deps_.install_repaint_nudges) deps_.install_repaint_nudges();
  // 3. The full-screen observer, once per process (this is the process's only main window).
  work_areas_ = std::make_unique<WorkAreaCache>();
  deps_.services->work_areas = work_areas_.get();
  // 4. A new engine with the user interface's entry point.
  multi_window_ = std::make_unique<ui_engine::MultiWindowHost>(deps_.ui_entry);
  auto* view = new ui_engine::EngineView(deps_.ui_entry, arguments_for_main_engine(), nullptr);
  view_ = view;
  // 5. The window keeps the frame it had, whatever size the engine's view asks for. Its place is the frame's (the
  // window system's decorations included): geometry() would be the client area, which before the first show puts
  // the title bar above the screen's edge.
  const QPoint place = pos();
  const QSize content = size();
  setCentralWidget(view);
  resize(content);
  move(place);
  // 6. The host channel.
  HostChannel::install(view->registrar(std::string(ui::consts::kHostRegistrarKey)), this, *deps_.services);
  // 7. The main window's plug-ins, in order.
  std::shared_ptr<ui_engine::MultiWindow> multi = multi_window_->attach_main_window(*this, *view);
  for (PluginKind kind : main_window_plugin_kinds()) {
    auto registrar = view->registrar(std::string(ui_engine::plugin_kind_name(kind)));
    if (kind == PluginKind::kMultiWindow) {
      registrar.add_plugin(multi);
    } else if (kind == PluginKind::kWindowManager) {
      window_manager_ = std::make_shared<ui_engine::WindowManagerPlugin>(*view);
      registrar.add_plugin(window_manager_);
    } else if (kind == PluginKind::kIncomingLinks) {
      links_ = std::make_shared<ui_engine::IncomingLinksPlugin>();
      for (const std::string& argument : deps_.launch_arguments) {
        if (ui_engine::looks_like_uri(argument)) {
          links_->set_initial_link(argument);
          break;
        }
      }
      registrar.add_plugin(links_);
    } else if (kind == PluginKind::kWindowSize) {
      registrar.add_plugin(std::make_shared<ui_engine::WindowSizePlugin>());
    } else if (kind == PluginKind::kDisplayWakelock) {
      registrar.add_plugin(std::make_shared<ui_engine::DisplayWakelockPlugin>());
    } else if (kind == PluginKind::kCustomCursor) {
      registrar.add_plugin(std::make_shared<ui_engine::CustomCursorPlugin>(registrar.messenger(), registrar.view()));
    } else if (kind == PluginKind::kTextureRgba) {
      registrar.add_plugin(std::make_shared<ui_engine::TextureRgbaPlugin>(registrar.messenger()));
    } else {
      registrar.add_plugin(std::make_shared<ui_engine::PlaceholderPlugin>(kind));
    }
  }
  // 8. Every later sub-window gets the same channels.
  multi_window_->set_sub_window_created([this](ui_engine::EngineView& sub_view) { set_up_sub_window(sub_view); });
}

std::vector<std::string> MainHostWindow::arguments_for_main_engine() const { return deps_.launch_arguments; }

void MainHostWindow::set_up_sub_window(ui_engine::EngineView& view) {
  // 1. The host channel on the sub-window's own registrar: calls that act on "the window" act on the sub-window.
  HostChannel::install(view.registrar(std::string(ui::consts::kHostRegistrarKey)), this, *deps_.services);
  // 2. Drop handling: the product's drop view, or the drop-target plug-in in any other build.
  if (deps_.services->is_product_bundle()) {
    if (deps_.attach_product_drop_view) deps_.attach_product_drop_view(view);
  } else {
    view.registrar(std::string(ui_engine::plugin_kind_name(PluginKind::kDropTarget)))
        .add_plugin(std::make_shared<ui_engine::PlaceholderPlugin>(PluginKind::kDropTarget));
  }
  // 3. The other ten plug-ins of a sub-window.
  for (PluginKind kind : sub_window_plugin_kinds()) {
    auto registrar = view.registrar(std::string(ui_engine::plugin_kind_name(kind)));
    if (kind == PluginKind::kIncomingLinks) {
      registrar.add_plugin(std::make_shared<ui_engine::IncomingLinksPlugin>());
    } else if (kind == PluginKind::kWindowSize) {
      registrar.add_plugin(std::make_shared<ui_engine::WindowSizePlugin>());
    } else if (kind == PluginKind::kDisplayWakelock) {
      registrar.add_plugin(std::make_shared<ui_engine::DisplayWakelockPlugin>());
    } else if (kind == PluginKind::kCustomCursor) {
      registrar.add_plugin(std::make_shared<ui_engine::CustomCursorPlugin>(registrar.messenger(), registrar.view()));
    } else if (kind == PluginKind::kTextureRgba) {
      registrar.add_plugin(std::make_shared<ui_engine::TextureRgbaPlugin>(registrar.messenger()));
    } else {
      registrar.add_plugin(std::make_shared<ui_engine::PlaceholderPlugin>(kind));
    }
  }
}

void MainHostWindow::order_front() {
  show();
  if (window_manager_) window_manager_->hide_at_launch();
}

}  // namespace velmora::host
