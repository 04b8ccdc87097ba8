#pragma once
// The entry of every engine: decides from the launch arguments which kind of window this engine is (main window,
// connection manager, installer or a session sub-window), binds the core for it (initEnv), builds its root view
// and shows the window with its options. One Launcher per window, kept in the window's UiInstance; everything runs
// on the window's UI thread.

#include <QSize>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "velmora/platform/ui_engine/engine_view.hpp"
#include "velmora/platform/ui_engine/window_manager.hpp"
#include "velmora/ui/common/my_theme.hpp"
#include "velmora/ui/common/options.hpp"
#include "velmora/ui/common/views/window_dialogs.hpp"
#include "velmora/ui/desktop/pages/window_services.hpp"
#include "velmora/ui/desktop/widgets/update_dialog.hpp"
#include "velmora/ui/main/root_view.hpp"
#include "velmora/ui/main/shell_neighbours.hpp"
#include "velmora/ui/main/window_kind.hpp"
#include "velmora/ui/models/frame_copier.hpp"
#include "velmora/ui/models/platform_model.hpp"
#include "velmora/ui/models/relative_mouse_model.hpp"
#include "velmora/ui/models/session_context.hpp"
#include "velmora/ui/utils/platform_channel.hpp"

namespace velmora::platform::ui_engine {
class MultiWindow;
}  // namespace velmora::platform::ui_engine

namespace velmora::ui::main {

struct LauncherEnvironment {
  // The parts around the launch modes; made once the window's helpers exist (they may use them).
  std::function<std::shared_ptr<ShellNeighbours>(class Launcher&)> make_neighbours;
  // Ends the process (an app type that matches no root screen).
  std::function<void(int code)> exit_process;
  std::function<void(const std::string&)> log;
  // What the binding reads of the platform (tests give their own).
  std::shared_ptr<models::PlatformInfo> platform_info;
  std::shared_ptr<common::SystemBrightness> brightness;
  // The clock of the session objects' timers (reconnects, restarts, display restore); null: the window's own.
  // Tests give a manual one.
  runtime::Scheduler* session_scheduler = nullptr;
};

class Launcher {
 public:
  Launcher(velmora::platform::ui_engine::EngineView& view, LauncherEnvironment environment);
  ~Launcher();
  Launcher(const Launcher&) = delete;
  Launcher& operator=(const Launcher&) = delete;

  // The entry point: stores the launch and starts the window's one launch mode.
  void main(const std::vector<std::string>& args);

  runtime::Task<void> runMainApp();
  runtime::Task<void> runMultiWindow(runtime::Value params, std::string appType);
  runtime::Task<void> runConnectionManagerScreen();
  runtime::Task<void> runInstallPage();

  runtime::Task<void> initEnv(std::string appType);
  void initGlobalFFI();
  void registerEventHandlers();
  void checkUpdate();
  // The in-app download dialog of the release at `releasePageUrl`, over this window (the home page's update card).
  void handleUpdate(const std::string& releasePageUrl);

  runtime::Task<void> showCmWindow(bool isStartup = false);
  runtime::Task<void> hideCmWindow(bool isStartup = false);

  static velmora::platform::ui_engine::WindowOptions getHiddenTitleBarWindowOptions(
      bool isMainWindow = false, std::optional<QSize> size = {}, bool center = false,
      std::optional<bool> alwaysOnTop = {});

  // Makes the window not movable: the window manager's window without an id, else that window's controller.
  void disableWindowMovable(std::optional<std::int64_t> windowId = std::nullopt);

  WindowGlobals& globals() { return view_.ui().global<WindowGlobals>(); }
  models::PlatformModel& platform() { return *platform_; }
  bridge::ParlaneImpl* bind() { return platform_->bind(); }
  common::CommonHelpers& common() { return *common_; }
  common::MyTheme& theme() { return *theme_; }
  utils::RdPlatformChannel& host() { return *host_; }
  ShellNeighbours& neighbours() { return *neighbours_; }
  // The window's UI thread.
  runtime::Scheduler& scheduler();
  velmora::platform::ui_engine::WindowManagerPlugin* windowManager();
  velmora::platform::ui_engine::MultiWindow* multiWindow();
  RootView* root() const;
  velmora::platform::ui_engine::EngineView& view() { return view_; }
  class WindowShell& shell() { return *shell_; }
  void write_log(const std::string& line) const { log(line); }
  // The window's dialogs, toasts and the environment of the shared dialogs.
  common::views::WindowDialogs& windowDialogs() { return view_.ui().global<common::views::WindowDialogs>(); }
  // What the window's session objects reach of it; made at first use.
  models::SessionContext& sessionContext();
  // What this window's session screens, tab hosts and pages reach of it; made at first use.
  desktop::pages::WindowServices& windowServices();

  // The size of the manager window throughout.
  static constexpr QSize kCmWindowSize{300, 490};

 private:
  // What the sessions of this window reach of it: the other windows, the screens, placement, links.
  models::SessionWindowHooks sessionWindowHooks();
  // The relative-mouse capture of this window's sessions: the host over its host channel, the window's id and frame
  // from `hooks`, the engine view's size.
  std::unique_ptr<models::RelativeMouseWindow> relativeMouseWindow(const models::SessionWindowHooks& hooks);
  // The root view of a non-main window (_runApp).
  void runApp(const std::string& title, QWidget* home, common::ThemeMode mode);
  // The main window's root view (App).
  void runAppRoot();
  // Draws the window's dialogs and toasts over its root view.
  void attachDialogs(RootView* root_view);
  // What the shared dialogs use of the window: translation, the product switch, the core, the clipboard.
  void setUpDialogEnvironment();
  void onBrightnessChange();
  void moveToTopRight();
  void log(const std::string& line) const;

  velmora::platform::ui_engine::EngineView& view_;
  LauncherEnvironment env_;
  std::unique_ptr<models::PlatformModel> platform_;
  std::unique_ptr<utils::RdPlatformChannel> host_;
  std::unique_ptr<common::CommonHelpers> common_;
  std::unique_ptr<common::MyTheme> theme_;
  std::unique_ptr<class WindowShell> shell_;
  std::shared_ptr<ShellNeighbours> neighbours_;
  // The window's copier of large frames; made with the session context, which it outlives.
  std::unique_ptr<models::FrameCopier> frame_copier_;
  // The window's relative-mouse capture through its host channel; made with the session context, which it outlives.
  std::unique_ptr<models::RelativeMouseWindow> relative_mouse_;
  std::unique_ptr<models::SessionContext> session_context_;
  std::unique_ptr<desktop::pages::WindowServices> window_services_;
  // The core events the download dialog listens to, and the session id its boxes carry (made at first use).
  // Shared with the download dialogs, which may outlive the window; detached when the launcher goes.
  std::shared_ptr<desktop::widgets::PlatformUpdateEvents> update_events_;
  std::string update_session_id_;
  // True while a downloaded release is prepared for installation; shared by every download dialog of the window.
  std::shared_ptr<runtime::Observable<bool>> update_extracting_ = std::make_shared<runtime::Observable<bool>>(false);
};

// The default environment of a window of the app: the shell's neighbours, Qt's exit and debug log.
LauncherEnvironment default_launcher_environment();
// The stand-in neighbours alone (no window shell behind the launch modes), for tests of the launch modes.
std::shared_ptr<class StandInNeighbours> make_stand_in_neighbours(Launcher& launcher);

}  // namespace velmora::ui::main
