#pragma once
// The neighbours of the launch modes in the app: the window shell's real parts (geometry, links, the multi-window
// manager, the main window's hub and tab page, the session windows' tab pages, the tab bars of the manager and
// installer windows), the window's global session object, and, for the parts that come later (its server, address
// book and account models), the stand-ins.

#include <memory>

#include "velmora/ui/desktop/widgets/desktop_tab_controller.hpp"
#include "velmora/ui/main/main_window_hub.hpp"
#include "velmora/ui/main/shell_neighbours.hpp"
#include "velmora/ui/main/stand_in_neighbours.hpp"
#include "velmora/ui/models/account_dialogs.hpp"
#include "velmora/ui/models/account_models.hpp"
#include "velmora/ui/models/online_status.hpp"
#include "velmora/ui/models/peers.hpp"
#include "velmora/ui/models/velmora_preparation.hpp"
#include "velmora/ui/runtime/observable.hpp"

namespace velmora::ui::main {

class Launcher;

class AppNeighbours final : public ShellNeighbours {
 public:
  AppNeighbours(Launcher& launcher, std::shared_ptr<StandInNeighbours> stand_ins);
  ~AppNeighbours() override;

  // The window's global session object: never started, registered for the window's life.
  void createGlobalFfi() override;
  void serverModelStartService() override { stand_ins_->serverModelStartService(); }
  void serverModelSetHideCm(bool hide) override;
  void peerTabModelSetShiftDown(bool down) override { stand_ins_->peerTabModelSetShiftDown(down); }
  void setUpdateUrl(const std::string& url) override { stand_ins_->setUpdateUrl(url); }
  // The account models of the window (made at the first use once bound; the stand-ins while unbound).
  runtime::Task<void> abModelLoadCache() override;
  runtime::Task<void> groupModelLoadCache() override;
  void userModelRefreshCurrentUser() override;
  models::AccountModels* accounts();
  // The account's dialogs on this window (made with the account models).
  models::AccountDialogs* accountDialogs();
  // The home page's ID and password boards over the global session object's server model (none in an
  // outgoing-only build or before the window is bound).
  QWidget* idPasswordBoards();
  // The connection page's remote-ID box; its connections go through the window's connect helper, its suggestions
  // come from the account's books and groups and the core's recent and discovered peers.
  QWidget* remoteIdBox();
  // The online-status strip over the window's status poll (none in an outgoing-only build).
  QWidget* onlineStatus();
  void draggablePositionsLoad() override { stand_ins_->draggablePositionsLoad(); }

  runtime::Task<bool> restoreWindowPosition(WindowType type, std::optional<std::int64_t> windowId,
                                            std::optional<std::string> peerId,
                                            std::optional<std::int64_t> display) override;
  std::string getWindowName(std::optional<WindowType> overrideType) override;
  void reloadAllWindows() override;
  runtime::Task<void> windowOnTop(std::optional<std::int64_t> windowId) override;
  runtime::Task<bool> initLaunchLink() override;
  bool handleUriLink(const std::vector<std::string>& cmdArgs) override;
  void listenLinks(bool handleByUi) override;
  runtime::Task<void> registerActiveWindow(std::int64_t windowId) override;

  desktop::widgets::DraggablePositions* draggablePositions() const override { return stand_ins_->draggablePositions(); }
  QWidget* desktopTabPage() override;
  QWidget* sessionScreen(WindowType type, const runtime::Value& launchMap) override;
  QWidget* desktopServerPage() override;
  QWidget* installPage() override;

  StandInNeighbours& stand_ins() { return *stand_ins_; }
  MainWindowHub* hub() { return hub_.get(); }

 public:
  // The window's readiness checklist (made on first use, following the application's life cycle).
  std::shared_ptr<models::VelmoraPreparation> preparation();

 private:
  // The microphone menu of the connection manager's running call, at a global position.
  runtime::Task<void> microphoneMenu(QPoint at);
  QWidget* singleTabWindow(desktop::widgets::DesktopTabType type, QWidget* page, const std::string& key);

  Launcher& launcher_;
  std::shared_ptr<StandInNeighbours> stand_ins_;
  std::unique_ptr<MainWindowHub> hub_;
  std::unique_ptr<models::OnlineStatusModel> online_status_;
  // Whether the settings page is blocked for a remote controller's pointer.
  runtime::Observable<bool> settings_blocked_{false};
  std::shared_ptr<desktop::widgets::DesktopTabController> single_tab_;
  runtime::Subscription links_;
  std::unique_ptr<models::AccountModels> accounts_;
  std::unique_ptr<models::AccountDialogs> account_dialogs_;
  // The core's recent sessions and discovered peers (made with the first remote-ID box).
  std::unique_ptr<models::Peers> recent_peers_;
  std::unique_ptr<models::Peers> lan_peers_;
  runtime::TaskSet account_tasks_;
  QMetaObject::Connection lifecycle_;
};

}  // namespace velmora::ui::main
