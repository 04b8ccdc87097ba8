#include "velmora/ui/main/app_neighbours.hpp"

#include <QApplication>
#include <QFontMetrics>
#include <QMenu>
#include <QVBoxLayout>

#include "velmora/ui/bridge/parlane_impl.hpp"
#include "velmora/ui/common/msgbox.hpp"
#include "velmora/ui/common/remote_input_block.hpp"
#include "velmora/ui/common/views/window_dialogs.hpp"
#include "velmora/ui/runtime/task_util.hpp"
#include "velmora/ui/common/views/small_views.hpp"
#include "velmora/ui/desktop/pages/connection_manager_page.hpp"
#include "velmora/ui/desktop/pages/desktop_tab_page.hpp"
#include "velmora/ui/desktop/pages/id_password_boards.hpp"
#include "velmora/ui/desktop/pages/online_status_view.hpp"
#include "velmora/ui/desktop/pages/remote_id_box.hpp"
#include "velmora/ui/desktop/pages/velmora_setup.hpp"
#include "velmora/ui/main/launcher.hpp"
#include "velmora/ui/main/stand_in_session_page.hpp"
#include "velmora/ui/main/window_shell.hpp"
#include "velmora/ui/models/audio_input.hpp"
#include "velmora/ui/models/session_ffi.hpp"

namespace velmora::ui::main {

using desktop::widgets::DesktopTabController;
using desktop::widgets::DesktopTabType;

namespace {
// The family's page of server plans, which the status strip's setup hint opens.
constexpr const char* kServerPlansPage = "https://velmora.example/pricing";

runtime::Task<std::optional<std::string>> query_onlines(bridge::ParlaneImpl* core, std::vector<std::string> ids) {
  auto asked = core->queryOnlines(ids);
  auto answer = co_await asked;
  if (!answer) co_return answer.error().message;
  co_return std::nullopt;
}

runtime::Task<void> load_recent_peers(bridge::ParlaneImpl* core) {
  auto asked = core->mainLoadRecentPeers();
  (void)co_await asked;
}

// The product's two-button question (520 wide): true for the second button.
runtime::Task<bool> product_confirm(common::OverlayDialogManager& dialogs, std::string title, std::string body,
                                    std::string no, std::string yes) {
  using namespace common;
  auto shown = dialogs.show<bool>(
      [title, body, no, yes](DialogControls<bool>& c) {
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
  co_return result && result->value_or(false);
}

runtime::Task<void> load_lan_peers(bridge::ParlaneImpl* core) {
  auto asked = core->mainLoadLanPeers();
  (void)co_await asked;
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
}

QWidget* AppNeighbours::onlineStatus() {
  bridge::ParlaneImpl* core = launcher_.bind();
  if (core == nullptr || core->isOutgoingOnly().value_or(false) || !hub_) return nullptr;
  if (!online_status_) online_status_ = std::make_unique<models::OnlineStatusModel>(launcher_.sessionContext());
  desktop::pages::OnlineStatusView::Deps d;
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

QWidget* AppNeighbours::remoteIdBox() {
  desktop::pages::RemoteIdBox::Deps d;
  d.translate = [this](const std::string& key) { return launcher_.windowDialogs().env().tr(key); };
  d.registry = &launcher_.view().ui().registry();
  d.core = launcher_.bind();
  if (bridge::ParlaneImpl* core = d.core) {
    models::PlatformFFI& platform = launcher_.platform().platformFFI();
    auto log = [this](const std::string& line) { launcher_.windowDialogs().env().debug(line); };
    if (!recent_peers_) {
      recent_peers_ = std::make_unique<models::Peers>(&platform, models::Peers::Provider{}, "load_recent_peers",
                                                      "recent peer", log);
      lan_peers_ = std::make_unique<models::Peers>(&platform, models::Peers::Provider{}, "load_lan_peers",
                                                   "discovered peer", log);
    }
    models::AllPeersLoader::Deps s;
    s.scheduler = &launcher_.scheduler();
    s.ffi = &platform;
    s.recent = recent_peers_.get();
    s.lan = lan_peers_.get();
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
    runtime::Task<void> started = launcher_.shell().connect.connect(
        id, kind == ConnectKind::fileTransfer, kind == ConnectKind::viewCamera, kind == ConnectKind::terminal,
        kind == ConnectKind::tcpTunneling);
    account_tasks_.add(std::move(started));
  };
  return new desktop::pages::RemoteIdBox(std::move(d));
}

QWidget* AppNeighbours::idPasswordBoards() {
  bridge::ParlaneImpl* core = launcher_.bind();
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
    if (bridge::ParlaneImpl* impl = launcher_.bind()) account_tasks_.add(runtime::discard_value(impl->mainUpdateTemporaryPassword()));
  };
  d.openSettings = [this](const std::string& page) {
    desktop::pages::DesktopTabPage::onAddSetting(launcher_.view().ui().registry(), page.empty() ? "general" : page);
  };
  d.settingsDisabled = core->isDisableSettings().value_or(false);
  // The ID is read every second while the page lives.
  auto* boards = new desktop::pages::IdPasswordBoards(std::move(d));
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
  // The window's UI-engine life cycle.
  auto model = models::VelmoraPreparation::instance(launcher_.sessionContext(), std::move(hooks));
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
  launcher_.view().ui().registry().put(models::FFI::create(launcher_.sessionContext()), {}, /*permanent=*/true);
}

AppNeighbours::~AppNeighbours() {
  // The stand-ins may outlive this object (they are shared): their login hook must not reach it.
  stand_ins_->login = nullptr;
}

models::AccountDialogs* AppNeighbours::accountDialogs() {
  if (account_dialogs_) return account_dialogs_.get();
  models::AccountModels* models = accounts();
  if (models == nullptr) return nullptr;
  account_dialogs_ = std::make_unique<models::AccountDialogs>(models->env(), models->user(),
                                                              launcher_.windowDialogs().env(),
                                                              launcher_.windowDialogs().manager());
  return account_dialogs_.get();
}

models::AccountModels* AppNeighbours::accounts() {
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
    if (auto name = event.find("name"); name != event.end() && name->is_string()) {
      map["name"] = runtime::Value(name->get<std::string>());
    }
    account_tasks_.add(runtime::discard_value(launcher_.platform().platformFFI().tryHandle(std::move(map))));
  };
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

void AppNeighbours::listenLinks(bool handleByUi) { links_ = launcher_.shell().connect.listenLinks(handleByUi); }

runtime::Task<void> AppNeighbours::registerActiveWindow(std::int64_t windowId) {
  co_await launcher_.shell().manager.registerActiveWindow(windowId);
}

QWidget* AppNeighbours::desktopTabPage() {
  WindowShell& shell = launcher_.shell();
  desktop::pages::DesktopTabPage::Deps d;
  d.window = shell.tabWindow();
  d.registry = &launcher_.view().ui().registry();
  d.home_page = [this]() -> QWidget* {
    // The home page's state starts the main window's hub: handler, app-ending observer, poll and links.
    if (!hub_) hub_ = std::make_unique<MainWindowHub>(launcher_);
    bridge::ParlaneImpl* core = launcher_.bind();
    // The installed product's home waits behind the readiness checklist; a copy that is not installed shows the
    // installer.
    if (!launcher_.common().isProduct() || core == nullptr || !core->mainIsInstalled().value_or(false)) {
      return stand_ins_->desktopTabPage();
    }
    return new desktop::pages::VelmoraSetupGate(preparation(), [this] { return stand_ins_->desktopTabPage(); });
  };
  d.settings_page = [this](const std::string&) {
    // A remote controller driving this machine's mouse cannot operate the settings: the page is blocked (and
    // dimmed) while the last remote mouse input is recent, checked when the pointer enters it.
    // The check runs again when the app comes back to the foreground.
    auto check = [this] {
      bridge::ParlaneImpl* core = launcher_.bind();
      if (core == nullptr) return;
      launcher_.view().ui().spawn(common::shouldBeBlocked(*core, launcher_.view().scheduler(), settings_blocked_, true));
    };
    StandInSettingsPage::Deps settings;
    settings.preference = [this] { return launcher_.theme().getThemeModePreference(); };
    settings.theme_fixed = launcher_.common().isOptionFixed("theme").value_or(false);
    settings.choose = [this](common::ThemeMode mode) {
      auto apply = [](common::MyTheme* theme, common::ThemeMode chosen) -> runtime::Task<void> {
        (void)co_await theme->changeDarkMode(chosen);
      };
      launcher_.view().ui().spawn(apply(&launcher_.theme(), mode));
    };
    settings.translate = [this](const std::string& key) { return launcher_.common().translate(key).value_or(key); };
    settings.userInfo = [this] {
      bridge::ParlaneImpl* core = launcher_.bind();
      return core != nullptr ? core->mainGetLocalOption("user_info").value_or(std::string()) : std::string();
    };
    settings.resolveAvatar = [this](const std::string& avatar) -> std::optional<std::string> {
      bridge::ParlaneImpl* core = launcher_.bind();
      if (core == nullptr || avatar.empty()) return std::nullopt;
      auto resolved = core->mainResolveAvatarUrl(avatar);
      if (!resolved) return std::nullopt;
      return *resolved;
    };
    auto* block =
        new common::views::RemoteBlock(settings_blocked_, new StandInSettingsPage(std::move(settings)), true, check);
    new common::views::ResumeWatcher(block, check);
    return block;
  };
  bridge::ParlaneImpl* impl = launcher_.bind();
  d.product = launcher_.common().isProduct();
  d.incoming_only = impl != nullptr && impl->isIncomingOnly().value_or(false);
  d.settings_disabled = impl != nullptr && impl->isDisableSettings().value_or(false);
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

QWidget* AppNeighbours::sessionScreen(WindowType type, const runtime::Value& launchMap) {
  // Only the stand-in's record of the launch map: its placeholder page would have no owner.
  stand_ins_->last_launch_map = launchMap;
  return new StandInSessionPage(launcher_, type, launchMap);
}

QWidget* AppNeighbours::singleTabWindow(DesktopTabType type, QWidget* page, const std::string& key) {
  DesktopTabController::Deps cd;
  cd.scheduler = &launcher_.view().scheduler();
  single_tab_ = std::make_shared<DesktopTabController>(type, std::move(cd));
  launcher_.view().ui().registry().put(single_tab_);
  desktop::widgets::TabInfo tab;
  tab.key = key;
  tab.label = key;
  tab.closable = false;
  tab.page = page;
  single_tab_->add(std::move(tab));
  desktop::widgets::DesktopTabOptions options;
  options.showMaximize = type != DesktopTabType::cm;
  options.maxLabelWidth = type == DesktopTabType::cm ? 100 : 200;
  auto* holder = new QWidget();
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
  if (ffi && d.core != nullptr) {
    models::ServerModel& server = ffi->serverModel();
    d.context = &launcher_.sessionContext();
    d.server = &server;
    d.chat = &ffi->chatModel();
    d.tabWindow = launcher_.shell().tabWindow();
    d.product = launcher_.common().isProduct();
    d.confirmClose = [this]() -> runtime::Task<bool> {
      desktop::widgets::CloseConfirmDeps deps;
      deps.translate = [this](const std::string& key) { return launcher_.common().translate(key).value_or(key); };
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
    window.bringToFront = [this] { account_tasks_.add(windowOnTop(std::nullopt)); };
    window.minimize = [this] {
      if (auto* manager = launcher_.windowManager()) manager->minimize();
    };
    server.setWindowActions(std::move(window));
    // The core's connection events reach the server model through the global session object's dispatcher.
    account_tasks_.add(ffi->ffiModel().updateEventListener(launcher_.platform().platformFFI(), ffi->sessionId().text(), ""));
  }
  auto* page = new desktop::pages::ConnectionManagerPage(std::move(d));
  if (ffi && ffi->serverModel().clients.empty()) account_tasks_.add(ffi->serverModel().updateClientState());
  return page;
}

runtime::Task<void> AppNeighbours::microphoneMenu(QPoint at) {
  // The connection manager's voice call: its input device on the manager's side.
  auto input = std::make_shared<models::AudioInput>(launcher_.sessionContext(), /*isCm=*/true, models::AudioInputUse::voiceCall);
  runtime::Task<void> loading = input->load();
  co_await loading;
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
    QAction* action = menu.addAction(QFontMetrics(menu.font()).elidedText(QString::fromStdString(entry), Qt::ElideRight, 220));
    action->setCheckable(true);
    action->setChecked(entry == input->selected());
    action->setData(QString::fromStdString(entry));
  }
  QAction* chosen = menu.exec(at);
  if (chosen == nullptr) co_return;
  runtime::Task<void> stored = input->choose(chosen->data().toString().toStdString());
  co_await stored;
}

QWidget* AppNeighbours::installPage() {
  return singleTabWindow(DesktopTabType::install, stand_ins_->installPage(), "InstallPage");
}

}  // namespace velmora::ui::main
