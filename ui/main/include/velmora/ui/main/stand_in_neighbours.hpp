#pragma once
// The neighbours of the launch modes until their own parts arrive. Each answers what its part allows when it
// has nothing to do: no saved window position, no link handled, caches loaded at once, and for every root
// screen an empty page that names the screen (the main window's home names the screen its rule picks: the
// product home or the product installer in the product build, by whether the core reports the app installed,
// else the upstream home page). Window names follow their rule from the app name the core reports.

#include <functional>
#include <memory>
#include <set>

#include "velmora/ui/bridge/parlane_impl.hpp"
#include "velmora/ui/common/my_theme.hpp"
#include "velmora/ui/common/theme_data.hpp"
#include "velmora/ui/desktop/widgets/floating_overlays.hpp"
#include "velmora/ui/runtime/observable.hpp"
#include "velmora/ui/runtime/scheduler.hpp"
#include "velmora/ui/main/shell_neighbours.hpp"

namespace velmora::platform::ui_engine {
class MultiWindow;
class WindowManagerPlugin;
}  // namespace velmora::platform::ui_engine

namespace velmora::ui::main {

// An empty page showing `screen_name`; its object name is the screen name.
QWidget* make_placeholder_page(const std::string& screen_name);
// The upstream home page until its own part arrives: a left pane of 200 holding, top to bottom, the custom logo,
// the preset-password warning, the help cards and, at its foot, the powered-by line (each may be none), beside the
// placeholder of the page.
struct HomePaneParts {
  QWidget* logo = nullptr;
  QWidget* warning = nullptr;
  QWidget* boards = nullptr;
  QWidget* connection = nullptr;
  QWidget* status = nullptr;
  QWidget* cards = nullptr;
  QWidget* powered = nullptr;
  // The right side's peer area (the accessible-devices tab until the peer tabs arrive); none: the placeholder alone.
  QWidget* peers = nullptr;
};
QWidget* make_stand_in_home_page(HomePaneParts parts);
// The same for a product screen, in the product look: the sidebar's brand block (a click on the mark runs
// `checkForUpdates`) beside the screen's page heading and `body` (made with the product theme; a card reading "Not
// built yet" when none is given).
QWidget* make_product_placeholder_page(const std::string& screen_name, const common::ThemeData& upstream,
                                       std::function<void()> checkForUpdates,
                                       std::function<QWidget*(const common::ThemeData&)> body = {});

class StandInNeighbours final : public ShellNeighbours {
 public:
  struct Access {
    std::function<bridge::ParlaneImpl*()> impl;
    std::function<std::string()> app_name;
    std::function<std::optional<WindowType>()> current_window_type;
    std::function<velmora::platform::ui_engine::WindowManagerPlugin*()> window_manager;
    std::function<velmora::platform::ui_engine::MultiWindow*()> multi_window;
    // The window's upstream theme (the product look is laid over it) and the manual update check.
    std::function<const common::ThemeData&()> theme;
    std::function<void()> check_for_updates;
    // The window's UI scheduler (the panel positions' debounced store runs on it).
    std::function<runtime::Scheduler*()> scheduler;
    // The in-app download dialog of a release page (the main window's handleUpdate), the translation of a key and
    // the browser; the home page's update card uses them.
    std::function<void(const std::string& releasePageUrl)> handle_update;
    std::function<std::string(const std::string&)> translate;
    std::function<void(const std::string&)> open_url;
  };
  explicit StandInNeighbours(Access access) : access_(std::move(access)) {}

  void createGlobalFfi() override { ++global_ffi_created; }
  void serverModelStartService() override { ++service_starts; }
  void serverModelSetHideCm(bool hide) override { hide_cm = hide; }
  void peerTabModelSetShiftDown(bool down) override { shift_down = down; }
  void setUpdateUrl(const std::string& url) override {
    update_url = url;
    update_address.set(url);
  }
  runtime::Task<void> abModelLoadCache() override { co_return; }
  runtime::Task<void> groupModelLoadCache() override { co_return; }
  void userModelRefreshCurrentUser() override { ++user_refreshes; }
  runtime::Task<bool> restoreWindowPosition(WindowType type, std::optional<std::int64_t> windowId,
                                            std::optional<std::string> peerId,
                                            std::optional<std::int64_t> display) override;
  std::string getWindowName(std::optional<WindowType> overrideType) override;
  void reloadAllWindows() override { ++reloads; }
  runtime::Task<void> windowOnTop(std::optional<std::int64_t> windowId) override;
  runtime::Task<bool> initLaunchLink() override { co_return false; }
  bool handleUriLink(const std::vector<std::string>&) override { return false; }
  void listenLinks(bool handleByUi) override { links_handled_by_ui = handleByUi; }
  runtime::Task<void> registerActiveWindow(std::int64_t windowId) override {
    shown_windows.insert(windowId);
    co_return;
  }
  // Loads the window's panel positions from the core's local UI options (made on first use).
  void draggablePositionsLoad() override;
  desktop::widgets::DraggablePositions* draggablePositions() const override { return positions_.get(); }
  QWidget* desktopTabPage() override;
  QWidget* sessionScreen(WindowType type, const runtime::Value& launchMap) override;
  QWidget* desktopServerPage() override { return make_placeholder_page("DesktopServerPage"); }
  // The upstream install page; the product shows its own installer (a placeholder until it arrives).
  QWidget* installPage() override;

  // What the launch did, for tests and diagnostics.
  int global_ffi_created = 0;
  int service_starts = 0;
  std::optional<bool> hide_cm;
  std::optional<bool> shift_down;
  std::optional<std::string> update_url;
  // The update address of the window's state: the release page of a newer version, empty while none is known.
  runtime::Observable<std::string> update_address;
  int user_refreshes = 0;
  // The account user and the accessible-devices pull as the home page shows them. Nobody logs in here (the account
  // login comes with the user model), so the pull, which needs a user, never runs: the tool counts its presses.
  runtime::Observable<std::string> user_name{""};
  runtime::Observable<std::string> user_network_error{""};
  runtime::Observable<bool> group_loading{false};
  runtime::Observable<std::string> group_load_error{""};
  int group_pulls = 0;
  // The account login dialog of the window, when the app has one (the group page's "Login" button is otherwise
  // shown disabled).
  std::function<void()> login;
  // The ID and password boards of the home page's left pane, when the window has its server model.
  std::function<QWidget*()> idPasswordBoards;
  // The connection page's remote-ID box at the top of the home page's right pane, when the window has one.
  std::function<QWidget*()> remoteIdBox;
  // The online-status strip at the bottom of the right pane, when the window has one.
  std::function<QWidget*()> onlineStatus;
  // The home page's peer area around the group page (none: the group page alone).
  std::function<QWidget*(QWidget* groupPage)> peerTabs;
  int reloads = 0;
  int draggable_loads = 0;
  std::optional<bool> links_handled_by_ui;
  std::set<std::int64_t> shown_windows;
  struct Restore {
    WindowType type;
    std::optional<std::int64_t> window_id;
    std::optional<std::string> peer_id;
    std::optional<std::int64_t> display;
  };
  std::vector<Restore> restores;
  std::optional<runtime::Value> last_launch_map;

 private:
  const common::ThemeData& product_upstream_theme() const;
  Access access_;
  std::unique_ptr<desktop::widgets::DraggablePositions> positions_;
};

}  // namespace velmora::ui::main
