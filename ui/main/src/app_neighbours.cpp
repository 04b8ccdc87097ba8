#include "velmora/ui/main/app_neighbours.hpp"

#include <QApplication>
#include <QClipboard>
#include <QColorDialog>
#include <QWidgetAction>
#include <QGuiApplication>
#include <QFontMetrics>
#include <QMenu>
#include <QVBoxLayout>
#include <algorithm>

#include "velmora/ui/bridge/parlane_impl.hpp"
#include "velmora/ui/common/security_dialogs.hpp"
#include "velmora/ui/common/address_book_dialogs.hpp"
#include "velmora/ui/common/msgbox.hpp"
#include "velmora/ui/common/remote_input_block.hpp"
#include "velmora/ui/common/session_dialogs.hpp"
#include "velmora/ui/common/dialog_body.hpp"
#include "velmora/ui/common/views/window_dialogs.hpp"
#include "velmora/ui/runtime/task_util.hpp"
#include "velmora/ui/common/views/small_views.hpp"
#include "velmora/ui/desktop/pages/connection_manager_page.hpp"
#include "velmora/ui/desktop/pages/desktop_setting_page.hpp"
#include "velmora/ui/desktop/pages/address_book_page.hpp"
#include "velmora/ui/desktop/pages/desktop_tab_page.hpp"
#include "velmora/ui/desktop/pages/group_page.hpp"
#include "velmora/ui/desktop/pages/id_password_boards.hpp"
#include "velmora/ui/desktop/pages/online_status_view.hpp"
#include "velmora/ui/desktop/pages/peer_menu_entry.hpp"
#include "velmora/ui/desktop/pages/peer_tabs_view.hpp"
#include "velmora/ui/desktop/pages/peers_view.hpp"
#include "velmora/ui/desktop/pages/remote_id_box.hpp"
#include "velmora/ui/desktop/pages/velmora_accounts_panel.hpp"
#include "velmora/ui/desktop/pages/velmora_home.hpp"
#include "velmora/ui/desktop/pages/velmora_installer.hpp"
#include "velmora/ui/desktop/pages/velmora_settings_hub.hpp"
#include "velmora/ui/desktop/pages/velmora_setup.hpp"
#include "velmora/ui/desktop/widgets/velmora_transfers.hpp"
#include "ab_page_model.hpp"
#include "velmora/ui/main/launcher.hpp"
#include "velmora/ui/desktop/pages/session_tab_host.hpp"
#include "velmora/ui/desktop/screen/desktop_port_forward_screen.hpp"
#include "velmora/ui/desktop/screen/desktop_remote_screen.hpp"
#include "velmora/ui/desktop/screen/desktop_view_camera_screen.hpp"
#include "velmora/ui/main/window_shell.hpp"
#include "velmora/platform/ui_engine/reduced_motion.hpp"
#include "velmora/ui/models/ab_page_rules.hpp"
#include "velmora/ui/models/audio_input.hpp"
#include "velmora/ui/models/set_password_dialog.hpp"
#include "velmora/ui/models/velmora_accounts_card.hpp"
#include "velmora/ui/models/shared_states.hpp"
#include "velmora/ui/models/session_ffi.hpp"
#include "velmora/ui/models/velmora_transfer_model.hpp"

namespace velmora::ui::main {

using desktop::widgets::DesktopTabController;
using desktop::widgets::DesktopTabType;

namespace {
// The family's page of server plans, which the status strip's setup hint opens.
constexpr const char* kServerPlansPage = "https://velmora.example/pricing";

// Turns the core's answer into the form the suggestions loader of the remote ID box takes: nullopt
// when the query was accepted, the error's message when it was not. ids is taken by value, so the
// list lives in the coroutine frame across the wait. ask_onlines below sends the same query for
// the card lists and drops the answer.
runtime::Task<std::optional<std::string>> query_onlines(bridge::ParlaneImpl* core, std::vector<std::string> ids) {
  auto asked = core->queryOnlines(ids);
  auto answer = co_await asked;
  if (!answer) co_return answer.error().message;
  co_return std::nullopt;
}

// The approval's click guard: true when the click came through an incoming session's remote mouse input.
runtime::Task<bool> remote_click_blocked(Launcher* launcher) {
  // With no core bound there is no session to ask about, so the click counts as not blocked.
  // Otherwise the check writes its verdict into the local observable, which lives in this
  // coroutine's frame and is read only once the check has finished.
  bridge::ParlaneImpl* core = launcher->bind();
  if (core == nullptr) co_return false;
  runtime::Observable<bool> blocked{false};
  auto checked = common::shouldBeBlocked(*core, launcher->view().scheduler(), blocked, true);
  co_await std::move(checked);
  co_return blocked.get();
}

// Asks the core to load the recent peers and ignores the answer. The pointer is not checked here:
// callers pass a core they have already found to be bound. load_lan_peers and load_fav_peers work
// the same way, and all three share one signature so that peerTabsView can pass them around as
// plain function pointers.
runtime::Task<void> load_recent_peers(bridge::ParlaneImpl* core) {
  auto asked = core->mainLoadRecentPeers();
  (void)co_await asked;
}

// The product's two-button question (520 wide): true for the second button.
runtime::Task<bool> product_confirm(common::OverlayDialogManager& dialogs, std::string title, std::string body,
                                    std::string no, std::string yes) {
  using namespace common;
  // The builder captures its four texts by value, so it does not depend on this function's
  // parameters when the dialog manager calls it.
  auto shown = dialogs.show<bool>(
      [title, body, no, yes](DialogControls<bool>& c) {
        // Submitting the dialog and pressing the second button both close with true, cancelling
        // and pressing the first button both close with false. The controls are copied into each
        // handler because the reference c belongs to the builder call.
        auto submit = [c] { c.close(true); };
        auto cancel = [c] { c.close(false); };
        CustomAlertDialog d;
        d.title = text(title);
        BoxNode content;
        content.max_width = 520;
        content.child = {text(body)};
        d.content = content;
        ButtonNode cancel_button;
        cancel_button.label = no;
        cancel_button.text_style = true;
        cancel_button.on_pressed = cancel;
        ButtonNode go_on;
        go_on.label = yes;
        go_on.on_pressed = submit;
        d.actions = Nodes{cancel_button, go_on};
        d.onSubmit = submit;
        d.onCancel = cancel;
        return d;
      },
      ShowOptions{});
  DialogResult<bool> result = co_await std::move(shown);
  // Two layers are unwrapped: a dialog that ended without a result, and a result that carries no
  // value. Both count as the first button, so a caller goes ahead only after an explicit yes.
  co_return result && result->value_or(false);
}

runtime::Task<void> load_lan_peers(bridge::ParlaneImpl* core) {
  auto asked = core->mainLoadLanPeers();
  (void)co_await asked;
}

runtime::Task<void> load_fav_peers(bridge::ParlaneImpl* core) {
  auto asked = core->mainLoadFavPeers();
  (void)co_await asked;
}

runtime::Task<void> ask_onlines(bridge::ParlaneImpl* core, std::vector<std::string> ids) {
  auto asked = core->queryOnlines(ids);
  (void)co_await asked;
}

// Reduces a core call to whether it worked, which is what the selection core's callbacks return.
// The task is taken by value, so this coroutine owns it until the answer is in; the error's text
// is lost here.
runtime::Task<bool> succeeded(runtime::Task<bridge::CoreResult<void>> call) {
  auto answer = co_await call;
  co_return static_cast<bool>(answer);
}

// Returns nullopt when the core could not be read, which a caller can tell apart from an empty
// list of favourites. open_peer_menu shows a peer as not favourite in both cases.
runtime::Task<std::optional<std::vector<std::string>>> read_favourites(bridge::ParlaneImpl* core) {
  auto asked = core->mainGetFav();
  auto answer = co_await asked;
  if (!answer) co_return std::nullopt;
  co_return std::move(*answer);
}

// The books holding a peer, joined with ", " (plain text: book names come from the server).
void exist_in_dialog(common::DialogEnvironment& env, common::OverlayDialogManager& manager, std::string books) {
  // The dialog is started detached and goes on after this function returns, so its builder holds
  // the environment as a pointer. The environment has to outlive the dialog; the joined names are
  // copied.
  common::DialogEnvironment* e = &env;
  runtime::start_detached(manager.show<bool>([e, books](common::DialogControls<bool>& controls) {
    common::CustomAlertDialog d;
    d.title = common::text(e->tr("Exist in"));
    d.content = common::text(books);
    d.actions = common::Nodes{common::dialogButton(*e, "OK", [controls] { controls.close(); })};
    d.onSubmit = [controls] { controls.close(); };
    d.onCancel = [controls] { controls.close(); };
    return d;
  }));
}

// A core that cannot say counts as on the public server (the sparing cadence).
runtime::Task<bool> uses_public_server(bridge::ParlaneImpl* core) {
  auto asked = core->mainIsUsingPublicServer();
  auto answer = co_await asked;
  co_return answer.value_or(true);
}
}  // namespace

AppNeighbours::AppNeighbours(Launcher& launcher, std::shared_ptr<StandInNeighbours> stand_ins)
    : launcher_(launcher), stand_ins_(std::move(stand_ins)) {
  stand_ins_->login = [this] {
    if (models::AccountDialogs* dialogs = accountDialogs()) {
      account_tasks_.add(runtime::discard_value(dialogs->loginDialog()));
    }
  };
  stand_ins_->idPasswordBoards = [this] { return idPasswordBoards(); };
  stand_ins_->remoteIdBox = [this] { return remoteIdBox(); };
  stand_ins_->onlineStatus = [this] { return onlineStatus(); };
  stand_ins_->peerTabs = [this](QWidget* groupPage) { return peerTabsView(groupPage); };
}

QWidget* AppNeighbours::onlineStatus() {
  bridge::ParlaneImpl* core = launcher_.bind();
  // There is no status strip without a core, in an outgoing-only client, or before the hub exists.
  // hub_ is made by the home_page factory in desktopTabPage before it builds a page, so the order
  // there decides whether a strip appears. A failed isOutgoingOnly() counts as false, so the strip
  // is then shown.
  if (core == nullptr || core->isOutgoingOnly().value_or(false) || !hub_) return nullptr;
  // Made once and kept, because the view below gets a pointer to the model's observable. A later
  // call builds a new view over the same model.
  if (!online_status_) online_status_ = std::make_unique<models::OnlineStatusModel>(launcher_.sessionContext());
  desktop::pages::OnlineStatusView::Deps d;
  // Service state, connection status and server kind are passed as pointers to live observables,
  // so the strip can follow changes. incomingOnly is a plain value read once here.
  d.svcStopped = &hub_->serviceStopped;
  d.status = &launcher_.sessionContext().stateGlobal.svcStatus;
  d.usingPublicServer = &online_status_->isUsingPublicServer;
  d.incomingOnly = core->isIncomingOnly().value_or(false);
  d.translate = [this](const std::string& key) { return launcher_.windowDialogs().env().tr(key); };
  d.startService = [this] {
    if (hub_) account_tasks_.add(hub_->start_service(true));
  };
  d.openServerPlans = [this] {
    if (launcher_.windowDialogs().env().openUrl) launcher_.windowDialogs().env().openUrl(kServerPlansPage);
  };
  return new desktop::pages::OnlineStatusView(std::move(d));
}

// Makes the tab model on first use. A null result is not remembered, so a call made before the
// core is bound can be followed by one that succeeds. The disable flags are read at creation and
// not again, so changing those options later does not reach an existing model. A flag that cannot
// be read counts as not disabled, and the discovery panel is disabled only by the exact value "Y".
models::PeerTabModel* AppNeighbours::peerTabModel() {
  if (peer_tabs_) return peer_tabs_.get();
  bridge::ParlaneImpl* core = launcher_.bind();
  if (core == nullptr) return nullptr;
  models::PeerTabModel::Deps d;
  d.scheduler = &launcher_.scheduler();
  d.localUiOption = [core](const std::string& key) { return core->getLocalUiOption(key).value_or(std::string()); };
  d.setLocalUiOption = [core](const std::string& key, const std::string& value) {
    runtime::start_detached(core->setLocalUiOption(key, value));
  };
  d.disableDiscoveryPanel = core->mainGetLocalOption("disable-discovery-panel").value_or(std::string()) == "Y";
  d.disableAb = core->isDisableAb().value_or(false);
  d.disableAccount = core->isDisableAccount().value_or(false);
  d.disableGroupPanel = core->isDisableGroupPanel().value_or(false);
  d.translate = [this](const std::string& key) { return launcher_.windowDialogs().env().tr(key); };
  d.debug = [this](const std::string& line) { launcher_.windowDialogs().env().debug(line); };
  peer_tabs_ = std::make_unique<models::PeerTabModel>(std::move(d));
  return peer_tabs_.get();
}

void AppNeighbours::peerTabModelSetShiftDown(bool down) {
  stand_ins_->peerTabModelSetShiftDown(down);
  if (models::PeerTabModel* tabs = peerTabModel()) tabs->setShiftDown(down);
}

void AppNeighbours::makePeerLists() {
  // recent_peers_ stands for all three lists: they are made together, so one check is enough. The
  // peer tabs and the remote ID box both call this and then share the same lists, whichever is
  // built first.
  if (recent_peers_) return;
  models::PlatformFFI& platform = launcher_.platform().platformFFI();
  auto log = [this](const std::string& line) { launcher_.windowDialogs().env().debug(line); };
  recent_peers_ = std::make_unique<models::Peers>(&platform, models::Peers::Provider{}, "load_recent_peers",
                                                  "recent peer", log);
  fav_peers_ = std::make_unique<models::Peers>(&platform, models::Peers::Provider{}, "load_fav_peers", "fav peer", log);
  lan_peers_ = std::make_unique<models::Peers>(&platform, models::Peers::Provider{}, "load_lan_peers",
                                               "discovered peer", log);
}

// Assembles the tabs over the peer lists, with a card list, page or given widget per tab. With no
// core there is nothing to list and the caller gets its own groupPage back unchanged. The lists
// and the sort order have to exist before the list maker below is used, because it takes raw
// pointers to them.
QWidget* AppNeighbours::peerTabsView(QWidget* groupPage) {
  bridge::ParlaneImpl* core = launcher_.bind();
  models::PeerTabModel* tabs = peerTabModel();
  if (core == nullptr || tabs == nullptr) return groupPage;
  makePeerLists();
  if (!peer_sort_) {
    // One sort order serves the tabs view and the card lists. It is read from the stored option
    // the first time and kept in a member, so rebuilding the view keeps the present order and the
    // pointers given out stay valid.
    peer_sort_ = std::make_unique<runtime::Observable<std::string>>(
        core->getLocalUiOption("peer-sorting").value_or(std::string()));
  }
  using Load = runtime::Task<void> (*)(bridge::ParlaneImpl*);
  using PeerFilter = std::function<bool(const common::rvks::Peer&)>;
  // Read once at the window's first cards and kept.
  const bool hide_username = core->mainGetBuildinOption("hide-username-on-card").value_or(std::string()) == "Y";
  // Makes the card list of one tab. A load function is passed for the recent, favourite and
  // discovered tabs, whose data comes from the core; the account tabs pass null and are filled
  // through d.load further down. The filter is empty where no narrowing is wanted. Everything is
  // captured by value or through this, so groupPageView can keep a copy of the maker and use it
  // after this function has returned.
  auto list = [this, core, tabs, hide_username](models::Peers* source, models::PeerTabIndex tab, Load load,
                                                PeerFilter filter) -> desktop::pages::PeersView* {
    desktop::pages::PeersView::Deps d;
    d.source = source;
    d.filter = std::move(filter);
    d.tab = tab;
    d.searchText = &peer_search_text_;
    d.sortType = peer_sort_.get();
    // The new order is written detached, so the interface does not wait for the core and a failed
    // write is not reported.
    d.storeSortType = [core](const std::string& type) {
      runtime::start_detached(core->setLocalUiOption("peer-sorting", type));
    };
    d.tabs = tabs;
    d.queries.scheduler = &launcher_.scheduler();
    // The online query is held in account_tasks_ rather than awaited, and its answer is dropped by
    // ask_onlines.
    d.queries.queryOnlines = [this, core](std::vector<std::string> ids) {
      account_tasks_.add(ask_onlines(core, std::move(ids)));
    };
    d.queries.isUsingPublicServer = [core] { return uses_public_server(core); };
    if (load != nullptr) d.requestLoad = [this, core, load] { account_tasks_.add(load(core)); };
    d.translate = [this](const std::string& key) { return launcher_.windowDialogs().env().tr(key); };
    d.hideUsername = hide_username;
    d.connect = [this](const common::rvks::Peer& peer) {
      account_tasks_.add(launcher_.shell().connect.connect(peer.id));
    };
    d.openMenu = [this, tab](const common::rvks::Peer& peer, QPoint at) {
      account_tasks_.add(open_peer_menu(tab, peer, at));
    };
    // Tag colours come from the current address book, so they are set only when account models
    // exist. Only the address book tab learns whether its book is shared, which here means that
    // the current book is not the personal one; the question is asked anew on each call.
    if (models::AccountModels* models = accounts()) {
      d.tagColor = [models](const std::string& tag) { return models->books().getCurrentAbTagColor(tag); };
      if (tab == models::PeerTabIndex::ab) d.sharedBook = [models] { return !models->books().current().isPersonal(); };
    }
    return new desktop::pages::PeersView(std::move(d));
  };
  desktop::pages::PeerTabsView::Deps d;
  d.tabs = tabs;
  d.theme = launcher_.theme().activeTheme();
  using models::PeerTabIndex;
  // The slots follow the tab order: 0 recent, 1 favourites, 2 discovered, 3 address book, 4
  // accessible devices. Slots 3 and 4 are filled below, and slot 3 keeps its default when there
  // are no account models or the books have no peers model.
  d.content[0] = list(recent_peers_.get(), PeerTabIndex::recent, &load_recent_peers, {});
  d.content[1] = list(fav_peers_.get(), PeerTabIndex::fav, &load_fav_peers, {});
  d.content[2] = list(lan_peers_.get(), PeerTabIndex::lan, &load_lan_peers, {});
  if (models::AccountModels* models = accounts(); models != nullptr && models->books().peersModel) {
    // This call also creates ab_page_model_ and hide_ab_tags_. The checks of those two members
    // further down depend on it having run first.
    d.content[3] = addressBookPage(list);
    if (ab_page_model_) {
      AbPageModel* page = ab_page_model_.get();
      // The present loading state is copied before listening starts, so the tab does not wait for
      // the next change to show the right state. After that each notification copies it again. The
      // listener's handle is kept in ab_loading_sync_, and a rebuilt view replaces it.
      ab_loading_.set(page->loading());
      ab_loading_sync_ = page->listen([this, page] { ab_loading_.set(page->loading()); });
      d.abLoading = &ab_loading_;
    }
  }
  if (models::AccountModels* models = accounts()) d.groupLoading = &models->groups().groupLoading;
  // The accessible devices: over the group model when the window has one (the stand-in's page is then dropped).
  if (models::AccountModels* models = accounts(); models != nullptr && models->groups().peersModel) {
    if (groupPage != nullptr) groupPage->deleteLater();
    groupPage = groupPageView(list);
  }
  d.content[4] = groupPage;
  d.storeCurrentTab = [core](int tab) {
    runtime::start_detached(core->setLocalUiOption("peer-tab-index", std::to_string(tab)));
  };
  // The account tabs read the server when selected and never read (the hint), or always (the refresh button).
  d.load = [this](int tab, bool hint) {
    // The models are looked up when the tab asks, not when the view is built. Tabs other than the
    // two account ones fall through and do nothing.
    models::AccountModels* models = accounts();
    if (models == nullptr) return;
    if (tab == static_cast<int>(models::PeerTabIndex::ab)) {
      // Selecting the address book tab (hint true) leaves force empty, so pullAb(nullopt) decides
      // for itself; the refresh button (hint false) gives listAndCurrent. The group tab has the
      // same split as a bool: pull(false) for the hint, pull(true) for the button.
      std::optional<models::ForcePullAb> force;
      if (!hint) force = models::ForcePullAb::listAndCurrent;
      account_tasks_.add(models->books().pullAb(force));
    } else if (tab == static_cast<int>(models::PeerTabIndex::group)) {
      account_tasks_.add(models->groups().pull(!hint));
    }
  };
  d.searchText = &peer_search_text_;
  d.sortType = peer_sort_.get();
  d.storeSortType = [core](const std::string& type) {
    runtime::start_detached(core->setLocalUiOption("peer-sorting", type));
  };
  const auto stored_layout = desktop::pages::PeerTabsView::storedLayout(
      core->getLocalUiOption("peer-card-ui-type").value_or(std::string()));
  // A stored layout value that storedLayout does not recognise, or one that cannot be read, gives
  // the grid.
  d.layout = stored_layout.value_or(desktop::pages::PeerCardLayout::grid);
  d.storeLayout = [core](desktop::pages::PeerCardLayout layout) {
    using desktop::pages::PeerCardLayout;
    // The layout is stored as "0" for grid, "1" for tile and "2" for anything else. The stored
    // text has to stay in step with what storedLayout accepts, or the choice is lost at the next
    // start.
    const char* value = layout == PeerCardLayout::grid ? "0" : layout == PeerCardLayout::tile ? "1" : "2";
    runtime::start_detached(core->setLocalUiOption("peer-card-ui-type", value));
  };
  d.translate = [this](const std::string& key) { return launcher_.windowDialogs().env().tr(key); };
  if (!selection_core_) {
    // The operations behind multi-selection and the card menu, built once and shared by both.
    // run_peer_menu_action refuses to act until this object exists. The lambdas hold the core
    // pointer from this first build, so that core has to stay bound as long as they are used.
    selection_core_ = std::make_unique<models::PeerSelectionCore>();
    models::PeerSelectionCore& c = *selection_core_;
    c.removePeer = [core](const std::string& id) { return succeeded(core->mainRemovePeer(id)); };
    c.removeDiscovered = [core](const std::string& id) { return succeeded(core->mainRemoveDiscovered(id)); };
    c.getFavourites = [core] { return read_favourites(core); };
    c.storeFavourites = [core](std::vector<std::string> ids) { return succeeded(core->mainStoreFav(ids)); };
    c.loadRecent = [this, core] { account_tasks_.add(load_recent_peers(core)); };
    c.loadFavourites = [this, core] { account_tasks_.add(load_fav_peers(core)); };
    c.loadLan = [this, core] { account_tasks_.add(load_lan_peers(core)); };
    // Deleting from a book is wired only when account models exist at this first build; otherwise
    // the callback stays empty.
    if (models::AccountModels* models = accounts()) {
      c.deleteFromBook = [models](std::vector<std::string> ids) { return models->books().deletePeers(std::move(ids)); };
    }
  }
  // Confirmed first; on success the mode ends with a toast (the address book reports its own outcome).
  d.deleteSelected = [this, tabs](models::PeerTabIndex tab, std::vector<std::string> ids) {
    // The deletion starts only when the confirm dialog calls work, because the coroutine is
    // created inside it. The ids are copied into the lambda, so the selection may change while the
    // question is open.
    auto work = [this, tabs, tab, ids]() { return finish_selection(tabs, tab, ids, true); };
    common::deleteConfirmDialog(launcher_.windowDialogs().env(), launcher_.windowDialogs().manager(), work,
                                launcher_.windowDialogs().env().tr("Delete"));
  };
  d.addToFavourites = [this, tabs](std::vector<std::string> ids) {
    // When remove is false the tab does not affect the operation, only the toast at the end.
    // Passing recent selects the branch that shows it.
    account_tasks_.add(finish_selection(tabs, models::PeerTabIndex::recent, std::move(ids), false));
  };
  d.optionFixed = [this](const std::string& key) { return launcher_.common().isOptionFixed(key).value_or(false); };
  // hide_ab_tags_ exists once addressBookPage has run. Without an address book the toggle is left
  // out of the view.
  if (hide_ab_tags_) {
    d.hideAbTagsPanel = hide_ab_tags_.get();
    d.toggleTags = [this, core] {
      // Shown again: the off value; hidden: "Y". Then the page follows the flag.
      const bool hidden = hide_ab_tags_->get();
      // The new value is the opposite of the present state: a hidden panel writes one of the off
      // values, a shown one writes "Y". addressBookPage compares the stored text with "Y", so both
      // off values read back as shown.
      const std::string value = hidden ? (launcher_.common().isCustomClient() ? "N" : "") : "Y";
      runtime::start_detached(core->mainSetLocalOption("hideAbTagsPanel", value));
      hide_ab_tags_->set(!hidden);
    };
  }
  if (models::AccountModels* models = accounts()) {
    d.canAddToBook = [models](models::PeerTabIndex tab) {
      // Adding needs a signed-in user and a writable book to add to. On the address book tab the
      // current book is no target, since the peers are in it already: with writable books A and B
      // and A current, B remains and the result is true; with A alone nothing remains and it is
      // false. On the other tabs A alone is enough.
      if (!models->user().isLogin()) return false;
      std::vector<std::string> names = models->books().addressBooksCanWrite();
      if (tab == models::PeerTabIndex::ab) std::erase(names, models->books().currentName.get());
      return !names.empty();
    };
    d.addToBook = [this](std::vector<common::rvks::Peer> peers) {
      models::AbDialogAccess* access = ab_access();
      if (access == nullptr) return;
      std::vector<nlohmann::json> objects;
      // Going through text turns the result of toCustomJson into the nlohmann::json objects that
      // the dialog takes, whatever JSON type the peer returns. The card menu's single-peer entry
      // does the same.
      for (const auto& peer : peers) objects.push_back(nlohmann::json::parse(peer.toCustomJson(false).dump()));
      account_tasks_.add(common::addPeersToAbDialog(launcher_.windowDialogs().env(), launcher_.windowDialogs().manager(),
                                                    *access, std::move(objects)));
    };
    // Tags can be edited only while signed in and when the current book defines at least one tag
    // to choose from.
    d.canEditTags = [models] { return models->user().isLogin() && !models->books().current().tags.get().empty(); };
    d.editTags = [this, models, tabs](std::vector<std::string> ids) {
      models::AbDialogAccess* access = ab_access();
      if (access == nullptr) return;
      auto submit = [this, models, tabs, ids](std::vector<std::string> chosen) -> runtime::Task<void> {
        auto changed = models->books().changeTagForPeers(ids, std::move(chosen));
        (void)co_await changed;
        tabs->setMultiSelectionMode(false);
        const std::string text = launcher_.windowDialogs().env().tr("Successful");
        launcher_.windowDialogs().toasts().show(text);
      };
      // The dialog starts with no tags ticked, because the selected peers may each carry different
      // ones. The card menu's entry for a single peer passes that peer's present tags instead.
      common::editAbTagDialog(launcher_.windowDialogs().env(), launcher_.windowDialogs().manager(), *access, {}, submit);
    };
  }
  return new desktop::pages::PeerTabsView(std::move(d));
}

// Needs account models, a bound core and a peers model in the books. None of them is checked here;
// peerTabsView tests all three before calling. The two members made below survive a rebuild of the
// page.
QWidget* AppNeighbours::addressBookPage(const PeersViewMaker& list) {
  models::AccountModels* models = accounts();
  bridge::ParlaneImpl* core = launcher_.bind();
  models::AbModel& books = models->books();
  // The selected tags and the matching mode are read on each call, so a refilter after a tag click
  // uses the new selection without building a new filter.
  auto filter = [&books](const common::rvks::Peer& peer) {
    return models::ab_hit_tag(books.current().selectedTags.get(), peer.tags, books.filterByIntersection.get());
  };
  // No load function is passed, because the books are pulled through the tabs view's load hook or
  // by the page model.
  desktop::pages::PeersView* peers = list(books.peersModel.get(), models::PeerTabIndex::ab, nullptr, filter);
  // The page model is made once, since views and the loading listener hold pointers to it. Its
  // dependencies, such as the custom-client flag and the core pointer, are therefore those of the
  // first build.
  if (!ab_page_model_) {
    AbPageModelDeps deps;
    deps.models = models;
    deps.core = core;
    deps.env = &launcher_.windowDialogs().env();
    deps.dialogs = &launcher_.windowDialogs().manager();
    deps.tasks = &account_tasks_;
    deps.login = stand_ins_->login;
    deps.optionFixed = [this](const std::string& key) { return launcher_.common().isOptionFixed(key).value_or(false); };
    deps.customClient = launcher_.common().isCustomClient();
    // The colour travels as a 64-bit number holding Qt's 32-bit ARGB value. For example,
    // 0xFF2196F3 arrives as 4280391411, is cut back to QRgb for the dialog, and the unsigned
    // result widens again without turning negative. exec() waits in its own event loop; closing
    // without accepting gives nullopt, so the caller can leave the colour alone.
    deps.pickColour = [this](std::int64_t present) -> std::optional<std::int64_t> {
      const auto& env = launcher_.windowDialogs().env();
      QColorDialog dialog(QColor::fromRgba(static_cast<QRgb>(present)));
      dialog.setWindowTitle(QString::fromStdString(env.tr("Change Color")));
      if (dialog.exec() != QDialog::Accepted) return std::nullopt;
      return static_cast<std::int64_t>(dialog.selectedColor().rgba());
    };
    ab_page_model_ = std::make_unique<AbPageModel>(std::move(deps));
  }
  // The same flag is handed to this page and to the tabs view. The tabs view's toggle sets it, and
  // the page follows because both hold one observable.
  if (!hide_ab_tags_) {
    hide_ab_tags_ = std::make_unique<runtime::Observable<bool>>(
        core->mainGetLocalOption("hideAbTagsPanel").value_or(std::string()) == "Y");
  }
  return new desktop::pages::AddressBookPageView(
      launcher_.theme().activeTheme(), ab_page_model_.get(), peers, [peers] { peers->refilter(); },
      [this](const std::string& key) { return launcher_.windowDialogs().env().tr(key); }, hide_ab_tags_.get());
}

// Needs account models and a group peers model; peerTabsView checks both before calling. The page
// gets pointers to the models' observables plus a maker for its body, so models and this object
// have to outlive the page.
QWidget* AppNeighbours::groupPageView(const PeersViewMaker& list) {
  models::AccountModels* models = accounts();
  models::GroupModel& groups = models->groups();
  models::UserModel& user = models->user();
  const common::ThemeData theme = launcher_.theme().activeTheme();
  desktop::pages::GroupPageDeps page;
  page.theme = theme;
  page.userName = &user.userName;
  page.networkError = &user.networkError;
  page.loading = &groups.groupLoading;
  page.loadError = &groups.groupLoadError;
  // The lists count as empty only when device groups, users and peers are all empty. A single user
  // without devices is already enough to make this false.
  page.listsEmpty = [&groups] {
    return groups.deviceGroups.get().empty() && groups.users.get().empty() && groups.peers.get().empty();
  };
  page.lastAnswerHadError = [&user] { return user.serverError.get(); };
  page.login = stand_ins_->login;
  // Retry refreshes the signed-in user, while pull below forces a new read of the groups, as the
  // refresh button does.
  page.retry = [this, &user] { account_tasks_.add(user.refreshCurrentUser()); };
  page.pull = [this, &groups] { account_tasks_.add(groups.pull(true)); };
  page.translate = [this](const std::string& key) { return launcher_.windowDialogs().env().tr(key); };
  // The body is made when the page asks for it, which can be after peerTabsView has returned. That
  // is why the list maker and the theme are captured by copy and not by reference.
  page.body = [this, &groups, &user, theme, list] {
    // The state is gathered afresh for each peer tested, so changing the search text or the
    // selection needs only a refilter. It also copies the group and user lists every time, a cost
    // that grows with the number of cards.
    auto filter = [&groups](const common::rvks::Peer& peer) {
      desktop::pages::AccessibleState state;
      state.deviceGroups = groups.deviceGroups.get();
      state.users = groups.users.get();
      state.search = groups.searchAccessibleItemNameText.get();
      state.selectedIsGroup = groups.isSelectedDeviceGroup.get();
      state.selected = groups.selectedAccessibleItemName.get();
      return desktop::pages::accessible_peer_shown(state, peer);
    };
    desktop::pages::PeersView* devices = list(groups.peersModel.get(), models::PeerTabIndex::group, nullptr, filter);
    desktop::pages::GroupBodyDeps body;
    body.theme = theme;
    body.deviceGroups = &groups.deviceGroups;
    body.users = &groups.users;
    body.isSelectedDeviceGroup = &groups.isSelectedDeviceGroup;
    body.selectedName = &groups.selectedAccessibleItemName;
    body.searchText = &groups.searchAccessibleItemNameText;
    body.myName = [&user] { return user.userName.get(); };
    body.devices = devices;
    body.refilter = [devices] { devices->refilter(); };
    body.translate = [this](const std::string& key) { return launcher_.windowDialogs().env().tr(key); };
    return new desktop::pages::GroupBodyView(std::move(body));
  };
  return new desktop::pages::GroupPageView(std::move(page));
}

// The common ending for deleting selected peers and adding them to the favourites. On failure it
// stops before touching the tabs, so multi-selection stays on and the user can try again. The
// address book tab gets no toast here because its deletion reports its own outcome.
runtime::Task<void> AppNeighbours::finish_selection(models::PeerTabModel* tabs, models::PeerTabIndex tab,
                                                   std::vector<std::string> ids, bool remove) {
  runtime::Task<bool> action;
  if (remove) {
    action = models::deleteSelection(*selection_core_, tab, std::move(ids));
  } else {
    action = models::addSelectionToFavourites(*selection_core_, std::move(ids));
  }
  const bool ok = co_await action;
  if (!ok) co_return;
  tabs->setMultiSelectionMode(false);
  if (tab != models::PeerTabIndex::ab) {
    const std::string text = launcher_.windowDialogs().env().tr("Successful");
    launcher_.windowDialogs().toasts().show(text);
  }
}

// Shows the success toast when the action returns true and ends silently when it returns false.
// The action is taken by value, so it stays alive in this frame while it is awaited.
runtime::Task<void> AppNeighbours::toast_when(runtime::Task<bool> action) {
  const bool ok = co_await action;
  if (!ok) co_return;
  const std::string text = launcher_.windowDialogs().env().tr("Successful");
  launcher_.windowDialogs().toasts().show(text);
}

// Collects what the menu depends on, then builds and shows it. The peer and the position are taken
// by value because the coroutine waits for the core several times before the menu appears, and the
// card may have changed by then. A fact that cannot be read falls back to false, so the menu still
// opens.
runtime::Task<void> AppNeighbours::open_peer_menu(models::PeerTabIndex tab, common::rvks::Peer peer, QPoint at) {
  bridge::ParlaneImpl* core = launcher_.bind();
  if (core == nullptr) co_return;
  models::PeerMenuFacts facts;
  auto has_password = core->mainPeerHasPassword(peer.id);
  facts.corePassword = (co_await has_password).value_or(false);
  auto favourites = read_favourites(core);
  const auto favourite_ids = co_await favourites;
  facts.favourite = favourite_ids && std::find(favourite_ids->begin(), favourite_ids->end(), peer.id) !=
                                         favourite_ids->end();
  auto relay = core->mainGetPeerOption(peer.id, "force-always-relay");
  facts.forceRelay = (co_await relay).value_or(std::string()) == "Y";
  if (models::AccountModels* models = accounts()) {
    facts.loggedIn = models->user().isLogin();
    // Whether the address book tab is showing is read from the tab model after the waits above,
    // not derived from the tab argument.
    const bool on_ab = peer_tabs_ && peer_tabs_->currentTab() == static_cast<int>(models::PeerTabIndex::ab);
    models::readBookMenuFacts(models->books(), peer.id, on_ab, facts);
  }
  const auto translate = [this](const std::string& key) { return launcher_.windowDialogs().env().tr(key); };
  const std::vector<models::PeerMenuEntry> entries = models::peerCardMenu(tab, peer, facts, translate);
  std::string exist_in;
  // The separator is put before every name but the first: the names Home and Work give "Home,
  // Work", and a single name stays as it is.
  for (const std::string& name : facts.existIn) exist_in += (exist_in.empty() ? "" : ", ") + name;
  // One card menu is open at a time: the earlier one is closed before the new one is made. The
  // menu has no parent, so WA_DeleteOnClose frees it after use, and the destructor deletes one
  // that is still open.
  if (peer_menu_) peer_menu_->close();
  auto* menu = new QMenu();
  menu->setAttribute(Qt::WA_DeleteOnClose);
  menu->setObjectName(QStringLiteral("peerCardMenu"));
  for (const models::PeerMenuEntry& entry : entries) {
    if (entry.action == models::PeerMenuAction::divider) {
      menu->addSeparator();
      continue;
    }
    using models::PeerMenuAction;
    // The favourite entries end with a star, the removal is red with its glyph: rows of their own.
    std::optional<desktop::pages::PeerMenuEntryLook> look;
    if (entry.action == PeerMenuAction::addFavourite) look = desktop::pages::PeerMenuEntryLook{"star_outline", {}};
    if (entry.action == PeerMenuAction::removeFavourite) look = desktop::pages::PeerMenuEntryLook{"star", {}};
    if (entry.action == PeerMenuAction::remove) {
      look = desktop::pages::PeerMenuEntryLook{"delete_forever", desktop::pages::kPeerMenuRed};
    }
    QAction* action = nullptr;
    if (look) {
      action = desktop::pages::add_peer_menu_entry(menu, QString::fromStdString(entry.label), *look);
    } else {
      // Texts carry ids and aliases: "&" would become a mnemonic.
      QString label = QString::fromStdString(entry.label);
      label.replace(QLatin1Char('&'), QStringLiteral("&&"));
      action = menu->addAction(label);
    }
    // Qt flips a checkable action before it emits triggered, so the bool that reaches
    // run_peer_menu_action is the state after the click and can be stored as it is.
    if (entry.action == PeerMenuAction::forceRelay) {
      action->setCheckable(true);
      action->setChecked(entry.checked);
    }
    // This entry only shows the joined names collected above, so it gets its own handler. The
    // continue keeps it from being connected to run_peer_menu_action as well, where existIn does
    // nothing.
    if (entry.action == PeerMenuAction::existIn) {
      QObject::connect(action, &QAction::triggered, menu, [this, exist_in] {
        exist_in_dialog(launcher_.windowDialogs().env(), launcher_.windowDialogs().manager(), exist_in);
      });
      continue;
    }
    // The menu is the context object, so the connection goes away with it. The peer and the action
    // are copied, because the entries loop and this coroutine are finished by the time an entry is
    // clicked.
    QObject::connect(action, &QAction::triggered, menu, [this, tab, peer, kind = entry.action](bool checked) {
      run_peer_menu_action(tab, peer, kind, checked);
    });
  }
  peer_menu_ = menu;
  // popup() returns at once, unlike exec(). The coroutine ends here and the entries run later from
  // the event loop.
  menu->popup(at);
}

void AppNeighbours::run_peer_menu_action(models::PeerTabIndex tab, const common::rvks::Peer& peer,
                                         models::PeerMenuAction action, bool checked) {
  bridge::ParlaneImpl* core = launcher_.bind();
  // The selection core is made when the peer tabs view is built, so an action arriving earlier is
  // ignored, including those that would not use it.
  if (core == nullptr || !selection_core_) return;
  using models::PeerMenuAction;
  utils::ConnectHelper& helper = launcher_.shell().connect;
  auto& env = launcher_.windowDialogs().env();
  const std::string id = peer.id;
  switch (action) {
    // The flags after the id are, in order, file transfer, camera, terminal and TCP tunnelling.
    // connect(id, false, true) thus opens the camera and connect(id) alone an ordinary session.
    // remoteIdBox passes its kinds in the same order.
    case PeerMenuAction::connect: account_tasks_.add(helper.connect(id)); break;
    case PeerMenuAction::transferFile: account_tasks_.add(helper.connect(id, true)); break;
    case PeerMenuAction::viewCamera: account_tasks_.add(helper.connect(id, false, true)); break;
    case PeerMenuAction::terminal: account_tasks_.add(helper.connect(id, false, false, true)); break;
    case PeerMenuAction::tcpTunneling: account_tasks_.add(helper.connect(id, false, false, false, true)); break;
    case PeerMenuAction::terminalAdmin: {
      // The terminal window that starts takes the request from the core's environment and clears it. When none
      // starts (the peer's terminal window was open already and took the terminal as a tab, or the connection did
      // not go ahead), the request is cleared here: left set, the next ordinary terminal window would ask for
      // administrator rights.
      auto admin = [](AppNeighbours* self, bridge::ParlaneImpl* impl, std::string peer_id) -> runtime::Task<void> {
        utils::ParlaneMultiWindowManager& windows = self->launcher_.shell().manager;
        // This has to be a copy, since the manager's own list changes while the connection is
        // made. With windows {3} before and {3, 5} after, 5 is missing from the copy and counts as
        // new; with {3} both times nothing is new and the request is cleared below.
        const auto before = windows.terminalWindowIds;
        utils::ConnectHelper& connect = self->launcher_.shell().connect;
        // The request is set before connecting, so that a terminal window started by the
        // connection finds it.
        connect.setEnvTerminalAdmin();
        runtime::Task<void> started = connect.connect(peer_id, false, false, true);
        co_await started;
        const bool new_window = std::any_of(windows.terminalWindowIds.begin(), windows.terminalWindowIds.end(),
                                            [&before](auto window) {
                                              return std::find(before.begin(), before.end(), window) == before.end();
                                            });
        if (!new_window) (void)impl->mainSetEnv(utils::kTerminalAdminVariable, "");
      };
      // The coroutine lambda captures nothing and receives all it needs as parameters. Parameters
      // are copied into the coroutine frame, whereas captures would be lost with the lambda object
      // at the end of this case, while the task is still waiting. The other coroutine lambdas
      // called directly in this function follow the same rule.
      account_tasks_.add(admin(this, core, id));
      break;
    }
    case PeerMenuAction::forceRelay: {
      auto set = [](AppNeighbours* self, bridge::ParlaneImpl* impl, std::string peer_id, bool on) -> runtime::Task<void> {
        // The off value comes from the common settings rather than being fixed here.
        // open_peer_menu ticks the entry for "Y" alone, so any other value reads back as off.
        const std::string value = on ? "Y" : self->launcher_.common().defaultOptionNo();
        auto stored = impl->mainSetPeerOption(peer_id, "force-always-relay", value);
        (void)co_await stored;
        const std::string text = self->launcher_.windowDialogs().env().tr("Successful");
        self->launcher_.windowDialogs().toasts().show(text);
      };
      account_tasks_.add(set(this, core, id, checked));
      break;
    }
    case PeerMenuAction::rename: {
      auto rename = [](AppNeighbours* self, bridge::ParlaneImpl* impl, models::PeerTabIndex list,
                       std::string peer_id) -> runtime::Task<void> {
        // The dialog starts with the alias of the place the card came from: the book entry on the
        // address book tab, the core's stored option elsewhere. An entry that is not found or
        // cannot be read leaves the field empty.
        std::string old_alias;
        if (list == models::PeerTabIndex::ab) {
          if (models::AccountModels* models = self->accounts()) {
            if (auto found = models->books().find(peer_id)) old_alias = found->alias;
          }
        } else {
          auto read = impl->mainGetPeerOption(peer_id, "alias");
          old_alias = (co_await read).value_or(std::string());
        }
        auto& dialogs = self->launcher_.windowDialogs();
        common::renameDialog(dialogs.env(), dialogs.manager(), old_alias,
                             [self, impl, list, peer_id, old_alias](std::string alias) {
                               // An unchanged alias ends here without a write. This runs after the
                               // rename coroutine has finished, so the lambda holds copies of the
                               // id and the old alias and starts a new task for the storing.
                               if (alias == old_alias) return;
                               self->account_tasks_.add(self->finish_rename(impl, list, peer_id, alias));
                             });
      };
      account_tasks_.add(rename(this, core, tab, id));
      break;
    }
    case PeerMenuAction::forgetPassword: {
      auto forget = [](AppNeighbours* self, bridge::ParlaneImpl* impl, models::PeerTabIndex list,
                       std::string peer_id) -> runtime::Task<void> {
        // The password is dropped from the personal book first and from the core second, and the
        // core's part runs whatever the book answered. cleared records the book's result alone. It
        // stays false without account models.
        bool cleared = false;
        if (models::AccountModels* models = self->accounts()) {
          auto change = models->books().changePersonalHashPassword(peer_id, "");
          cleared = co_await change;
        }
        auto forgot = impl->mainForgetPassword(peer_id);
        (void)co_await forgot;
        auto& dialogs = self->launcher_.windowDialogs();
        // The toast follows the book's result. When the book did not change, the address book tab
        // reports a failure, while on the other tabs no message is shown.
        if (cleared) {
          const std::string text = dialogs.env().tr("Successful");
          dialogs.toasts().show(text);
        } else if (list == models::PeerTabIndex::ab) {
          const std::string text = dialogs.env().tr("Failed");
          dialogs.toasts().show(text, 0.0, 0.8, true);
        }
      };
      account_tasks_.add(forget(this, core, tab, id));
      break;
    }
    case PeerMenuAction::addFavourite: {
      auto added = models::addFavourite(*selection_core_, id);
      account_tasks_.add(toast_when(std::move(added)));
      break;
    }
    case PeerMenuAction::removeFavourite: {
      std::function<void()> reload;
      // The favourites are reloaded only when the card sits on the favourites tab, where it has to
      // disappear. From another tab an empty reload function is passed on.
      if (tab == models::PeerTabIndex::fav) reload = selection_core_->loadFavourites;
      auto removed = models::removeFavourite(*selection_core_, id, std::move(reload));
      account_tasks_.add(toast_when(std::move(removed)));
      break;
    }
    case PeerMenuAction::wol: account_tasks_.add(runtime::discard_value(core->mainWol(id))); break;
    case PeerMenuAction::remove: {
      // As with multi-selection, the removal is created inside work and so begins only once the
      // question has been confirmed. tab decides with removeCardPeer which list the peer is taken
      // from.
      auto work = [this, tab, id]() { return toast_when(models::removeCardPeer(*selection_core_, tab, id)); };
      common::deleteConfirmDialog(env, launcher_.windowDialogs().manager(), work, models::peerDeleteQuestion(peer, [&env](const std::string& key) { return env.tr(key); }));
      break;
    }
    case PeerMenuAction::addToBook:
      if (models::AbDialogAccess* access = ab_access()) {
        std::vector<nlohmann::json> peers{nlohmann::json::parse(peer.toCustomJson(false).dump())};
        account_tasks_.add(
            common::addPeersToAbDialog(env, launcher_.windowDialogs().manager(), *access, std::move(peers)));
      }
      break;
    case PeerMenuAction::editTag:
      if (models::AbDialogAccess* access = ab_access()) {
        // accounts() cannot be null here: ab_access() returns an object only after it has obtained
        // the account models, and those are kept once made.
        models::AbModel& books = accounts()->books();
        auto submit = [&books, id](std::vector<std::string> tags) -> runtime::Task<void> {
          auto changed = books.changeTagForPeers({id}, std::move(tags));
          (void)co_await changed;
        };
        common::editAbTagDialog(env, launcher_.windowDialogs().manager(), *access, books.getPeerTags(id), submit);
      }
      break;
    case PeerMenuAction::editNote:
      if (models::AbDialogAccess* access = ab_access()) {
        common::editAbPeerNoteDialog(env, launcher_.windowDialogs().manager(), *access, id);
      }
      break;
    case PeerMenuAction::sharedPassword:
      if (models::AbDialogAccess* access = ab_access()) {
        // The name of the current book is read at the click, so the password dialog is for the
        // book shown at that moment, not the one shown when the menu opened.
        common::setSharedAbPasswordDialog(env, launcher_.windowDialogs().manager(), *access,
                                          accounts()->books().currentName.get(), id, peer.password);
      }
      break;
    // Dividers have no action and existIn has its own handler in open_peer_menu. Listing them
    // keeps the switch complete.
    case PeerMenuAction::divider:
    case PeerMenuAction::existIn: break;
  }
}

// Made on first use and kept; a null result for lack of a core is not remembered. The predicate
// passed along is evaluated on each call, so dialogs opened later see the tab that is showing
// then.
models::AbDialogAccess* AppNeighbours::ab_access() {
  if (ab_access_) return ab_access_.get();
  models::AccountModels* models = accounts();
  if (models == nullptr) return nullptr;
  ab_access_ = std::make_unique<models::AbDialogAccess>(
      models->books(), [this](const std::string& key) { return launcher_.windowDialogs().env().tr(key); },
      [this] { return peer_tabs_ && peer_tabs_->currentTab() == static_cast<int>(models::PeerTabIndex::ab); });
  return ab_access_.get();
}

// Stores a new alias and refreshes what shows it. On the address book tab the book entry is
// changed first and the core's alias after it, without a toast or a reload. On other tabs only the
// core is written, and the recent or favourite list is loaded again so that its cards show the new
// name. id and alias are by value because the dialog callback that starts this returns at once.
runtime::Task<void> AppNeighbours::finish_rename(bridge::ParlaneImpl* core, models::PeerTabIndex tab, std::string id,
                                                std::string alias) {
  if (tab == models::PeerTabIndex::ab) {
    if (models::AccountModels* models = accounts()) {
      auto changed = models->books().changeAlias(id, alias);
      (void)co_await changed;
    }
    auto stored = core->mainSetPeerAlias(id, alias);
    (void)co_await stored;
    co_return;
  }
  auto stored = core->mainSetPeerAlias(id, alias);
  (void)co_await stored;
  const std::string text = launcher_.windowDialogs().env().tr("Successful");
  launcher_.windowDialogs().toasts().show(text);
  if (tab == models::PeerTabIndex::recent) account_tasks_.add(load_recent_peers(core));
  if (tab == models::PeerTabIndex::fav) account_tasks_.add(load_fav_peers(core));
}

// The box is built even without a core: the translation, registry and connect callback are still
// set, but it gets no suggestions, window or close hook.
QWidget* AppNeighbours::remoteIdBox() {
  desktop::pages::RemoteIdBox::Deps d;
  d.translate = [this](const std::string& key) { return launcher_.windowDialogs().env().tr(key); };
  d.registry = &launcher_.view().ui().registry();
  d.core = launcher_.bind();
  if (bridge::ParlaneImpl* core = d.core) {
    models::PlatformFFI& platform = launcher_.platform().platformFFI();
    auto log = [this](const std::string& line) { launcher_.windowDialogs().env().debug(line); };
    // The lists have to exist before their pointers are taken below. They are the ones behind the
    // peer tabs, so a load started by either side serves both.
    makePeerLists();
    models::AllPeersLoader::Deps s;
    s.scheduler = &launcher_.scheduler();
    s.ffi = &platform;
    s.recent = recent_peers_.get();
    s.lan = lan_peers_.get();
    // Without account models the suggestions use only the recent and discovered lists, and tag
    // colours are left unset.
    if (models::AccountModels* models = accounts()) {
      s.books = &models->books();
      s.groups = &models->groups();
      d.tagColor = [models](const std::string& tag) { return models->books().getCurrentAbTagColor(tag); };
    }
    s.queryOnlines = [core](std::vector<std::string> ids) { return query_onlines(core, std::move(ids)); };
    s.loadRecent = [this, core] { account_tasks_.add(load_recent_peers(core)); };
    s.loadLan = [this, core] { account_tasks_.add(load_lan_peers(core)); };
    s.debugLog = log;
    d.suggestions = std::make_unique<models::AllPeersLoader>(std::move(s));
  }
  d.connect = [this](const std::string& id, desktop::pages::ConnectKind kind) {
    using desktop::pages::ConnectKind;
    // At most one of the four comparisons is true, since kind has a single value. A kind matching
    // none of them passes four times false, which is the ordinary session.
    runtime::Task<void> started = launcher_.shell().connect.connect(
        id, kind == ConnectKind::fileTransfer, kind == ConnectKind::viewCamera, kind == ConnectKind::terminal,
        kind == ConnectKind::tcpTunneling);
    account_tasks_.add(std::move(started));
  };
  if (bridge::ParlaneImpl* core = d.core) {
    d.window = launcher_.windowManager();
    d.onWindowClose = [this, core] { account_tasks_.add(runtime::discard_value(core->mainOnMainWindowClose())); };
  }
  return new desktop::pages::RemoteIdBox(std::move(d));
}

QWidget* AppNeighbours::idPasswordBoards() {
  bridge::ParlaneImpl* core = launcher_.bind();
  // No boards are made in an outgoing-only client or without a core. The next check also needs the
  // global session object, so createGlobalFfi has to have run before this is called.
  if (core == nullptr || core->isOutgoingOnly().value_or(false)) return nullptr;
  auto ffi = launcher_.view().ui().registry().find<models::FFI>();
  if (!ffi) return nullptr;
  desktop::pages::IdPasswordBoards::Deps d;
  d.server = &ffi->serverModel();
  d.theme = launcher_.theme().activeTheme();
  d.translate = [this](const std::string& key) { return launcher_.windowDialogs().env().tr(key); };
  d.setClipboard = [this](const std::string& text) {
    if (launcher_.windowDialogs().env().setClipboardText) launcher_.windowDialogs().env().setClipboardText(text);
  };
  d.showToast = [this](const std::string& text) { launcher_.windowDialogs().toasts().show(text); };
  d.refreshPassword = [this] {
    // The core is looked up at the click rather than captured, so a click without a core does
    // nothing.
    if (bridge::ParlaneImpl* impl = launcher_.bind()) account_tasks_.add(runtime::discard_value(impl->mainUpdateTemporaryPassword()));
  };
  d.openSettings = [this](const std::string& page) {
    // A caller that names no page gets the general settings.
    desktop::pages::DesktopTabPage::onAddSetting(launcher_.view().ui().registry(), page.empty() ? "general" : page);
  };
  d.settingsDisabled = core->isDisableSettings().value_or(false);
  // The ID is read every second while the page lives.
  auto* boards = new desktop::pages::IdPasswordBoards(std::move(d));
  // The polling loop holds the session object weakly and ends when that object is gone. Each round
  // locks it, starts the read and lets go again before waiting, so neither the read nor the
  // one-second pause is spent with a reference held by the loop. The lambda has no captures; its
  // parameters live in the coroutine frame.
  std::weak_ptr<models::FFI> weak = ffi;
  account_tasks_.add([](std::weak_ptr<models::FFI> owner, runtime::Scheduler& scheduler) -> runtime::Task<void> {
    while (true) {
      auto ffi_now = owner.lock();
      if (!ffi_now) co_return;
      runtime::Task<void> fetched = ffi_now->serverModel().fetchID();
      ffi_now.reset();
      co_await fetched;
      co_await runtime::sleep_for(scheduler, std::chrono::seconds(1));
    }
  }(weak, launcher_.view().scheduler()));
  return boards;
}

// Returns the readiness model of this window's session context and supplies the hooks with which
// it reaches the user and the platform. The hooks are put together on each call and capture this,
// so they depend on this object being alive.
std::shared_ptr<models::VelmoraPreparation> AppNeighbours::preparation() {
  models::VelmoraPreparation::Hooks hooks;
  hooks.localNetworkCheck = [this] { return launcher_.host().velmoraLocalNetworkCheck(); };
  hooks.localNetworkCancel = [this] { return launcher_.host().velmoraLocalNetworkCancel(); };
  hooks.openUrl = [this](const std::string& url) {
    if (launcher_.windowDialogs().env().openUrl) launcher_.windowDialogs().env().openUrl(url);
  };
  hooks.confirm = [this](std::string title, std::string text, std::string no, std::string yes) -> runtime::Task<bool> {
    runtime::Task<bool> answered = product_confirm(launcher_.windowDialogs().manager(), title, text, no, yes);
    co_return co_await answered;
  };
  hooks.askPin = [this](std::string pin) -> runtime::Task<bool> {
    // The expected PIN is moved into the checking function, and the dialog calls that function
    // with the typed text. The task ends with the dialog's verdict, not with the text.
    runtime::Task<bool> typed = common::productUnlockPinDialog(
        launcher_.windowDialogs().manager(),
        [pin = std::move(pin)](const std::string& text) { return models::unlockPinMatches(text, pin); });
    co_return co_await typed;
  };
  hooks.accountsDialog = [this]() -> runtime::Task<void> {
    // The model is fetched by its context without hooks, so opening this dialog does not go
    // through preparation() again. The card is marked as embedded, unlike the one on the home
    // page.
    auto card = std::make_shared<models::VelmoraAccountsCard>(
        launcher_.bind(), models::VelmoraPreparation::instance(launcher_.sessionContext()), /*embedded=*/true);
    runtime::Task<void> shown = models::showVelmoraAccountsDialog(launcher_.windowDialogs().manager(), card);
    co_await shown;
  };
  // The window's UI-engine life cycle.
  auto model = models::VelmoraPreparation::instance(launcher_.sessionContext(), std::move(hooks));
  // Connected once, however often preparation() is called. The slot holds the model weakly, so the
  // connection does not keep it alive. Only ApplicationActive counts as active; the inactive,
  // hidden and suspended states report false.
  if (!lifecycle_) {
    std::weak_ptr<models::VelmoraPreparation> weak = model;
    lifecycle_ = QObject::connect(qApp, &QGuiApplication::applicationStateChanged, [weak](Qt::ApplicationState state) {
      if (auto m = weak.lock()) m->lifecycleChanged(state == Qt::ApplicationActive);
    });
  }
  return model;
}

void AppNeighbours::serverModelSetHideCm(bool hide) {
  stand_ins_->serverModelSetHideCm(hide);
  if (auto ffi = launcher_.view().ui().registry().find<models::FFI>()) ffi->serverModel().hideCm = hide;
}

void AppNeighbours::createGlobalFfi() {
  stand_ins_->createGlobalFfi();
  // Registers the global session object that idPasswordBoards, desktopServerPage, microphoneMenu
  // and serverModelSetHideCm look up later. Until this has run, they find nothing and fall back or
  // return early.
  launcher_.view().ui().registry().put(models::FFI::create(launcher_.sessionContext()), {}, /*permanent=*/true);
}

// Breaks the ties through which longer-lived objects could still call into this one. If
// preparation() never ran, lifecycle_ holds no connection, and Qt's disconnect then does nothing.
AppNeighbours::~AppNeighbours() {
  // The stand-ins may outlive this object (they are shared): their login hook must not reach it.
  stand_ins_->login = nullptr;
  // A card menu left open (it has no parent) runs its entries on this object.
  delete peer_menu_.data();
  // The readiness model stays in the window's registry after the launcher and its session context are gone: an
  // application state change must not reach it then.
  QObject::disconnect(lifecycle_);
}

models::AccountDialogs* AppNeighbours::accountDialogs() {
  // Made on first use over the account models, which the dialogs use by reference. Without a core
  // the result is null and is not remembered, so a later call tries again.
  if (account_dialogs_) return account_dialogs_.get();
  models::AccountModels* models = accounts();
  if (models == nullptr) return nullptr;
  account_dialogs_ = std::make_unique<models::AccountDialogs>(models->env(), models->user(),
                                                              launcher_.windowDialogs().env(),
                                                              launcher_.windowDialogs().manager());
  return account_dialogs_.get();
}

models::AccountModels* AppNeighbours::accounts() {
  // The one place where the account models are made; the address book, groups, user and login code
  // all come through here. Callers have to handle null, which means that no core is bound yet. The
  // test is repeated on the next call.
  if (accounts_) return accounts_.get();
  bridge::ParlaneImpl* core = launcher_.bind();
  if (core == nullptr) return nullptr;
  models::AccountEnv env;
  env.translate = [this](const std::string& key) { return launcher_.windowDialogs().env().tr(key); };
  env.log = [this](const std::string& line) { launcher_.windowDialogs().env().debug(line); };
  env.showError = [this](const std::string& text) {
    launcher_.windowDialogs().toasts().show(text, 0.0, 0.8, /*error=*/true);
  };
  env.showToast = [this](const std::string& text) { launcher_.windowDialogs().toasts().show(text); };
  env.platform = &launcher_.platform().platformFFI();
  env.handleEvent = [this](const nlohmann::json& event) {
    runtime::Value::Map map;
    // Only the event's name is carried over, and only when it is a string. An event with a name
    // and a list of peers is passed on as a map with the single key "name".
    if (auto name = event.find("name"); name != event.end() && name->is_string()) {
      map["name"] = runtime::Value(name->get<std::string>());
    }
    account_tasks_.add(runtime::discard_value(launcher_.platform().platformFFI().tryHandle(std::move(map))));
  };
  // The environment is complete before the constructor takes it, because it is moved in. The
  // models get the core by reference, so it has to outlive them.
  accounts_ = std::make_unique<models::AccountModels>(launcher_.view().scheduler(), *core, std::move(env));
  // Only the main window keeps the current book in step with the recent sessions.
  if (launcher_.globals().currentDesktopType == DesktopType::main) accounts_->books().startSyncTimer();
  return accounts_.get();
}

runtime::Task<void> AppNeighbours::abModelLoadCache() {
  if (models::AccountModels* models = accounts()) {
    co_await models->books().loadCache();
  } else {
    co_await stand_ins_->abModelLoadCache();
  }
}

runtime::Task<void> AppNeighbours::groupModelLoadCache() {
  if (models::AccountModels* models = accounts()) {
    co_await models->groups().loadCache();
  } else {
    co_await stand_ins_->groupModelLoadCache();
  }
}

runtime::Task<std::optional<bool>> AppNeighbours::loginDialog() {
  models::AccountDialogs* dialogs = accountDialogs();
  // Without a core there is no dialog to show, and nullopt tells the caller that no answer was
  // given.
  if (dialogs == nullptr) co_return std::nullopt;
  runtime::Task<std::optional<bool>> asking = dialogs->loginDialog();
  co_return co_await asking;
}

void AppNeighbours::userModelRefreshCurrentUser() {
  stand_ins_->userModelRefreshCurrentUser();
  if (models::AccountModels* models = accounts()) account_tasks_.add(models->user().refreshCurrentUser());
}

runtime::Task<bool> AppNeighbours::restoreWindowPosition(WindowType type, std::optional<std::int64_t> windowId,
                                                         std::optional<std::string> peerId,
                                                         std::optional<std::int64_t> display) {
  co_return co_await launcher_.shell().geometry.restoreWindowPosition(type, windowId, peerId, display);
}

std::string AppNeighbours::getWindowName(std::optional<WindowType> overrideType) {
  return launcher_.shell().geometry.getWindowName(overrideType);
}

void AppNeighbours::reloadAllWindows() { launcher_.shell().geometry.reloadAllWindows(); }

runtime::Task<void> AppNeighbours::windowOnTop(std::optional<std::int64_t> windowId) {
  co_await launcher_.shell().geometry.windowOnTop(windowId);
}

runtime::Task<bool> AppNeighbours::initLaunchLink() { co_return co_await launcher_.shell().connect.initLaunchLink(); }

bool AppNeighbours::handleUriLink(const std::vector<std::string>& cmdArgs) {
  return launcher_.shell().connect.handleUriLink(cmdArgs);
}

// What listenLinks returns is kept in links_, so a second call replaces the earlier result.
void AppNeighbours::listenLinks(bool handleByUi) { links_ = launcher_.shell().connect.listenLinks(handleByUi); }

runtime::Task<void> AppNeighbours::registerActiveWindow(std::int64_t windowId) {
  co_await launcher_.shell().manager.registerActiveWindow(windowId);
}

QWidget* AppNeighbours::desktopTabPage() {
  WindowShell& shell = launcher_.shell();
  desktop::pages::DesktopTabPage::Deps d;
  d.window = shell.tabWindow();
  d.registry = &launcher_.view().ui().registry();
  // The product home's settings section is the settings page, made the same way as the window's own.
  auto settings_maker = std::make_shared<std::function<QWidget*(const std::string&)>>();
  // The maker is shared because the home page needs the settings page function, which is assigned
  // only further down. The holder is empty at this point and filled before the tab page is
  // constructed, and the home page reads it only when settings are opened.
  d.home_page = [this, settings_maker]() -> QWidget* {
    // The home page's state starts the main window's hub: handler, app-ending observer, poll and links.
    if (!hub_) hub_ = std::make_unique<MainWindowHub>(launcher_);
    bridge::ParlaneImpl* core = launcher_.bind();
    // The installed product's home waits behind the readiness checklist; a copy that is not installed shows the
    // installer.
    if (!launcher_.common().isProduct() || core == nullptr) return stand_ins_->desktopTabPage();
    // An install state that cannot be read counts as not installed, so the installer is shown in
    // that case too.
    if (!core->mainIsInstalled().value_or(false)) {
      desktop::pages::VelmoraInstallerDeps installer;
      installer.core = [this] { return launcher_.bind(); };
      installer.scheduler = &launcher_.view().scheduler();
      installer.dialogs = &launcher_.windowDialogs().manager();
      installer.theme = launcher_.theme().activeTheme();
      return new desktop::pages::VelmoraInstaller(std::move(installer));
    }
    // The gate receives a function that builds the home page, not a finished page, and decides
    // itself when to call it.
    return new desktop::pages::VelmoraSetupGate(preparation(), [this, settings_maker]() -> QWidget* {
      return velmoraHome(settings_maker);
    });
  };
  d.settings_page = [this](const std::string& initial) -> QWidget* {
    // A page name that is not recognised opens the general settings instead of failing.
    const auto key = desktop::pages::settings_tab_from_name(initial).value_or(desktop::pages::SettingsTabKey::general);
    return new desktop::pages::DesktopSettingPage(settingPageDeps(), key);
  };
  *settings_maker = d.settings_page;
  bridge::ParlaneImpl* impl = launcher_.bind();
  d.product = launcher_.common().isProduct();
  d.incoming_only = impl != nullptr && impl->isIncomingOnly().value_or(false);
  d.settings_disabled = impl != nullptr && impl->isDisableSettings().value_or(false);
  // An incoming-only window switches between two sizes. The home view has a fixed size and cannot
  // be resized; leaving it for the settings applies the other size and makes the window resizable
  // again. The size is set first, then the resize rule.
  d.fit_incoming_only = [this](bool home) {
    std::unique_ptr<utils::WindowHandle> window = launcher_.shell().thisWindow();
    if (!window) return;
    const utils::WindowSize size = home ? utils::getIncomingOnlyHomeSize() : utils::getIncomingOnlySettingsSize();
    window->setSize(size.width, size.height);
    window->setResizable(!home);
  };
  d.log = [this](const std::string& line) { launcher_.write_log(line); };
  return new desktop::pages::DesktopTabPage(std::move(d));
}

// Puts together the dependencies of a settings page. The standard settings page and the product's
// preference pages each call it for a set of their own. Most entries look the core up when they
// are used, so a page built early works with the core bound at that moment and does nothing, or
// returns an empty result, when there is none.
desktop::pages::DesktopSettingPage::Deps AppNeighbours::settingPageDeps() {
  desktop::pages::DesktopSettingPage::Deps settings;
  settings.core = [this] { return launcher_.bind(); };
  settings.common = &launcher_.common();
  settings.registry = &launcher_.view().ui().registry();
  settings.scheduler = &launcher_.view().scheduler();
  settings.env = &launcher_.windowDialogs().env();
  settings.dialogs = &launcher_.windowDialogs().manager();
  // A key without a translation is shown as it is.
  settings.translate = [this](const std::string& key) { return launcher_.common().translate(key).value_or(key); };
  settings.log = [this](const std::string& line) { launcher_.write_log(line); };
  settings.open_url = [this](const std::string& url) {
    if (common::DialogEnvironment& env = launcher_.windowDialogs().env(); env.openUrl) env.openUrl(url);
  };
  settings.video_count = &launcher_.view().ui().global<models::StateGlobal>().videoConnCount;
  settings.theme_preference = [this] { return launcher_.theme().getThemeModePreference(); };
  settings.reduce_motion = [] { return platform::ui_engine::system_reduces_motion(); };
  settings.choose_theme = [this](common::ThemeMode mode) {
    // The theme change runs as a task of the view, not of account_tasks_. The lambda has no
    // captures and is given the theme and the mode as arguments, because it is gone before the
    // task ends.
    auto apply = [](common::MyTheme* theme, common::ThemeMode chosen) -> runtime::Task<void> {
      (void)co_await theme->changeDarkMode(chosen);
    };
    launcher_.view().ui().spawn(apply(&launcher_.theme(), mode));
  };
  settings.user_info = [this] {
    bridge::ParlaneImpl* core = launcher_.bind();
    return core != nullptr ? core->mainGetLocalOption("user_info").value_or(std::string()) : std::string();
  };
  settings.resolve_avatar = [this](const std::string& avatar) -> std::optional<std::string> {
    bridge::ParlaneImpl* core = launcher_.bind();
    // A missing core, an empty avatar and a failed lookup all give nullopt, so the page has a
    // single case for showing no picture.
    if (core == nullptr || avatar.empty()) return std::nullopt;
    auto resolved = core->mainResolveAvatarUrl(avatar);
    if (!resolved) return std::nullopt;
    return *resolved;
  };
  settings.set_password = [this] {
    bridge::ParlaneImpl* core = launcher_.bind();
    if (core == nullptr) return;
    common::views::WindowDialogs& dialogs = launcher_.windowDialogs();
    auto tr = [this](const std::string& key) { return launcher_.common().translate(key).value_or(key); };
    account_tasks_.add(models::setPasswordDialog(dialogs.env(), dialogs.manager(), models::set_password_core(*core, tr)));
  };
  settings.set_password_then = [this](std::function<void()> notEmpty) {
    bridge::ParlaneImpl* core = launcher_.bind();
    if (core == nullptr) return;
    common::views::WindowDialogs& dialogs = launcher_.windowDialogs();
    auto tr = [this](const std::string& key) { return launcher_.common().translate(key).value_or(key); };
    // The same dialog as in set_password, with notEmpty handed on so that the caller can continue
    // after a password has been given.
    account_tasks_.add(models::setPasswordDialog(dialogs.env(), dialogs.manager(), models::set_password_core(*core, tr),
                                                 std::move(notEmpty)));
  };
  settings.login = [this] {
    if (models::AccountDialogs* dialogs = accountDialogs()) {
      account_tasks_.add(runtime::discard_value(dialogs->loginDialog()));
    }
  };
  settings.logout = [this] {
    if (models::AccountDialogs* dialogs = accountDialogs()) dialogs->logOutConfirmDialog();
  };
  settings.reload_all_windows = [this] { reloadAllWindows(); };
  settings.service_ready = [this] {
    return launcher_.view().ui().global<models::StateGlobal>().svcStatus.get() == models::SvcStatus::ready;
  };
  settings.host = launcher_.host().channel();
  settings.display_preference_changed = [this] {
    launcher_.view().ui().spawn(launcher_.shell().wakelock.notifyDisplayPreferenceChanged());
  };
  settings.product_theme = launcher_.theme().activeTheme();
  // The checklist is made on first use: only the product has one.
  if (launcher_.common().isProduct()) settings.readiness = desktop::pages::velmora_unlock_source(preparation());
  return settings;
}

// Builds the product's settings hub from page makers, so each section is made when the hub asks
// for it. velmoraHome uses it only while a core is bound.
QWidget* AppNeighbours::velmoraSettingsHub() {
  desktop::pages::VelmoraSettingsHub::Deps hub;
  hub.theme = launcher_.theme().activeTheme();
  hub.overview_preferences = [this]() -> QWidget* {
    return desktop::pages::make_velmora_preferences(settingPageDeps(), desktop::pages::SettingsTabKey::general,
                                                    /*overview=*/true);
  };
  hub.category_body = [this](desktop::pages::VelmoraSettingsCategory category) -> QWidget* {
    // Security maps to the safety page and licenses to the about page. Every other category falls
    // through to the setup page in its settings form.
    if (category == desktop::pages::VelmoraSettingsCategory::security) {
      return desktop::pages::make_velmora_preferences(settingPageDeps(), desktop::pages::SettingsTabKey::safety,
                                                      /*overview=*/false);
    }
    if (category == desktop::pages::VelmoraSettingsCategory::licenses) {
      // The product's about page with its licences.
      return desktop::pages::make_velmora_preferences(settingPageDeps(), desktop::pages::SettingsTabKey::about,
                                                      /*overview=*/false);
    }
    std::shared_ptr<models::VelmoraPreparation> model = preparation();
    // The repair callback holds the model as a shared pointer, so the model lives at least as long
    // as the page that can start a repair.
    return new desktop::pages::VelmoraSetupPage(model, /*embedded=*/true, /*settingsPage=*/true, [model] {
      model->run(model->repairService());
    });
  };
  // The theme is copied out for the lambda below, since hub is moved away at the end and must not
  // be read afterwards.
  const common::ThemeData theme = hub.theme;
  hub.security_action = [this, theme]() -> QWidget* {
    return new desktop::pages::VelmoraSettingsUnlock(theme, desktop::pages::velmora_unlock_source(preparation()),
                                                     /*compact=*/true);
  };
  return new desktop::pages::VelmoraSettingsHub(std::move(hub));
}

// Wires the product home page. settings is the shared holder filled in desktopTabPage and serves
// as the fallback for the settings section. The shell is captured by reference in the connection
// callbacks, so it has to outlive the page.
QWidget* AppNeighbours::velmoraHome(std::shared_ptr<std::function<QWidget*(const std::string&)>> settings) {
  desktop::pages::VelmoraHomeViewDeps deps;
  WindowShell& shell = launcher_.shell();
  common::views::WindowDialogs& dialogs = launcher_.windowDialogs();
  deps.state.core = [this] { return launcher_.bind(); };
  deps.state.scheduler = &launcher_.view().scheduler();
  deps.state.env = &dialogs.env();
  deps.state.dialogs = &dialogs.manager();
  deps.state.connectionStates = [&shell] { return shell.manager.velmoraConnectionStates(); };
  deps.state.showConnection = [&shell](std::string peer) { return shell.manager.velmoraShowConnection(std::move(peer)); };
  deps.state.connect = [&shell](std::string target) { return shell.connect.connect(std::move(target)); };
  deps.state.ready = [this] { return preparation()->ready(); };
  deps.state.windowOnTop = [this] { account_tasks_.add(windowOnTop(std::nullopt)); };
  deps.state.allowBlocked = [this] { return remote_click_blocked(&launcher_); };
  deps.theme = launcher_.theme().activeTheme();
  deps.reduceMotion = platform::ui_engine::system_reduces_motion();
  deps.checkForUpdates = [this] { launcher_.checkUpdate(); };
  // The standard page stays the fallback while no core is bound (the hub's pages all need one).
  deps.settings = [this, settings]() -> QWidget* {
    // The core is checked each time settings are opened. The fallback needs both a holder and a
    // function in it; if either is missing, null is returned and there is no page.
    if (launcher_.bind() != nullptr) return velmoraSettingsHub();
    return settings && *settings ? (*settings)("") : nullptr;
  };
  deps.copy = [](const std::string& text) { QGuiApplication::clipboard()->setText(QString::fromStdString(text)); };
  deps.accountsPanel = [this]() -> QWidget* {
    return desktop::pages::make_velmora_accounts_home_panel(
        launcher_.theme().activeTheme(),
        std::make_shared<models::VelmoraAccountsCard>(launcher_.bind(), preparation(), /*embedded=*/false),
        platform::ui_engine::system_reduces_motion());
  };
  deps.preparationPage = [this]() -> QWidget* {
    std::shared_ptr<models::VelmoraPreparation> model = preparation();
    return new desktop::pages::VelmoraSetupPage(model, /*embedded=*/true, /*settingsPage=*/false, [model] {
      model->run(model->repairService());
    });
  };
  deps.settingsUnlocked = [this] { return preparation()->settingsUnlocked(); };
  deps.unlockSettings = [this] { return preparation()->unlockSettings(); };
  deps.host = launcher_.host().channel();
  deps.transferEntry = [this]() -> QWidget* {
    return new desktop::widgets::VelmoraTransferEntry(
        models::VelmoraTransfers::instance(launcher_.view().ui(), [this] { return launcher_.bind(); }));
  };
  return new desktop::pages::VelmoraHome(std::move(deps));
}

QWidget* AppNeighbours::sessionScreen(WindowType type, const runtime::Value& launchMap) {
  // Only the stand-in's record of the launch map: its placeholder page would have no owner.
  stand_ins_->last_launch_map = launchMap;
  // The root screens of the session windows; the kinds without one show their tab host itself.
  if (type == WindowType::RemoteDesktop) return new desktop::screen::DesktopRemoteScreen(launcher_.windowServices(), launchMap);
  if (type == WindowType::ViewCamera) return new desktop::screen::DesktopViewCameraScreen(launcher_.windowServices(), launchMap);
  if (type == WindowType::PortForward) {
    return new desktop::screen::DesktopPortForwardScreen(launcher_.windowServices(), launchMap);
  }
  // The remaining window types show a tab host named after their kind's root screen. A type with
  // no kind still gets a window, under the name "Unknown".
  const std::optional<SessionWindowKind> kind = sessionWindowKind(type);
  return new desktop::pages::SessionTabHost(launcher_.windowServices(), type,
                                            kind ? std::string(kind->root_screen) : std::string("Unknown"), launchMap);
}

// Wraps one page in a tab strip with a single tab that cannot be closed. The key serves as both
// the tab's identity and its visible label.
QWidget* AppNeighbours::singleTabWindow(DesktopTabType type, QWidget* page, const std::string& key) {
  DesktopTabController::Deps cd;
  cd.scheduler = &launcher_.view().scheduler();
  // The strip below takes the controller by reference, so this member keeps it alive. The registry
  // receives the same shared object, which lets other code find it.
  single_tab_ = std::make_shared<DesktopTabController>(type, std::move(cd));
  launcher_.view().ui().registry().put(single_tab_);
  desktop::widgets::TabInfo tab;
  tab.key = key;
  tab.label = key;
  tab.closable = false;
  tab.page = page;
  single_tab_->add(std::move(tab));
  desktop::widgets::DesktopTabOptions options;
  // The connection manager window differs from the others: it has no maximise button, and its
  // labels are limited to 100 instead of 200.
  options.showMaximize = type != DesktopTabType::cm;
  options.maxLabelWidth = type == DesktopTabType::cm ? 100 : 200;
  auto* holder = new QWidget();
  // The holder takes over the page's object name, so the widget returned to the caller answers to
  // the same name as the page inside it.
  holder->setObjectName(page->objectName());
  auto* column = new QVBoxLayout(holder);
  column->setContentsMargins(0, 0, 0, 0);
  column->addWidget(new desktop::widgets::DesktopTab(*single_tab_, launcher_.shell().tabWindow(), std::move(options), holder));
  return holder;
}

QWidget* AppNeighbours::desktopServerPage() {
  desktop::pages::ConnectionManagerPage::Deps d;
  d.core = launcher_.bind();
  d.scheduler = &launcher_.view().scheduler();
  d.window = launcher_.windowManager();
  d.translate = [this](const std::string& key) { return launcher_.common().translate(key).value_or(key); };
  d.terminate = [this] { launcher_.host().terminate(); };
  auto ffi = launcher_.view().ui().registry().find<models::FFI>();
  // Without a session object or a core the page is still made, but with the basic dependencies
  // only: no server model, chat, files or window actions.
  if (ffi && d.core != nullptr) {
    models::ServerModel& server = ffi->serverModel();
    d.context = &launcher_.sessionContext();
    d.server = &server;
    d.chat = &ffi->chatModel();
    d.files = &ffi->cmFileModel();
    d.tabWindow = launcher_.shell().tabWindow();
    d.product = launcher_.common().isProduct();
    d.confirmClose = [this]() -> runtime::Task<bool> {
      desktop::widgets::CloseConfirmDeps deps;
      deps.translate = [this](const std::string& key) { return launcher_.common().translate(key).value_or(key); };
      // The choice is stored through bool2option, which picks the text for this option, and the
      // core is looked up again because it may no longer be bound when the dialog is answered.
      deps.store_choice = [this](bool ask_again) {
        if (bridge::ParlaneImpl* impl = launcher_.bind()) {
          const std::string value = launcher_.common().bool2option("enable-confirm-closing-tabs", ask_again);
          account_tasks_.add(runtime::discard_value(impl->mainSetLocalOption("enable-confirm-closing-tabs", value)));
        }
      };
      co_return co_await desktop::widgets::closeConfirmDialog(launcher_.windowDialogs().manager(), std::move(deps));
    };
    std::weak_ptr<models::FFI> weak = ffi;
    d.closeGlobalSession = [weak]() -> runtime::Task<void> {
      // The callback holds the session object weakly, so the page does not keep it alive; once the
      // object is gone, closing does nothing. The strong reference is used to start the close and
      // dropped before the wait.
      if (auto owner = weak.lock()) {
        runtime::Task<void> closing = owner->close();
        owner.reset();
        co_await closing;
      }
    };
    d.microphoneMenu = [this](int64_t, QPoint at) { account_tasks_.add(microphoneMenu(at)); };
    // The window follows the client list: shown on new clients unless "hide_cm", hidden without any, closed
    // after a run of empty polls.
    models::CmWindowActions window;
    window.show = [this] { account_tasks_.add(launcher_.showCmWindow(false)); };
    window.hide = [this] { account_tasks_.add(launcher_.hideCmWindow(false)); };
    window.close = [this] {
      if (auto* manager = launcher_.windowManager()) manager->close();
    };
    // Not before the startup show has given the window its size, place and layer: shown earlier, the window is
    // hidden and shown again when its layer is set, which trades its window-system window for a new one and, when
    // the first had the focus already, leaves it in front with the focus but its widgets inactive (typing goes
    // nowhere). The startup show brings the window up and focuses it itself.
    window.bringToFront = [this] {
      if (launcher_.globals().cmWindowReady) account_tasks_.add(windowOnTop(std::nullopt));
    };
    window.minimize = [this] {
      if (auto* manager = launcher_.windowManager()) manager->minimize();
    };
    // The actions are handed over before the event listener is started below, so a client reported
    // by the first event already finds a window to show.
    server.setWindowActions(std::move(window));
    // The core's connection events reach the server model through the global session object's dispatcher.
    account_tasks_.add(ffi->ffiModel().updateEventListener(launcher_.platform().platformFFI(), ffi->sessionId().text(), ""));
  }
  auto* page = new desktop::pages::ConnectionManagerPage(std::move(d));
  // With no clients known yet, the model is asked for the present state once the page exists. If
  // there are clients already, this first read is skipped.
  if (ffi && ffi->serverModel().clients.empty()) account_tasks_.add(ffi->serverModel().updateClientState());
  return page;
}

runtime::Task<void> AppNeighbours::microphoneMenu(QPoint at) {
  // The connection manager's voice call: its input device on the manager's side.
  auto input = std::make_shared<models::AudioInput>(launcher_.sessionContext(), /*isCm=*/true, models::AudioInputUse::voiceCall);
  runtime::Task<void> loading = input->load();
  co_await loading;
  // The devices are loaded before anything is shown. An empty list ends in a message box, so no
  // empty menu appears.
  if (input->entries().empty()) {
    std::string session;
    if (auto ffi = launcher_.view().ui().registry().find<models::FFI>()) session = ffi->sessionId().text();
    common::msgBox(launcher_.windowDialogs().env(), session, "custom-nocancel-info", "Prompt", "no_audio_input_device_tip",
                   "", launcher_.windowDialogs().manager());
    co_return;
  }
  QMenu menu;
  menu.setObjectName(QStringLiteral("cmMicrophoneMenu"));
  for (const std::string& entry : input->entries()) {
    // A long device name is cut at the right to fit 220 pixels, so the visible text may be
    // incomplete. The full name is kept in the action's data and is the one passed to choose()
    // below; using the label would look for a device whose name ends in an ellipsis.
    QAction* action = menu.addAction(QFontMetrics(menu.font()).elidedText(QString::fromStdString(entry), Qt::ElideRight, 220));
    action->setCheckable(true);
    action->setChecked(entry == input->selected());
    action->setData(QString::fromStdString(entry));
  }
  // exec() runs its own event loop until an entry is picked or the menu is dismissed, so the menu
  // can live in this frame. A dismissal returns null and leaves the device as it was.
  QAction* chosen = menu.exec(at);
  if (chosen == nullptr) co_return;
  runtime::Task<void> stored = input->choose(chosen->data().toString().toStdString());
  co_await stored;
}

QWidget* AppNeighbours::installPage() {
  return singleTabWindow(DesktopTabType::install, stand_ins_->installPage(), "InstallPage");
}

}  // namespace velmora::ui::main
