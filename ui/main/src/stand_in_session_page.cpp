#include "velmora/ui/main/stand_in_session_page.hpp"

#include <QAction>
#include <QApplication>
#include <QAbstractButton>
#include <QClipboard>
#include <QGuiApplication>
#include <QCheckBox>
#include <QWidgetAction>
#include <QKeyEvent>
#include <QMenu>
#include <QHBoxLayout>
#include <QIcon>
#include <QLabel>
#include <QPointer>
#include <QTimer>
#include <algorithm>
#include <chrono>
#include <limits>
#include <nlohmann/json.hpp>
#include <QVBoxLayout>

#include "velmora/ui/common/copy_fingerprint.hpp"
#include "velmora/ui/common/formatters.hpp"
#include "velmora/ui/common/my_theme.hpp"
#include "velmora/ui/common/session_dialogs.hpp"
#include "velmora/ui/consts/consts.hpp"
#include "velmora/ui/runtime/method_channel.hpp"
#include "velmora/ui/desktop/widgets/action_icon.hpp"
#include "velmora/ui/desktop/widgets/velmora_icons.hpp"
#include "velmora/ui/desktop/widgets/velmora_session_menu.hpp"
#include "velmora/ui/common/views/small_views.hpp"
#include "velmora/ui/models/chat_model.hpp"
#include "velmora/ui/models/shared_states.hpp"
#include "velmora/ui/desktop/pages/port_forward_page.hpp"
#include "velmora/ui/desktop/pages/session_page.hpp"
#include "velmora/ui/desktop/pages/tab_audit.hpp"
#include "velmora/ui/desktop/pages/terminal_tab.hpp"
#include "velmora/ui/main/launcher.hpp"
#include "velmora/ui/main/stand_in_neighbours.hpp"
#include "velmora/ui/main/window_shell.hpp"
#include "velmora/ui/common/msgbox.hpp"
#include "velmora/ui/models/canvas_coords.hpp"
#include "velmora/ui/models/cursor_model.hpp"
#include "velmora/ui/models/event_json.hpp"
#include "velmora/ui/models/shared_states.hpp"
#include "velmora/ui/models/terminal_model.hpp"
#include "velmora/ui/runtime/completer.hpp"
#include "velmora/ui/runtime/timeout.hpp"
#include "velmora/ui/models/terminal_tabs.hpp"
#include "velmora/ui/models/window_method_args.hpp"
#include "velmora/platform/ui_engine/reduced_motion.hpp"

namespace velmora::ui::main {

using desktop::widgets::DesktopTabController;
using desktop::widgets::DesktopTabType;
using desktop::widgets::TabInfo;
using runtime::Task;
using runtime::Value;

DesktopTabType tabTypeOf(WindowType type) {
  switch (type) {
    case WindowType::RemoteDesktop: return DesktopTabType::remoteScreen;
    case WindowType::FileTransfer: return DesktopTabType::fileTransfer;
    case WindowType::ViewCamera: return DesktopTabType::viewCamera;
    case WindowType::PortForward: return DesktopTabType::portForward;
    case WindowType::Terminal: return DesktopTabType::terminal;
    default: return DesktopTabType::main;
  }
}

namespace {

bool session_method(const std::string& method) {
  return method == "new_remote_desktop" || method == "new_file_transfer" || method == "new_view_camera" ||
         method == "new_port_forward" || method == "new_terminal";
}

QWidget* session_placeholder(const std::string& screen, const std::string& peer) {
  QWidget* page = make_placeholder_page(screen);
  if (auto* layout = qobject_cast<QVBoxLayout*>(page->layout())) {
    auto* peer_label = new QLabel(QString::fromStdString(peer), page);
    peer_label->setObjectName(QStringLiteral("peer"));
    peer_label->setTextFormat(Qt::PlainText);  // a link names the peer: text, never markup
    peer_label->setAlignment(Qt::AlignCenter);
    layout->addWidget(peer_label);
  }
  return page;
}

// A remote-desktop or camera tab's label row: its icon, the connection's shield with the security tooltip once the
// session reported how it is connected, and its label. It follows the peer's connection and fingerprint states in
// place (the tab is not rebuilt for them).
class ConnectionTabLabel final : public QWidget {
 public:
  ConnectionTabLabel(runtime::ObjectRegistry& registry, std::string peer, bool product,
                     std::function<std::string(const std::string&)> translate,
                     std::function<const common::ThemeData&()> theme, QWidget* icon, QWidget* label)
      : registry_(registry), peer_(std::move(peer)), product_(product), translate_(std::move(translate)),
        theme_(std::move(theme)) {
    setObjectName(QStringLiteral("ConnectionTabLabel"));
    auto* row = new QHBoxLayout(this);
    row->setContentsMargins(0, 0, 0, 0);
    row->setSpacing(0);
    auto type = models::ConnectionTypeState::find(registry_, peer_);
    if (product_ && type) {
      // The product's session icon follows the session's visual state in place of the tab bar's icon.
      session_icon_ = dynamic_cast<desktop::widgets::VelmoraSessionIcon*>(icon);
      if (session_icon_ == nullptr) {
        if (icon != nullptr) icon->hide();
        session_icon_ = new desktop::widgets::VelmoraSessionIcon(theme_().brightness, type->iconState.get(), this);
      } else {
        session_icon_->setVisualState(type->iconState.get());
      }
      row->addWidget(session_icon_);
      row->addSpacing(5);
    } else if (icon != nullptr) {
      row->addWidget(icon);
      row->addSpacing(5);
    }
    shield_ = new QLabel(this);
    shield_->setObjectName(QStringLiteral("connectionIcon"));
    shield_->setFixedSize(18, 18);
    row->addWidget(shield_);
    row->addSpacing(8);
    label_ = label;
    if (label != nullptr) row->addWidget(label);
    if (product_) {
      // The product's label text, once the session names itself: one line, cut at 200 wide, whole in its tooltip.
      product_label_ = new QLabel(this);
      product_label_->setObjectName(QStringLiteral("productTabLabel"));
      product_label_->setTextFormat(Qt::PlainText);
      product_label_->hide();
      row->addWidget(product_label_);
    }
    if (type) {
      for (runtime::Observable<std::string>* field : {&type->secureType, &type->directType, &type->streamType}) {
        subscriptions_.push_back(field->listen([this](const std::string&) { refresh(); }));
      }
      if (product_) {
        for (runtime::Observable<std::string>* field : {&type->sessionName, &type->iconState}) {
          subscriptions_.push_back(field->listen([this](const std::string&) { refreshProduct(); }));
        }
      }
    }
    if (auto fingerprint = models::FingerprintState::find(registry_, peer_)) {
      subscriptions_.push_back(fingerprint->listen([this](const std::string&) { refresh(); }));
    }
    refresh();
    refreshProduct();
  }
  QString connectionTooltip() const { return shield_->toolTip(); }

 private:
  void refreshProduct() {
    auto type = models::ConnectionTypeState::find(registry_, peer_);
    if (!product_ || !type) return;
    if (session_icon_ != nullptr && session_icon_->visualState() != type->iconState.get()) {
      session_icon_->setVisualState(type->iconState.get());
    }
    const QString text = QString::fromStdString(type->sessionName.get());
    const bool own = !text.isEmpty();
    if (own) {
      if (label_ != nullptr) product_label_->setPalette(label_->palette());  // the tab bar's selected or not colour
      product_label_->setText(product_label_->fontMetrics().elidedText(text, Qt::ElideRight, 200));
      product_label_->setToolTip(common::views::plain_tooltip(text));  // the peer names itself: text, not markup
      product_label_->setMaximumWidth(200);
    }
    product_label_->setVisible(own);
    if (label_ != nullptr) label_->setVisible(!own);
  }

  void refresh() {
    auto type = models::ConnectionTypeState::find(registry_, peer_);
    const bool known = type && type->isValid();
    shield_->setVisible(known);
    if (!known) return;
    const bool secure = type->secureType.get() == "secure";
    const bool direct = type->directType.get().empty();
    auto fingerprint = models::FingerprintState::find(registry_, peer_);
    shield_->setToolTip(QString::fromStdString(common::connectionTooltip(
        secure, direct, type->streamType.get(), fingerprint ? fingerprint->get() : std::string(), product_, translate_)));
    const common::ThemeData& theme = theme_();
    shield_->setPixmap(desktop::widgets::symbol_pixmap(
        "shield", 18, secure ? theme.colorScheme.primary : theme.colorScheme.error));
  }

  runtime::ObjectRegistry& registry_;
  std::string peer_;
  bool product_;
  std::function<std::string(const std::string&)> translate_;
  std::function<const common::ThemeData&()> theme_;
  QLabel* shield_ = nullptr;
  QWidget* label_ = nullptr;
  QLabel* product_label_ = nullptr;
  desktop::widgets::VelmoraSessionIcon* session_icon_ = nullptr;
  std::vector<runtime::Subscription> subscriptions_;
};

// The tab menu's look: in the product 224 wide with entries 40 high inset 12 and each entry's symbol (the close in
// the error colour), else entries 20 high inset 8 on the left and 5 on the right; dividers 12 high, the accent for
// the entry under the pointer.
void styleTabMenu(QMenu& menu, bool product, const common::ThemeData& theme) {
  if (product) {
    static const std::map<QString, const char*> kSymbols = {
        {QStringLiteral("Hide Toolbar"), "eyeOff"},          {QStringLiteral("Show Toolbar"), "eye"},
        {QStringLiteral("Move tab to new window"), "window"}, {QStringLiteral("Restart remote device"), "refresh"},
        {QStringLiteral("Insert Lock"), "lock"},              {QStringLiteral("Insert Ctrl + Alt + Del"), "keyboard"},
        {QStringLiteral("Close"), "close"}};
    const QList<QAction*> actions = menu.actions();
    for (QAction* action : actions) {
      if (action->isSeparator()) continue;
      // Each entry carries its untranslated label as its data.
      const auto found = kSymbols.find(action->data().toString());
      if (found == kSymbols.end()) continue;
      const bool destructive = std::string(found->second) == "close";
      action->setIcon(QIcon(desktop::widgets::symbol_pixmap(
          found->second, 18, destructive ? theme.colorScheme.error : desktop::widgets::Argb{0xFF2C8CFF})));
    }
  }
  menu.setStyleSheet(product ? QStringLiteral("QMenu { min-width: 224px; } QMenu::item { padding: 11px 12px; }"
                                              "QMenu::separator { height: 1px; margin: 6px 0; }"
                                              "QMenu::item:selected { color: #2C8CFF; }")
                             : QStringLiteral("QMenu::item { padding: 1px 5px 1px 8px; }"
                                              "QMenu::separator { height: 1px; margin: 6px 0; }"
                                              "QMenu::item:selected { color: #2C8CFF; }"));
}

// A tab-menu entry that sends the session one remote key action (lock the screen, Ctrl+Alt+Del); the menu closes
// on the press as for every action.
void remoteMenuEntry(QMenu& menu, const char* key, const QString& label, bridge::ParlaneImpl* core,
                     const bridge::SessionId& session,
                     bridge::CoreFuture<void> (bridge::ParlaneImpl::*call)(const bridge::SessionId&)) {
  QAction* entry = menu.addAction(label);
  entry->setData(QString::fromLatin1(key));
  QObject::connect(entry, &QAction::triggered, &menu, [core, session, call] {
    if (core == nullptr) return;
    bridge::CoreFuture<void> sent = (core->*call)(session);
  });
}

// A window method's arguments as its log line shows them (secrets of a JSON object masked).
std::string logged_arguments(const Value& arguments) {
  if (!arguments.as_string()) return arguments.is_null() ? std::string("null") : std::string("(not text)");
  return models::maskedWindowArguments(*arguments.as_string());
}

}  // namespace

StandInSessionPage::StandInSessionPage(Launcher& launcher, WindowType type, const Value& launchMap, QWidget* parent)
    : QWidget(parent), launcher_(launcher), type_(type) {
  setObjectName(QStringLiteral("StandInSessionPage"));
  WindowShell& shell = launcher_.shell();
  DesktopTabController::Deps cd;
  cd.scheduler = &launcher_.view().scheduler();
  cd.log = [this](const std::string& line) { launcher_.write_log(line); };
  controller_ = std::make_shared<DesktopTabController>(tabTypeOf(type), std::move(cd));
  launcher_.view().ui().registry().put(controller_);
  controller_->onRemoved = [this](int, const std::string& removed) {
    terminal_launch_.erase(removed);
    toolbar_states_.erase(removed);
    if (type_ == WindowType::RemoteDesktop) updateRemoteCount();
    // The window goes with its last tab; the close rules below then have nothing to ask.
    if (controller_->length() == 0) tasks_.add(bar_->onClose());
  };
  if (type == WindowType::RemoteDesktop) {
    models::RemoteCountState::init(launcher_.view().ui().registry());
    if (!launchMap.string_at("id", "").empty()) {
      // The selected tab's session is the core's current one, its label titles the window and its chat counts as
      // read.
      controller_->onSelected = [this](const std::string& key) {
        if (auto* page = dynamic_cast<desktop::pages::SessionPage*>(controller_->pageOf(key))) {
          if (bridge::ParlaneImpl* impl = launcher_.bind()) {
            tasks_.add(runtime::discard_value(impl->setCurSessionId(page->session().sessionId())));
          }
        }
        if (const std::optional<std::int64_t> id = launcher_.globals().currentWindowId) {
          if (auto window = launcher_.shell().manager.windows().controller(*id)) {
            window->setTitle(launcher_.shell().geometry.getWindowNameWithId(key));
          }
        }
        models::UnreadChatCountState::set(launcher_.view().ui().registry(), key, 0);
      };
    }
  }
  if (type == WindowType::Terminal || type == WindowType::FileTransfer || type == WindowType::PortForward) {
    // The window is titled after its selected tab.
    controller_->onSelected = [this](const std::string& key) {
      const std::optional<std::int64_t> id = launcher_.globals().currentWindowId;
      if (!id) return;
      if (auto window = launcher_.shell().manager.windows().controller(*id)) {
        window->setTitle(launcher_.shell().geometry.getWindowNameWithId(key));
      }
    };
  }
  if (type == WindowType::Terminal) {
    // One terminal session per peer, shared by the peer's tabs; its dialogs are drawn over the window.
    Launcher* owner = &launcher_;
    models::TerminalConnectionManager::Hooks hooks;
    hooks.open = [owner](const std::string& peer, const models::TerminalConnectParams& params) {
      models::SessionContext& context = owner->sessionContext();
      std::shared_ptr<models::FFI> connection = models::FFI::create(context);
      connection->dialogManager().keyState().setRootOverlay(
          [owner] { return owner->windowDialogs().manager().keyState().state(); });
      models::initSharedStates(context.registry, peer);
      models::ConnectionTypeState::init(context.registry, peer);
      models::StartOptions start;
      start.isTerminal = true;
      start.password = params.password;
      start.isSharedPassword = params.isSharedPassword;
      start.forceRelay = params.forceRelay;
      start.connToken = params.connToken;
      connection->start(peer, std::move(start));
      return connection;
    };
    hooks.close = [owner](std::shared_ptr<models::FFI> connection) {
      models::SessionContext& context = owner->sessionContext();
      connection->dialogManager().dismissAll();
      models::removeSharedStates(context.registry, connection->id());
      models::ConnectionTypeState::remove(context.registry, connection->id());
      // The close goes on after the tab: the task holds the session object until the core has closed it.
      context.run([](std::shared_ptr<models::FFI> held) -> Task<void> { co_await held->close(true); }(std::move(connection)));
    };
    hooks.log = [owner](const std::string& line) { owner->write_log(line); };
    terminal_connections_ =
        std::make_shared<models::TerminalConnectionManager>(launcher_.view().ui().registry(), std::move(hooks));
  }
  desktop::widgets::DesktopTabOptions options;
  options.labelGetter = [&shell](const std::string& label) { return shell.tabLabel(label); };
  if (type == WindowType::Terminal) options.tabMenuBuilder = [this](const std::string& key) { return terminalTabMenu(key); };
  options.onWindowCloseButton = [this] { return onWindowCloseButton(); };
  if (type != WindowType::Terminal) {
    // "New Connection" at the end of the strip brings the main window to the front.
    options.tail = desktop::widgets::makeAddButton(
        [this](const std::string& key) { return launcher_.common().translate(key).value_or(key); }, shell.manager,
        tasks_, common::MyTheme::tabbar(launcher_.theme().activeTheme()));
  } else {
    // "New tab" at the end of the strip: another terminal of the selected tab's peer.
    desktop::widgets::ActionIconOptions add;
    add.message = launcher_.common().translate("New tab").value_or("New tab");
    add.symbol = desktop::widgets::font_symbol("Tabbar", 0xE664).value_or("plus");
    add.theme = common::MyTheme::tabbar(launcher_.theme().activeTheme());
    add.onTap = [this] { addNewTerminalForCurrentPeer(); };
    auto* button = new desktop::widgets::ActionIcon(std::move(add));
    button->setObjectName(QStringLiteral("addButton"));
    options.tail = button;
  }
  if (type == WindowType::RemoteDesktop) {
    options.tabMenuBuilder = [this](const std::string& key) { return tabMenu(key); };
  }
  if (type == WindowType::RemoteDesktop || type == WindowType::ViewCamera) {
    Launcher* owner = &launcher_;
    const bool session_icon = type == WindowType::RemoteDesktop && launcher_.common().isProduct();
    options.tabBuilder = [owner, session_icon](const std::string& key, QWidget* icon, QWidget* label,
                                    desktop::widgets::TabThemeConf) -> QWidget* {
      // The product's remote-session tab shows the session icon (the tab hides the plain icon it is not given).
      if (session_icon) icon = new desktop::widgets::VelmoraSessionIcon(owner->theme().activeTheme().brightness);
      return new ConnectionTabLabel(
          owner->view().ui().registry(), key, owner->common().isProduct(),
          [owner](const std::string& text) { return owner->common().translate(text).value_or(text); },
          [owner]() -> const common::ThemeData& { return owner->theme().activeTheme(); }, icon, label);
    };
  }
  auto* column = new QVBoxLayout(this);
  column->setContentsMargins(0, 0, 0, 0);
  bar_ = new desktop::widgets::DesktopTab(*controller_, shell.tabWindow(), std::move(options), this);
  column->addWidget(bar_);
  shell.manager.setMethodHandler([this](std::string method, Value arguments, std::int64_t from) {
    return handleCounted(std::move(method), std::move(arguments), from);
  });
  if (type == WindowType::Terminal) {
    // An administrator terminal asked for with "--terminal-admin" is this window's: a later terminal is not one.
    if (bridge::ParlaneImpl* impl = launcher_.bind()) {
      terminal_admin_ = impl->mainGetEnv(utils::kTerminalAdminVariable).value_or("") == "Y";
      if (terminal_admin_) (void)impl->mainSetEnv(utils::kTerminalAdminVariable, "");
    }
    qApp->installEventFilter(this);
  }
  // A session's "close connection" closes its tab (the selected one when no peer is named).
  common::DialogEnvironment& env = launcher_.windowDialogs().env();
  env.closeTab = [this](std::optional<std::string> id) -> velmora::Result<void, std::string> {
    // In a terminal window the connection's end takes every tab and the window with it.
    if (type_ == WindowType::Terminal) {
      tasks_.add(closeWindowFromConnection());
      return {};
    }
    controller_->closeBy(std::move(id));
    return {};
  };
  if (type == WindowType::RemoteDesktop && launcher_.common().isProduct()) {
    if (const std::optional<std::int64_t> id = launcher_.globals().currentWindowId) {
      tab_drag_ = std::make_unique<models::VelmoraTabDrag>(launcher_.view().messenger());
      tasks_.add(tab_drag_->registerWindow(*id));
      controller_->onTabDragStart = [this](const std::string& key, const std::string& label) {
        // One drag at a time: the app answers one "start" per window.
        if (tab_drag_running_) return;
        tab_drag_running_ = true;
        tasks_.add(dragTab(key, label));
      };
    }
  }
  tasks_.add(addSession(launchMap, /*at_start=*/true));
  if (type == WindowType::RemoteDesktop) updateRemoteCount();
}

Task<void> StandInSessionPage::dragTab(std::string key, std::string label) {
  struct Ended {
    bool& running;
    ~Ended() { running = false; }
  } ended{tab_drag_running_};
  runtime::Task<std::optional<std::int64_t>> dragging = tab_drag_->start(label);
  const std::optional<std::int64_t> target = co_await dragging;
  const std::optional<std::int64_t> own = launcher_.globals().currentWindowId;
  if (!target || !own || *target == *own) co_return;
  // The tab may have closed while the drag ran: then there is nothing to hand over.
  auto* page = dynamic_cast<desktop::pages::SessionPage*>(controller_->pageOf(key));
  if (page == nullptr) co_return;
  const std::string request = models::velmoraTabTransferRequest(key, page->session().sessionId().text(), *own);
  runtime::Task<runtime::Reply> asking =
      launcher_.shell().manager.windows().invokeMethod(*target, "velmora_merge_remote_tab", runtime::Value(request));
  const runtime::Reply answer = co_await asking;
  if (!answer.is_success() || answer.value().as_bool() == nullptr || !*answer.value().as_bool()) {
    launcher_.write_log("velmora_merge_remote_tab to window " + std::to_string(*target) + " refused: " +
                        answer.debug_string());
  }
}

StandInSessionPage::~StandInSessionPage() {
  if (type_ == WindowType::Terminal) qApp->removeEventFilter(this);
  tasks_.cancel_all();
  // The tab bar holds the controller by reference: it (and the pages below it) go first, while the controller,
  // which the members release before the widget's children are deleted, still exists.
  controller_->onRemoved = nullptr;
  controller_->onSelected = nullptr;
  controller_->onTabDragStart = nullptr;
  if (tab_drag_) tab_drag_->unregisterNow();
  delete bar_;
  bar_ = nullptr;
  launcher_.view().ui().registry().remove<DesktopTabController>();
}

Task<void> StandInSessionPage::addSession(Value launch, bool at_start) {
  const std::string peer = launch.string_at("id", "");
  if (peer.empty()) co_return;
  WindowShell& shell = launcher_.shell();
  const std::size_t before = static_cast<std::size_t>(controller_->length());
  // A terminal tab is one terminal of its peer: keyed and labelled with its number in this window.
  std::string key = peer;
  std::string label = peer;
  int32_t terminal_id = 1;
  if (type_ == WindowType::Terminal) {
    std::optional<int32_t> given;
    if (const Value* t = launch.find("terminalId"); t != nullptr && t->is_int()) {
      const std::int64_t n = *t->as_int();
      if (n >= 1 && n <= std::numeric_limits<int32_t>::max()) {
        given = static_cast<int32_t>(n);
      } else {
        launcher_.write_log("[TerminalTabPage] Invalid terminalId " + std::to_string(n) + " for " + peer);
      }
    }
    terminal_id = terminal_ids_.take(given);
    key = models::terminalTabKey(peer, terminal_id);
    std::string alias;
    if (bridge::ParlaneImpl* impl = launcher_.bind()) alias = impl->mainGetPeerOptionSync(peer, "alias").value_or("");
    label = models::terminalTabLabel(alias, peer, terminal_id);
  }
  if (controller_->indexOf(key) >= 0) {
    controller_->jumpToByKey(key);
  } else {
    TabInfo tab;
    tab.key = key;
    tab.label = label;
    const auto kind = sessionWindowKind(type_);
    const std::string screen = kind ? std::string(kind->root_screen) : std::string("Unknown");
    if (type_ == WindowType::Terminal) {
      // The tab's terminal runs on its peer's shared connection; launch parameters count only for a new one.
      const models::StartOptions given = desktop::pages::start_options_of(launch, false, false);
      const models::TerminalConnectParams params{given.password, given.isSharedPassword, given.forceRelay,
                                                 given.connToken};
      auto* terminal = new desktop::pages::TerminalTab(
          launcher_.sessionContext(), terminal_connections_, peer, params, terminal_id,
          [this] { (void)common::closeConnection(launcher_.windowDialogs().env()); });
      // The remote shell ended: the tab goes without the end-of-connection note or a clean-up decision. The removal
      // deletes the tab: it runs from the application's queue, not from inside it.
      terminal->onClosed = [this, key] {
        QPointer<StandInSessionPage> self(this);
        QTimer::singleShot(0, this, [self, key] {
          if (self) self->controller_->closeBy(key);
        });
      };
      // The peer's other kept terminals come back as tabs, as a restore request to this window would bring them.
      terminal->onPersistentSessions = [this, peer](const std::vector<int32_t>& ids) {
        const std::string request = nlohmann::json{{"peer_id", peer}, {"persistent_sessions", ids}}.dump();
        const std::int64_t own = launcher_.globals().currentWindowId.value_or(0);
        tasks_.add(runtime::discard_value(handle("restore_terminal_sessions", Value(request), own)));
      };
      tab.page = terminal;
    } else if (type_ == WindowType::PortForward) {
      // Each tab takes the RDP flag of its own launch, so tunnel and RDP tabs share a window.
      Launcher* launcher = &launcher_;
      tab.page = new desktop::pages::PortForwardPage(
          launcher_.sessionContext(), peer, desktop::pages::start_options_of(launch, false, false),
          [launcher](const std::string& text) { return launcher->common().translate(text).value_or(text); });
    } else if (type_ == WindowType::RemoteDesktop || type_ == WindowType::ViewCamera ||
               type_ == WindowType::FileTransfer) {
      // The tab runs its session against the core; its dialogs are drawn over the window.
      Launcher* launcher = &launcher_;
      models::StartOptions start =
          desktop::pages::start_options_of(launch, type_ == WindowType::ViewCamera, type_ == WindowType::FileTransfer);
      start.isTerminal = type_ == WindowType::Terminal;
      tab.page = new desktop::pages::SessionPage(
          launcher_.sessionContext(), screen, peer, std::move(start),
          [launcher] { return launcher->windowDialogs().manager().keyState().state(); },
          &launcher_.platform().platformFFI(), nullptr, desktop::pages::launch_session_id(launch), terminal_id);
    } else {
      tab.page = session_placeholder(screen, peer);
    }
    if (type_ == WindowType::RemoteDesktop || type_ == WindowType::ViewCamera) {
      enablePanels(*static_cast<desktop::pages::SessionPage*>(tab.page.data()));
      attachToolbar(*static_cast<desktop::pages::SessionPage*>(tab.page.data()), key);
    }
    if (type_ == WindowType::RemoteDesktop) {
      // The page's first frame selects it as the tab bar would (current session, title, chat read).
      QPointer<StandInSessionPage> self(this);
      static_cast<desktop::pages::SessionPage*>(tab.page.data())
          ->session()
          .imageModel()
          .callbacksOnFirstImage.push_back([self, key](const std::string&) {
            if (self && self->controller_->onSelected) self->controller_->onSelected(key);
          });
      // The remote page lies on black: its text is drawn light (the window's theme sets text colours by style).
      tab.page->setStyleSheet(QStringLiteral("QLabel { color: #E0E0E0; background: transparent; }"));
    }
    if (type_ == WindowType::Terminal) terminal_launch_[key] = launch;
    if (type_ == WindowType::Terminal) {
      tab.closeHandler = [this, key] { tasks_.add(closeTerminalTab(key)); };
    } else if (dynamic_cast<desktop::pages::SessionPage*>(tab.page.data()) != nullptr) {
      // A session tab's close button asks for the end-of-connection note first when the session wants one;
      // keeping the connection keeps the tab.
      tab.closeHandler = [this, key] { tasks_.add(closeTab(key)); };
    } else {
      tab.closeHandler = [this, key] { controller_->closeBy(key); };
    }
    controller_->add(std::move(tab));
  }
  if (at_start) co_return;  // the launcher places and shows the window it starts
  const std::optional<std::int64_t> id = launcher_.globals().currentWindowId;
  if (!id) co_return;
  if (type_ == WindowType::RemoteDesktop || type_ == WindowType::ViewCamera) {
    std::optional<std::int64_t> display;
    if (const Value* d = launch.find("display"); d && d->is_int()) display = *d->as_int();
    const std::optional<utils::ScreenRect> rect = utils::WindowGeometry::parseParamScreenRect(launch);
    co_await shell.geometry.setNewConnectWindowFrame(*id, peer, before, type_, display, rect);
  }
  // The window comes to the front with its new session; the main window then counts it as shown again (a window
  // the user closed, hidden for reuse, is shown again by a session sent to it as a tab).
  co_await shell.geometry.windowOnTop(*id);
}

void StandInSessionPage::enablePanels(desktop::pages::SessionPage& page) {
  Launcher* launcher = &launcher_;
  desktop::pages::SessionPanelsDeps deps;
  deps.positions = launcher_.neighbours().draggablePositions();
  deps.theme = [launcher]() -> const common::ThemeData& { return launcher->theme().activeTheme(); };
  deps.translate = [launcher](const std::string& key) { return launcher->common().translate(key).value_or(key); };
  common::views::QtOverlay::Look look;
  look.theme = deps.theme;
  look.product = [launcher] { return launcher->common().isProduct(); };
  look.icon = [](const std::string& symbol, int size, QColor colour) {
    return desktop::widgets::symbol_pixmap(symbol, size, colour.rgba());
  };
  look.openUrl = launcher_.windowDialogs().env().openUrl;
  look.reduceMotion = [] { return platform::ui_engine::system_reduces_motion(); };
  deps.dialogLook = std::move(look);
  deps.storeUiOption = [launcher](const std::string& key, const std::string& value) {
    if (bridge::ParlaneImpl* impl = launcher->bind()) runtime::start_detached(impl->setLocalUiOption(key, value));
  };
  page.enablePanels(std::move(deps));
  // The session's chat reaches the window: a message for a tab not selected counts as unread, a minimised window
  // comes to the front with the tab instead.
  models::ChatWindowHooks& hooks = page.session().chatModel().hooks;
  hooks.isTabSelected = [this](const std::string& id) {
    const auto& state = controller_->state();
    return state.selected >= 0 && static_cast<std::size_t>(state.selected) < state.tabs.size() &&
           state.tabs[static_cast<std::size_t>(state.selected)].key == id;
  };
  hooks.isWindowMinimized = [this] { return launcher_.shell().state.isMinimized; };
  hooks.showTab = [this](const std::string& id) {
    controller_->jumpToByKey(id);
    tasks_.add(launcher_.shell().geometry.windowOnTop(launcher_.globals().currentWindowId));
  };
}

namespace {

// The host's work area remembered at full-screen entry ("getMacOSWorkAreaSize"); none without a host or an answer.
Task<std::optional<common::widgets::Size2>> ask_work_area(runtime::Messenger* messenger) {
  if (messenger == nullptr) co_return std::nullopt;
  runtime::MethodChannel host(*messenger, runtime::MessengerEnd::kUi, std::string(consts::kHostChannelName));
  Task<runtime::Reply> asking = host.invoke_method("getMacOSWorkAreaSize");
  const runtime::Reply reply = co_await asking;
  if (!reply.is_success()) co_return std::nullopt;
  co_return desktop::widgets::workAreaFromReply(reply.value());
}

}  // namespace

void StandInSessionPage::attachToolbar(desktop::pages::SessionPage& page, const std::string& key) {
  std::shared_ptr<desktop::widgets::ToolbarState>& state = toolbar_states_[key];
  if (!state) {
    state = std::make_shared<desktop::widgets::ToolbarState>(
        launcher_.bind(), [this](const std::string& line) { launcher_.write_log(line); });
  }
  Launcher* launcher = &launcher_;
  QPointer<desktop::pages::SessionPage> guarded(&page);
  const std::string peer = page.session().id();
  desktop::widgets::RemoteToolbarHooks hooks;
  hooks.setFullscreen = [launcher](bool on) { launcher->shell().state.setFullscreen(on); };
  hooks.closeSession = [this, key] { tasks_.add(closeTab(key)); };
  hooks.toggleChat = [guarded] {
    if (!guarded || guarded->panels() == nullptr) return;
    if (auto* button = qobject_cast<QAbstractButton*>(guarded->panels()->chatButton())) button->click();
  };
  hooks.workArea = [launcher] { return ask_work_area(launcher->sessionContext().messenger); };
  common::widgets::ControlHooks& controls = hooks.controls;
  controls.clipboardText = []() -> std::optional<std::string> {
    const QString text = QGuiApplication::clipboard()->text();
    if (text.isEmpty()) return std::nullopt;
    return text.toStdString();
  };
  controls.showSetOsPassword = [this, launcher, guarded](bool login, std::function<void()> onClose) {
    if (!guarded) return;
    tasks_.add(common::showSetOSPassword(launcher->windowDialogs().env(), guarded->session().sessionId().text(), login,
                                         guarded->session().dialogManager(),
                                         login ? std::optional<std::string>(std::string()) : std::nullopt,
                                         std::move(onClose)));
  };
  controls.showRestart = [this, launcher, guarded, peer] {
    if (!guarded) return;
    const models::PeerInfo& pi = guarded->session().ffiModel().pi;
    tasks_.add(common::showRestartRemoteDevice(launcher->windowDialogs().env(), {pi.username, pi.hostname}, peer,
                                               guarded->session().sessionId().text(), guarded->session().dialogManager()));
  };
  controls.showRequestElevation = [launcher, guarded] {
    if (!guarded) return;
    common::showRequestElevationDialog(launcher->windowDialogs().env(), guarded->session().sessionId().text(),
                                       guarded->session().dialogManager());
  };
  controls.showSwitchSides = [launcher, guarded, peer] {
    if (!guarded) return;
    common::showConfirmSwitchSidesDialog(launcher->windowDialogs().env(), guarded->session().sessionId().text(), peer,
                                         guarded->session().dialogManager());
  };
  controls.loginDialog = [launcher] { return launcher->neighbours().loginDialog(); };
  controls.refreshCurrentUser = [this, launcher] {
    tasks_.add([](Launcher* l) -> Task<void> {
      auto asking = l->shell().manager.call(WindowType::Main, "refresh_current_user", Value(std::string()));
      (void)co_await asking;
    }(launcher));
  };
  controls.connect = [this, launcher, peer](const std::string& kind, std::optional<std::string> token) {
    tasks_.add(launcher->shell().connect.connectMainDesktop(peer, std::nullopt, kind == "file", false, kind == "tunnel",
                                                            kind == "terminal", kind == "camera", std::nullopt,
                                                            std::nullopt, std::move(token)));
  };
  page.attachToolbar(state, std::move(hooks));
}

Task<void> StandInSessionPage::closeTab(std::string key) {
  const bool kept = co_await desktop::pages::desktopTryShowTabAuditDialogCloseCancelled(
      launcher_.windowDialogs().env(), key, *controller_);
  if (!kept) controller_->closeBy(key);
}

Task<Value> StandInSessionPage::handlePortForward(std::string method, Value arguments) {
  // The port-forward window answers its own three methods; the session queries of the other windows get nothing.
  if (method == "new_port_forward") {
    co_await launcher_.shell().geometry.windowOnTop(launcher_.globals().currentWindowId);
    const std::string text = arguments.as_string() ? *arguments.as_string() : std::string();
    auto decoded = models::decode_json_value(text);
    if (!decoded || !decoded->is_map()) co_return Value();
    const std::string peer = decoded->string_at("id", "");
    if (controller_->indexOf(peer) >= 0) {
      // The existing tab stays as it is, unselected, whatever this call's RDP flag.
      launcher_.write_log("port forward " + peer + " exists");
      co_return Value();
    }
    Task<void> adding = addSession(std::move(*decoded), /*at_start=*/true);
    co_await adding;
  } else if (method == "onDestroy") {
    controller_->clear();
  } else if (method == "rebuild") {
    launcher_.shell().geometry.reloadCurrentWindow();
  }
  co_return Value();
}

Task<bool> StandInSessionPage::onWindowCloseButton() {
  if (type_ == WindowType::PortForward) {
    // Forwards end with their window: nothing to confirm, no end-of-connection note.
    controller_->clear();
    co_return true;
  }
  const bool terminal = type_ == WindowType::Terminal;
  if (controller_->length() == 1 &&
      (terminal || dynamic_cast<desktop::pages::SessionPage*>(controller_->state().tabs.front().page.data()) != nullptr)) {
    // The one session may ask for its end-of-connection note, whose Cancel keeps the window.
    const std::string key = controller_->state().tabs.front().key;
    if (co_await desktop::pages::desktopTryShowTabAuditDialogCloseCancelled(launcher_.windowDialogs().env(), key,
                                                                            *controller_)) {
      co_return false;
    }
  }
  if (controller_->length() < 2) {
    if (terminal) {
      co_await closeAllTerminalTabs();
    } else {
      controller_->clear();
    }
    co_return true;
  }
  const bool confirm = launcher_.common().mainGetLocalBoolOptionSync("enable-confirm-closing-tabs").value_or(true);
  if (!confirm) {
    if (terminal) {
      co_await closeAllTerminalTabs();
    } else {
      controller_->clear();
    }
    co_return true;
  }
  desktop::widgets::CloseConfirmDeps deps;
  deps.translate = [this](const std::string& key) { return launcher_.common().translate(key).value_or(key); };
  deps.store_choice = [this](bool ask_again) {
    if (bridge::ParlaneImpl* impl = launcher_.bind()) {
      const std::string value = launcher_.common().bool2option("enable-confirm-closing-tabs", ask_again);
      tasks_.add([](bridge::CoreFuture<void> call) -> Task<void> { (void)co_await std::move(call); }(
          impl->mainSetLocalOption("enable-confirm-closing-tabs", value)));
    }
  };
  const bool confirmed = co_await desktop::widgets::closeConfirmDialog(launcher_.windowDialogs().manager(), std::move(deps));
  if (confirmed && terminal) {
    co_await closeAllTerminalTabs();
  } else if (confirmed) {
    controller_->clear();
  }
  co_return confirmed;
}

void StandInSessionPage::updateRemoteCount() {
  if (auto count = models::RemoteCountState::find(launcher_.view().ui().registry())) count->set(controller_->length());
}

Task<Value> StandInSessionPage::handleCounted(std::string method, Value arguments, std::int64_t from) {
  // The queries and the merge leave the count as it is; every other call of a remote-desktop window ends with it.
  static const std::set<std::string> kUncounted = {"active_session", "active_display_session", "get_remote_list",
                                                   "velmora_connection_states", "get_session_id_list",
                                                   "velmora_merge_remote_tab"};
  const bool counted = type_ == WindowType::RemoteDesktop && !kUncounted.contains(method);
  Task<Value> answering = handle(std::move(method), std::move(arguments), from);
  Value answer = co_await answering;
  if (counted) updateRemoteCount();
  co_return answer;
}

Task<Value> StandInSessionPage::handle(std::string method, Value arguments, std::int64_t from) {
  WindowShell& shell = launcher_.shell();
  const std::optional<std::int64_t> own_id = launcher_.globals().currentWindowId;
  if (type_ == WindowType::Terminal) {
    launcher_.write_log("[Remote Terminal] call " + method + " with args " + logged_arguments(arguments) +
                        " from window " + std::to_string(from));
  } else if ((type_ == WindowType::RemoteDesktop && method != "velmora_merge_remote_tab") ||
             type_ == WindowType::ViewCamera) {
    launcher_.write_log(std::string(type_ == WindowType::RemoteDesktop ? "[Remote Page]" : "[View Camera Page]") +
                        " call " + method + " with args " + logged_arguments(arguments) + " from window " +
                        std::to_string(from));
  } else if (type_ == WindowType::PortForward) {
    launcher_.write_log("[Port Forward] call " + method + " with args " + logged_arguments(arguments) +
                        " from window " + std::to_string(from));
  } else if (type_ == WindowType::FileTransfer) {
    launcher_.write_log("[FileTransfer] call " + method + " with args " + logged_arguments(arguments) +
                        " from window " + std::to_string(from) + " to " + (own_id ? std::to_string(*own_id) : "?"));
  }
  if (type_ == WindowType::PortForward) {
    Task<Value> answering = handlePortForward(std::move(method), std::move(arguments));
    co_return co_await answering;
  }
  if (method == "onDestroy" && (type_ == WindowType::Terminal || type_ == WindowType::FileTransfer)) {
    // The window empties (the pages close their sessions) but stays.
    if (type_ == WindowType::Terminal) {
      co_await closeAllTerminalTabs();
    } else {
      controller_->clear();
    }
    co_return Value();
  }
  if (method == "velmora_merge_remote_tab" && type_ == WindowType::RemoteDesktop) {
    // A tab dragged here from another window of the product: only from the window that held it, for a new peer.
    if (!launcher_.common().isProduct() || !own_id) co_return Value(false);
    const std::string text = arguments.as_string() ? *arguments.as_string() : std::string();
    std::vector<std::string> keys;
    for (const TabInfo& tab : controller_->state().tabs) keys.push_back(tab.key);
    if (!models::tabTransferAllowed(text, *own_id, keys, from)) co_return Value(false);
    auto decoded = models::decode_json_value(text);
    if (!decoded || !decoded->is_map()) co_return Value(false);
    co_await addSession(std::move(*decoded), /*at_start=*/true);
    co_await shell.geometry.windowOnTop(own_id);
    co_return Value(true);
  }
  if (session_method(method)) {
    const std::string text = arguments.as_string() ? *arguments.as_string() : std::string();
    auto decoded = models::decode_json_value(text);
    if (decoded && decoded->is_map()) co_await addSession(std::move(*decoded), /*at_start=*/false);
    co_return Value();
  }
  if (method == "restore_terminal_sessions" && type_ == WindowType::Terminal) {
    // Not awaited: the window goes on handling methods and keys while the tabs come.
    tasks_.add(restoreTerminalSessions(arguments.as_string() ? *arguments.as_string() : std::string()));
    co_return Value();
  }
  if (method == "active_session" && type_ == WindowType::Terminal) {
    // Only the selected tab counts.
    const std::string peer = arguments.as_string() ? *arguments.as_string() : std::string();
    const auto& state = controller_->state();
    if (state.selected < 0 || static_cast<std::size_t>(state.selected) >= state.tabs.size() ||
        models::terminalTabPeer(state.tabs[static_cast<std::size_t>(state.selected)].key) != peer) {
      co_return Value(false);
    }
    co_await shell.geometry.windowOnTop(launcher_.globals().currentWindowId);
    co_return Value(true);
  }
  if (method == "active_session") {
    const std::string peer = arguments.as_string() ? *arguments.as_string() : std::string();
    if (controller_->indexOf(peer) < 0) co_return Value(false);
    controller_->jumpToByKey(peer);
    co_await shell.geometry.windowOnTop(launcher_.globals().currentWindowId);
    co_return Value(true);
  }
  if (method == "get_remote_list") {
    std::string keys;
    for (const TabInfo& tab : controller_->state().tabs) keys += (keys.empty() ? "" : ",") + tab.key;
    co_return Value(keys);
  }
  if (method == "velmora_connection_states") {
    // The phase of each tab's session ("connecting" for a tab that runs none).
    nlohmann::json states = nlohmann::json::object();
    for (const TabInfo& tab : controller_->state().tabs) {
      auto* page = dynamic_cast<desktop::pages::SessionPage*>(tab.page.data());
      states[tab.key] = page != nullptr ? page->session().ffiModel().velmoraConnectionPhase() : std::string("connecting");
    }
    co_return Value(states.dump());
  }
  if (method == "set_fullscreen") {
    shell.state.setFullscreen(arguments.as_string() && *arguments.as_string() == "true");
    co_return Value();
  }
  if (method == "rebuild") {
    shell.geometry.reloadCurrentWindow();
    co_return Value();
  }
  if (method == "get_cached_session_data") co_return cachedSessionData(arguments);
  if (method == "get_session_id_list") {
    // "<key>,<session id>" per session tab, joined with ";".
    std::string list;
    for (const TabInfo& tab : controller_->state().tabs) {
      auto* page = dynamic_cast<desktop::pages::SessionPage*>(tab.page.data());
      if (page == nullptr) continue;
      list += (list.empty() ? "" : ";") + tab.key + "," + page->session().sessionId().text();
    }
    co_return Value(list);
  }
  if (method == "remote_window_coords") co_return remoteWindowCoords();
  if (method == "active_display_session") {
    const std::string text = arguments.as_string() ? *arguments.as_string() : std::string();
    const std::optional<models::DisplaySessionRequest> request = models::parseDisplaySessionRequest(text);
    if (!request) co_return Value(false);
    const bool found = controller_->jumpToByKeyAndDisplay(
        request->id, request->display, [](QWidget* page) -> std::optional<int> {
          auto* session = dynamic_cast<desktop::pages::SessionPage*>(page);
          if (session == nullptr) return std::nullopt;
          return session->session().ffiModel().pi.currentDisplay;
        });
    if (found) co_await shell.geometry.windowOnTop(launcher_.globals().currentWindowId);
    co_return Value(found);
  }
  co_return Value();
}

void StandInSessionPage::addNewTerminal(const std::string& peer, std::optional<int32_t> terminalId) {
  const auto& tabs = controller_->state().tabs;
  const auto found = std::find_if(tabs.begin(), tabs.end(),
                                  [&](const TabInfo& tab) { return models::terminalTabPeer(tab.key) == peer; });
  if (found == tabs.end()) return;
  const auto launch = terminal_launch_.find(found->key);
  if (launch == terminal_launch_.end()) return;
  Value next = launch->second;
  Value::Map* map = next.as_map();
  if (map == nullptr) return;
  // The number is taken here so that a given one moves the counter past it.
  (*map)["terminalId"] = Value(static_cast<std::int64_t>(terminal_ids_.take(terminalId)));
  tasks_.add(addSession(std::move(next), /*at_start=*/true));
}

void StandInSessionPage::addNewTerminalForCurrentPeer() {
  const auto& state = controller_->state();
  if (state.selected < 0 || static_cast<std::size_t>(state.selected) >= state.tabs.size()) return;
  const auto key = models::parseTerminalTabKey(state.tabs[static_cast<std::size_t>(state.selected)].key,
                                               [this](const std::string& line) { launcher_.write_log(line); });
  if (key) addNewTerminal(key->peerId);
}

Task<void> StandInSessionPage::restoreTerminalSessions(std::string text) {
  auto request = models::decodeTerminalRestoreRequest(text);
  if (!request) {
    launcher_.write_log("Error parsing JSON arguments in _restoreSessions: " + request.error());
    co_return;
  }
  const std::vector<int32_t> ids = std::move(request->terminalIds);
  std::string peer = std::move(request->peerId);
  if (peer.empty()) {
    const auto& state = controller_->state();
    if (state.tabs.empty() || state.selected < 0 || static_cast<std::size_t>(state.selected) >= state.tabs.size()) {
      launcher_.write_log("[TerminalTabPage] Skip restore: no selected tab");
      co_return;
    }
    const auto key = models::parseTerminalTabKey(state.tabs[static_cast<std::size_t>(state.selected)].key,
                                                 [this](const std::string& line) { launcher_.write_log(line); });
    if (!key) co_return;
    peer = key->peerId;
  }
  std::vector<int32_t> shown;
  for (const TabInfo& tab : controller_->state().tabs) {
    if (auto key = models::parseTerminalTabKey(tab.key); key && key->peerId == peer) shown.push_back(key->terminalId);
  }
  if (shown.empty()) {
    launcher_.write_log("[TerminalTabPage] Skip restore: no seed tab for peer " + peer);
    co_return;
  }
  bool first = true;
  for (const int32_t id : ids) {
    if (std::find(shown.begin(), shown.end(), id) != shown.end()) continue;
    if (!first) {
      auto pause = runtime::sleep_for(launcher_.view().scheduler(), std::chrono::milliseconds(300));
      co_await pause;
    }
    first = false;
    shown.push_back(id);
    addNewTerminal(peer, id);
  }
}

Task<void> StandInSessionPage::closeTerminalTab(std::string key) {
  if (!closing_tabs_.insert(key).second) co_return;
  // The peer's tabs as the close was asked for, before the note can keep the user a while.
  std::optional<int> peer_tabs;
  if (auto parsed = models::parseTerminalTabKey(key)) {
    int count = 0;
    for (const TabInfo& tab : controller_->state().tabs) {
      if (models::terminalTabPeer(tab.key) == parsed->peerId) ++count;
    }
    peer_tabs = count;
  }
  const bool kept = co_await desktop::pages::desktopTryShowTabAuditDialogCloseCancelled(
      launcher_.windowDialogs().env(), key, *controller_);
  if (kept) {
    closing_tabs_.erase(key);
    co_return;
  }
  Task<void> cleanup = closeTerminalSessionIfNeeded(key, peer_tabs, false);
  co_await cleanup;
  controller_->closeBy(key);
  closing_tabs_.erase(key);
}

Task<void> StandInSessionPage::closeTerminalSessionIfNeeded(std::string key, std::optional<int> peerTabCount,
                                                            bool persistAll) {
  if (closing_all_) persistAll = true;
  const auto parsed = models::parseTerminalTabKey(key, [this](const std::string& line) { launcher_.write_log(line); });
  if (!parsed || !terminal_connections_) co_return;
  std::shared_ptr<models::FFI> connection = terminal_connections_->getExistingConnection(parsed->peerId);
  if (!connection) co_return;
  int peer_tabs = 0;
  if (peerTabCount) {
    peer_tabs = *peerTabCount;
  } else {
    for (const TabInfo& tab : controller_->state().tabs) {
      if (models::terminalTabPeer(tab.key) == parsed->peerId) ++peer_tabs;
    }
  }
  // An option that cannot be read counts as off: the remote terminal is closed rather than left running unasked.
  bool persistent = false;
  if (bridge::ParlaneImpl* impl = launcher_.bind()) {
    persistent = impl->sessionGetToggleOptionSync(connection->sessionId(), "terminal-persistent").value_or(false);
  }
  const bool keep = persistent && (persistAll || peer_tabs <= 1);
  if (keep) co_return;
  auto model = std::dynamic_pointer_cast<models::TerminalModel>(connection->terminalModel(parsed->terminalId));
  if (!model) co_return;
  Task<void> closing = model->closeTerminal();
  co_await closing;
}

namespace {

// One clean-up of a batch: counts itself done whatever it met, the last one tells the batch.
Task<void> batch_cleanup(Task<void> cleanup, std::shared_ptr<int> remaining, runtime::Completer<bool> done) {
  co_await std::move(cleanup);
  if (--*remaining == 0) done.complete(true);
}

}  // namespace

Task<void> StandInSessionPage::closeAllTerminalTabs() {
  closing_all_ = true;
  std::vector<std::string> keys;
  for (const TabInfo& tab : controller_->state().tabs) keys.push_back(tab.key);
  // The clean-ups look up their models (and send their closes) before the tabs go, which unregisters the models
  // and releases the connections.
  runtime::Scheduler& scheduler = launcher_.view().scheduler();
  std::erase_if(keys, [this](const std::string& key) { return closing_tabs_.count(key) != 0; });  // their own close decides
  // Counted before any starts: one that ends at once must not finish the batch.
  auto remaining = std::make_shared<int>(static_cast<int>(keys.size()));
  runtime::Completer<bool> done(scheduler);
  for (const std::string& key : keys) {
    tasks_.add(batch_cleanup(closeTerminalSessionIfNeeded(key, std::nullopt, true), remaining, done));
  }
  const bool started = !keys.empty();
  controller_->clear();
  if (!started) co_return;
  Task<std::optional<bool>> waiting = runtime::with_timeout(scheduler, done.task(), kBatchCleanupLimit);
  const std::optional<bool> finished = co_await std::move(waiting);
  if (!finished) launcher_.write_log("[TerminalTabPage] Session cleanup timed out for batch close");
}

Task<void> StandInSessionPage::closeWindowFromConnection() {
  Task<void> closing = closeAllTerminalTabs();
  co_await closing;
  Task<void> window = bar_->onClose();
  co_await window;
}

QMenu* StandInSessionPage::terminalTabMenu(const std::string& key) {
  const auto parsed = models::parseTerminalTabKey(key, [this](const std::string& line) { launcher_.write_log(line); });
  if (!parsed) return nullptr;
  const std::string peer = parsed->peerId;
  auto tr = [this](const std::string& text) { return QString::fromStdString(launcher_.common().translate(text).value_or(text)); };
  auto* menu = new QMenu();
  menu->setObjectName(QStringLiteral("terminalTabMenu"));
  QAction* add = menu->addAction(tr("New tab"));
  add->setObjectName(QStringLiteral("newTab"));
  QObject::connect(add, &QAction::triggered, this, [this, peer] { addNewTerminal(peer); });
  menu->addSeparator();
  // A check box in the menu: clicking it flips the option and leaves the menu open.
  auto* keep = new QCheckBox(tr("Keep terminal sessions on disconnect"), menu);
  keep->setObjectName(QStringLiteral("keepTerminalSessions"));
  keep->setContentsMargins(8, 0, 5, 0);
  std::shared_ptr<models::FFI> connection = launcher_.view().ui().registry().find<models::FFI>(models::terminalConnectionTag(peer));
  bridge::ParlaneImpl* impl = launcher_.bind();
  keep->setEnabled(connection != nullptr && impl != nullptr);
  if (connection && impl) {
    keep->setChecked(impl->sessionGetToggleOptionSync(connection->sessionId(), "terminal-persistent").value_or(false));
    std::weak_ptr<models::FFI> weak = connection;
    QObject::connect(keep, &QCheckBox::clicked, menu, [this, weak] {
      auto held = weak.lock();
      bridge::ParlaneImpl* core = launcher_.bind();
      if (!held || core == nullptr) return;
      tasks_.add(runtime::discard_value(core->sessionToggleOption(held->sessionId(), "terminal-persistent")));
    });
  }
  auto* item = new QWidgetAction(menu);
  item->setDefaultWidget(keep);
  menu->addAction(item);
  return menu;
}

bool StandInSessionPage::eventFilter(QObject* watched, QEvent* event) {
  if (event->type() != QEvent::KeyPress) return false;
  auto* widget = qobject_cast<QWidget*>(watched);
  if (widget == nullptr || widget->window() != window()) return false;
  return handleTerminalKey(*static_cast<QKeyEvent*>(event));
}

bool StandInSessionPage::handleTerminalKey(const QKeyEvent& event) {
  if (event.isAutoRepeat()) return false;
  // Command is the Super key here (Qt's Meta), Option the Alt key; Control is left to the terminal.
  const Qt::KeyboardModifiers mods = event.modifiers();
  const bool command = mods.testFlag(Qt::MetaModifier);
  const bool shift = mods.testFlag(Qt::ShiftModifier);
  const auto& state = controller_->state();
  const int count = static_cast<int>(state.tabs.size());
  if (command && !shift && event.key() == Qt::Key_T) {
    addNewTerminalForCurrentPeer();
    return true;
  }
  if (command && !shift && event.key() == Qt::Key_W) {
    if (count <= 1) return false;
    if (state.selected >= 0 && state.selected < count) {
      const std::string key = state.tabs[static_cast<std::size_t>(state.selected)].key;
      tasks_.add(closeTerminalTab(key));
    }
    return true;
  }
  if (mods.testFlag(Qt::AltModifier) && event.key() == Qt::Key_Left) {
    if (state.selected > 0) controller_->jumpTo(state.selected - 1);
    return true;
  }
  if (mods.testFlag(Qt::AltModifier) && event.key() == Qt::Key_Right) {
    if (state.selected < count - 1) controller_->jumpTo(state.selected + 1);
    return true;
  }
  if (command && !mods.testFlag(Qt::KeypadModifier) && event.key() >= Qt::Key_1 && event.key() <= Qt::Key_9) {
    const int digit = event.key() - Qt::Key_0;
    if (digit > count) return false;
    controller_->jumpTo(digit - 1);
    return true;
  }
  return false;
}

QMenu* StandInSessionPage::tabMenu(const std::string& key) {
  auto* page = dynamic_cast<desktop::pages::SessionPage*>(controller_->pageOf(key));
  // Nothing to offer before the peer has answered.
  if (page == nullptr || !page->session().ffiModel().pi.infoReceived) return nullptr;
  auto translate = [this](const char* text) {
    return QString::fromStdString(launcher_.common().translate(text).value_or(text));
  };
  auto* menu = new QMenu();
  menu->setObjectName(QStringLiteral("RemoteTabMenu"));
  const bridge::SessionId session_id = page->session().sessionId();
  std::shared_ptr<desktop::widgets::ToolbarState>& toolbar = toolbar_states_[key];
  if (!toolbar) {
    toolbar = std::make_shared<desktop::widgets::ToolbarState>(
        launcher_.bind(), [this](const std::string& line) { launcher_.write_log(line); });
  }
  desktop::widgets::ToolbarState* state = toolbar.get();
  const char* hide_key = state->hide.get() ? "Show Toolbar" : "Hide Toolbar";
  QAction* hide = menu->addAction(translate(hide_key));
  hide->setData(QString::fromLatin1(hide_key));
  QObject::connect(hide, &QAction::triggered, this, [this, state, session_id] { tasks_.add(state->switchHide(session_id)); });
  if (controller_->length() > 1) {
    QAction* move = menu->addAction(translate("Move tab to new window"));
    move->setData(QStringLiteral("Move tab to new window"));
    QObject::connect(move, &QAction::triggered, this, [this, key, session_id] {
      const std::optional<std::int64_t> id = launcher_.globals().currentWindowId;
      if (!id) return;
      const std::string text = std::to_string(*id) + "," + key + "," + session_id.text() + ",RemoteDesktop";
      tasks_.add([](WindowShell& shell, std::string request) -> Task<void> {
        Task<runtime::Reply> asking = shell.manager.windows().invokeMethod(0, "move_tab_to_new_window", Value(request));
        (void)co_await asking;
      }(launcher_.shell(), text));
    });
  }
  const models::FfiModel& model = page->session().ffiModel();
  const models::PeerInfo& pi = model.pi;
  // A permission counts as granted unless the peer said no.
  auto granted = [&model](const char* permission) {
    const auto& permissions = model.cachedPeerData.permissions;
    const auto found = permissions.find(permission);
    return found == permissions.end() || found->second;
  };
  if (granted("restart") && (pi.platform == "Linux" || pi.platform == "Windows" || pi.platform == "Mac OS")) {
    QAction* restart = menu->addAction(translate("Restart remote device"));
    restart->setData(QStringLiteral("Restart remote device"));
    QPointer<desktop::pages::SessionPage> guarded(page);
    QObject::connect(restart, &QAction::triggered, this, [this, guarded, key] {
      if (!guarded) return;
      const models::PeerInfo& info = guarded->session().ffiModel().pi;
      tasks_.add(common::showRestartRemoteDevice(launcher_.windowDialogs().env(), {info.username, info.hostname}, key,
                                                 guarded->session().sessionId().text(),
                                                 guarded->session().dialogManager()));
    });
  }
  if (model.keyboard() && !model.viewOnly) {
    bridge::ParlaneImpl* core = launcher_.bind();
    remoteMenuEntry(*menu, "Insert Lock", translate("Insert Lock"), core, session_id, &bridge::ParlaneImpl::sessionLockScreen);
    if (pi.platform == "Linux" || pi.sasEnabled) {
      remoteMenuEntry(*menu, "Insert Ctrl + Alt + Del", translate("Insert Ctrl + Alt + Del"), core, session_id,
                      &bridge::ParlaneImpl::sessionCtrlAltDel);
    }
  }
  menu->addSeparator();
  if (!launcher_.common().isProduct()) {
    QAction* copy = menu->addAction(translate("Copy Fingerprint"));
    copy->setData(QStringLiteral("Copy Fingerprint"));
    QObject::connect(copy, &QAction::triggered, this, [this, key] {
      auto fingerprint = models::FingerprintState::find(launcher_.view().ui().registry(), key);
      common::onCopyFingerprint(launcher_.windowDialogs().env(), fingerprint ? fingerprint->get() : std::string());
    });
  }
  QAction* close = menu->addAction(translate("Close"));
  close->setData(QStringLiteral("Close"));
  QObject::connect(close, &QAction::triggered, this, [this, key] { tasks_.add(closeTab(key)); });
  styleTabMenu(*menu, launcher_.common().isProduct(), launcher_.theme().activeTheme());
  return menu;
}

Value StandInSessionPage::remoteWindowCoords() {
  const auto& state = controller_->state();
  if (state.selected < 0 || static_cast<std::size_t>(state.selected) >= state.tabs.size()) return Value();
  auto* page = dynamic_cast<desktop::pages::SessionPage*>(state.tabs[static_cast<std::size_t>(state.selected)].page.data());
  if (page == nullptr) return Value();
  models::FFI& ffi = page->session();
  const std::optional<models::Rect> displays = ffi.ffiModel().displaysRect();
  if (!displays) return Value();
  const std::optional<std::int64_t> id = launcher_.globals().currentWindowId;
  std::optional<utils::WindowFrame> frame;
  if (id) {
    if (auto window = launcher_.shell().manager.windows().controller(*id)) frame = window->frame();
  }
  if (!frame) {
    launcher_.write_log("Failed to get frame of window " + (id ? std::to_string(*id) : std::string("?")) +
                        ", it may be hidden");
    return Value();
  }
  ffi.cursorModel().moveLocal();
  models::RemoteWindowCoords coords;
  coords.windowRect = {frame->left, frame->top, frame->left + frame->width, frame->top + frame->height};
  coords.canvas = models::CanvasCoords::fromCanvasModel(ffi.canvasModel());
  coords.cursor = models::CursorCoords::fromCursorModel(ffi.cursorModel());
  coords.remoteRect = {displays->left, displays->top, displays->left + displays->width, displays->top + displays->height};
  return Value(coords.toJson().dump());
}

Value StandInSessionPage::cachedSessionData(const Value& arguments) {
  auto failed = [this](const std::string& why) {
    launcher_.write_log("Failed to get cached session data: " + why);
    return Value();
  };
  const std::string text = arguments.as_string() ? *arguments.as_string() : std::string();
  const std::optional<models::CachedSessionRequest> request = models::parseCachedSessionRequest(text);
  if (!request) return failed("the request is not a JSON object with a text \"id\": " + text);
  const std::string peer = request->id;
  const bool close = request->close;
  const int index = controller_->indexOf(peer);
  if (index < 0) return failed("no tab of " + peer);
  auto* page = dynamic_cast<desktop::pages::SessionPage*>(controller_->state().tabs[static_cast<std::size_t>(index)].page.data());
  if (page == nullptr) return failed("the tab of " + peer + " runs no session");
  models::FfiModel& model = page->session().ffiModel();
  nlohmann::ordered_json cached = model.cachedPeerData.to_json();
  if (close && launcher_.common().isProduct() && cached["peerInfo"].is_object() && !cached["peerInfo"].empty()) {
    // The receiving tab opens on the display this one shows now, not on the one the peer reported first.
    cached["peerInfo"]["current_display"] = std::to_string(model.pi.currentDisplay);
  }
  if (close) {
    // The core session lives on for the receiving window: only this window's side of it closes.
    page->handOverSession();
    controller_->closeBy(peer);
  }
  return Value(cached.dump());
}

}  // namespace velmora::ui::main
