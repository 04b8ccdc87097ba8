#pragma once
// The neighbours of the launch modes in the app: the window shell's real parts (geometry, links, the multi-window
// manager, the main window's hub and tab page, the session windows' tab pages, the tab bars of the manager and
// installer windows), the window's global session object, and, for the parts that come later (its server, address
// book and account models), the stand-ins.

#include <QMenu>
#include <QPoint>
#include <QPointer>
#include <memory>

#include "velmora/ui/desktop/pages/desktop_setting_page.hpp"
#include "velmora/ui/desktop/pages/peers_view.hpp"

#include "velmora/ui/desktop/widgets/desktop_tab_controller.hpp"
#include "velmora/ui/main/main_window_hub.hpp"
#include "velmora/ui/main/shell_neighbours.hpp"
#include "velmora/ui/main/stand_in_neighbours.hpp"
#include "velmora/ui/models/ab_dialog_access.hpp"
#include "velmora/ui/models/account_dialogs.hpp"
#include "velmora/ui/models/account_models.hpp"
#include "velmora/ui/models/online_status.hpp"
#include "velmora/ui/models/peer_card_menu.hpp"
#include "velmora/ui/models/peer_selection_actions.hpp"
#include "velmora/ui/models/peer_tab_model.hpp"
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
  // The window's key listener: the left Shift key, for the peer tabs' range selection.
  void peerTabModelSetShiftDown(bool down) override;
  void setUpdateUrl(const std::string& url) override { stand_ins_->setUpdateUrl(url); }
  // The account models of the window (made at the first use once bound; the stand-ins while unbound).
  runtime::Task<void> abModelLoadCache() override;
  runtime::Task<void> groupModelLoadCache() override;
  void userModelRefreshCurrentUser() override;
  runtime::Task<std::optional<bool>> loginDialog() override;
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
  // The window's peer tabs (made at the first use once bound; none before).
  models::PeerTabModel* peerTabModel();
  // The home page's peer area: the tabs over the core's recent, favourite and discovered peers, the current address
  // book and the given group page (that page alone before the window is bound).
  QWidget* peerTabsView(QWidget* groupPage);
  // The accessible-devices page over the account models; `list` makes the devices' peers view.
  using PeersViewMaker = std::function<desktop::pages::PeersView*(
      models::Peers*, models::PeerTabIndex, runtime::Task<void> (*)(bridge::ParlaneImpl*),
      std::function<bool(const common::rvks::Peer&)>)>;
  QWidget* groupPageView(const PeersViewMaker& list);
  // The address-book page over the account models, with the current book's peers from `list`.
  QWidget* addressBookPage(const PeersViewMaker& list);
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
  // The peer card menu open now (none once it closed).
  QMenu* shownPeerMenu() const { return peer_menu_.data(); }

 public:
  // The window's readiness checklist (made on first use, following the application's life cycle).
  std::shared_ptr<models::VelmoraPreparation> preparation();
  // The installed product's home (behind the setup gate); `settings` makes its settings section.
  QWidget* velmoraHome(std::shared_ptr<std::function<QWidget*(const std::string&)>> settings);
  // What a settings page of this window reaches (the standard page and the product hub's embedded tabs).
  desktop::pages::DesktopSettingPage::Deps settingPageDeps();
  // The product home's settings section: the hub with its overview, security and setup pages.
  QWidget* velmoraSettingsHub();

 private:
  // Gathers the menu's facts from the core and the account models, then shows it at `at`.
  runtime::Task<void> open_peer_menu(models::PeerTabIndex tab, common::rvks::Peer peer, QPoint at);
  void run_peer_menu_action(models::PeerTabIndex tab, const common::rvks::Peer& peer, models::PeerMenuAction action,
                            bool checked);
  runtime::Task<void> toast_when(runtime::Task<bool> action);
  models::AbDialogAccess* ab_access();
  runtime::Task<void> finish_rename(bridge::ParlaneImpl* core, models::PeerTabIndex tab, std::string id,
                                    std::string alias);
  void makePeerLists();
  // A confirmed deletion or an addition to the favourites of the selected peers; ends the mode on success.
  runtime::Task<void> finish_selection(models::PeerTabModel* tabs, models::PeerTabIndex tab,
                                       std::vector<std::string> ids, bool remove);
  // The microphone menu of the connection manager's running call, at a global position.
  runtime::Task<void> microphoneMenu(QPoint at);
  QWidget* singleTabWindow(desktop::widgets::DesktopTabType type, QWidget* page, const std::string& key);

  Launcher& launcher_;
  std::shared_ptr<StandInNeighbours> stand_ins_;
  std::unique_ptr<MainWindowHub> hub_;
  std::unique_ptr<models::OnlineStatusModel> online_status_;
  std::shared_ptr<desktop::widgets::DesktopTabController> single_tab_;
  runtime::Subscription links_;
  std::unique_ptr<models::AccountModels> accounts_;
  std::unique_ptr<models::AccountDialogs> account_dialogs_;
  // The core's recent sessions, favourites and discovered peers (made with the first box or peer area).
  std::unique_ptr<models::Peers> recent_peers_;
  std::unique_ptr<models::Peers> lan_peers_;
  std::unique_ptr<models::Peers> fav_peers_;
  std::unique_ptr<models::PeerTabModel> peer_tabs_;
  // The peer tabs' search text and sort type (the sort from the UI option "peer-sorting" at first use).
  runtime::Observable<std::string> peer_search_text_{std::string()};
  std::unique_ptr<runtime::Observable<std::string>> peer_sort_;
  std::unique_ptr<models::PeerSelectionCore> selection_core_;
  QPointer<QMenu> peer_menu_;
  std::unique_ptr<models::AbDialogAccess> ab_access_;
  runtime::TaskSet account_tasks_;
  std::unique_ptr<class AbPageModel> ab_page_model_;
  // The current book's loading flag as the page model tells it (the book itself may be replaced by a pull): the
  // peer area's refresh tool spins on it.
  runtime::Observable<bool> ab_loading_{false};
  runtime::Subscription ab_loading_sync_;
  // Whether the address-book page hides its tag panel (the local option "hideAbTagsPanel").
  std::unique_ptr<runtime::Observable<bool>> hide_ab_tags_;
  QMetaObject::Connection lifecycle_;
};

}  // namespace velmora::ui::main
