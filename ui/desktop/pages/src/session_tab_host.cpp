#include "velmora/ui/desktop/pages/session_tab_host.hpp"

#include <QAction>
#include <QApplication>
#include <QAbstractButton>
#include <QClipboard>
#include <QGuiApplication>
#include <QCheckBox>
#include <QWidgetAction>
#include <QKeyEvent>
#include <QMenu>
#include <QFrame>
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
#include "velmora/ui/desktop/pages/remote_page.hpp"
#include "velmora/ui/desktop/pages/session_page.hpp"
#include "velmora/ui/desktop/pages/view_camera_page.hpp"
#include "velmora/ui/desktop/pages/tab_audit.hpp"
#include "velmora/ui/desktop/pages/terminal_tab.hpp"
#include "velmora/ui/common/options.hpp"
#include "velmora/ui/common/views/window_dialogs.hpp"
#include "velmora/ui/models/platform_ffi.hpp"
#include "velmora/ui/models/session_context.hpp"
#include "velmora/ui/utils/connect.hpp"
#include "velmora/ui/utils/multi_window_manager.hpp"
#include "velmora/ui/utils/state_global.hpp"
#include "velmora/ui/utils/wakelock_manager.hpp"
#include "velmora/ui/utils/window_geometry.hpp"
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

namespace velmora::ui::desktop::pages {

using desktop::widgets::DesktopTabController;
using desktop::widgets::DesktopTabType;
using desktop::widgets::TabInfo;
using runtime::Task;
using runtime::Value;
using utils::WindowType;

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

// The tab of a window kind without a page of its own: the peer it names.
QWidget* session_placeholder(const std::string& screen, const std::string& peer) {
  auto* page = new QLabel(QString::fromStdString(peer));
  page->setObjectName(QString::fromStdString(screen));
  page->setTextFormat(Qt::PlainText);  // a link names the peer: text, never markup
  page->setAlignment(Qt::AlignCenter);
  return page;
}

// A remote-desktop or camera tab's label row: its icon, the connection's shield with the security tooltip once the
// session reported how it is connected, and its label. It follows the peer's connection and fingerprint states in
// place (the tab is not rebuilt for them).
class ConnectionTabLabel final : public QWidget {
 public:
  ConnectionTabLabel(runtime::ObjectRegistry& registry, std::string peer, bool product,
                     std::function<std::string(const std::string&)> translate,
                     std::function<const common::ThemeData&()> theme, QWidget* icon, QWidget* label,
                     int gapAfterShield)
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
    row->addSpacing(gapAfterShield);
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

 protected:
  // The window's appearance changed (its root takes the new theme's palette): the icons are drawn again in it.
  void changeEvent(QEvent* event) override {
    QWidget::changeEvent(event);
    if (event->type() != QEvent::PaletteChange) return;
    if (session_icon_ != nullptr) session_icon_->setBrightness(theme_().brightness);
    refresh();
  }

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

}  // namespace

std::string loggedWindowArguments(const Value& arguments) {
  if (!arguments.as_string()) return arguments.is_null() ? std::string("null") : std::string("(not text)");
  return models::maskedWindowArguments(*arguments.as_string());
}

SessionTabHost::SessionTabHost(WindowServices& services, WindowType type, std::string screenName, const Value& launchMap,
                               QWidget* parent)
    : QWidget(parent), services_(services), type_(type), screen_name_(std::move(screenName)) {
  setObjectName(QStringLiteral("SessionTabHost"));
  DesktopTabController::Deps cd;
  cd.scheduler = &services_.scheduler();
  cd.log = [this](const std::string& line) { services_.log(line); };
  controller_ = std::make_shared<DesktopTabController>(tabTypeOf(type), std::move(cd));
  services_.ui().registry().put(controller_);
  controller_->onRemoved = [this](int, const std::string& removed) {
    terminal_launch_.erase(removed);
    toolbar_states_.erase(removed);
    if (type_ == WindowType::RemoteDesktop || type_ == WindowType::ViewCamera) updateRemoteCount();
    // The window goes with its last tab; the close rules below then have nothing to ask.
    if (controller_->length() == 0) tasks_.add(bar_->onClose());
  };
  if (type == WindowType::RemoteDesktop || type == WindowType::ViewCamera) {
    models::RemoteCountState::init(services_.ui().registry());
    if (!launchMap.string_at("id", "").empty()) {
      // The selected tab's session is the core's current one, its label titles the window and its chat counts as
      // read.
      controller_->onSelected = [this](const std::string& key) {
        if (auto* page = dynamic_cast<desktop::pages::SessionPage*>(controller_->pageOf(key))) {
          if (bridge::ParlaneImpl* impl = services_.core()) {
            tasks_.add(runtime::discard_value(impl->setCurSessionId(page->session().sessionId())));
          }
        }
        if (const std::optional<std::int64_t> id = services_.windowId()) {
          if (auto window = services_.manager().windows().controller(*id)) {
            window->setTitle(services_.geometry().getWindowNameWithId(key));
          }
        }
        models::UnreadChatCountState::set(services_.ui().registry(), key, 0);
      };
    }
  }
  if (type == WindowType::Terminal || type == WindowType::FileTransfer || type == WindowType::PortForward) {
    // The window is titled after its selected tab.
    controller_->onSelected = [this](const std::string& key) {
      const std::optional<std::int64_t> id = services_.windowId();
      if (!id) return;
      if (auto window = services_.manager().windows().controller(*id)) {
        window->setTitle(services_.geometry().getWindowNameWithId(key));
      }
    };
  }
  if (type == WindowType::Terminal) {
    // One terminal session per peer, shared by the peer's tabs; its dialogs are drawn over the window.
    WindowServices* owner = &services_;
    models::TerminalConnectionManager::Hooks hooks;
    hooks.open = [owner](const std::string& peer, const models::TerminalConnectParams& params) {
      models::SessionContext& context = owner->sessionContext();
      std::shared_ptr<models::FFI> connection = models::FFI::create(context);
      connection->dialogManager().keyState().setRootOverlay(
          [owner] { return owner->dialogs().manager().keyState().state(); });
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
    hooks.log = [owner](const std::string& line) { owner->log(line); };
    terminal_connections_ =
        std::make_shared<models::TerminalConnectionManager>(services_.ui().registry(), std::move(hooks));
  }
  desktop::widgets::DesktopTabOptions options;
  options.labelGetter = [this](const std::string& label) { return services_.tabLabel(label); };
  if (type == WindowType::Terminal) options.tabMenuBuilder = [this](const std::string& key) { return terminalTabMenu(key); };
  options.onWindowCloseButton = [this] { return onWindowCloseButton(); };
  if (type != WindowType::Terminal) {
    // "New Connection" at the end of the strip brings the main window to the front.
    QWidget* add = desktop::widgets::makeAddButton(
        [this](const std::string& key) { return services_.common().translate(key).value_or(key); }, services_.manager(),
        tasks_, common::MyTheme::tabbar(services_.theme()));
    if (type == WindowType::RemoteDesktop) {
      // Before it, while the selected tab holds the pointer for relative mouse mode: how to leave that mode.
      auto* tail = new QWidget;
      auto* row = new QHBoxLayout(tail);
      row->setContentsMargins(0, 0, 0, 0);
      row->setSpacing(6);
      relative_hint_ = makeRelativeMouseHint(tail);
      row->addWidget(relative_hint_, 0, Qt::AlignVCenter);
      row->addWidget(add);
      options.tail = tail;
      tabs_for_hint_ = controller_->observable().listen(
          [this](const desktop::widgets::DesktopTabState&) { followRelativeMouseHint(); });
    } else {
      options.tail = add;
    }
  } else {
    // "New tab" at the end of the strip: another terminal of the selected tab's peer.
    desktop::widgets::ActionIconOptions add;
    add.message = services_.common().translate("New tab").value_or("New tab");
    add.symbol = desktop::widgets::font_symbol("Tabbar", 0xE664).value_or("plus");
    add.theme = common::MyTheme::tabbar(services_.theme());
    add.onTap = [this] { addNewTerminalForCurrentPeer(); };
    auto* button = new desktop::widgets::ActionIcon(std::move(add));
    button->setObjectName(QStringLiteral("addButton"));
    options.tail = button;
  }
  if (type == WindowType::RemoteDesktop || type == WindowType::ViewCamera) {
    options.tabMenuBuilder = [this](const std::string& key) { return tabMenu(key); };
  }
  if (type == WindowType::RemoteDesktop || type == WindowType::ViewCamera) {
    WindowServices* owner = &services_;
    const bool session_icon = type == WindowType::RemoteDesktop && services_.common().isProduct();
    // A camera tab keeps 5 px after its connection icon, a remote-desktop tab 8.
    const int gap_after_shield = type == WindowType::ViewCamera ? 5 : 8;
    options.tabBuilder = [owner, session_icon, gap_after_shield](const std::string& key, QWidget* icon, QWidget* label,
                                    desktop::widgets::TabThemeConf) -> QWidget* {
      // The product's remote-session tab shows the session icon (the tab hides the plain icon it is not given).
      if (session_icon) icon = new desktop::widgets::VelmoraSessionIcon(owner->theme().brightness);
      return new ConnectionTabLabel(
          owner->ui().registry(), key, owner->common().isProduct(),
          [owner](const std::string& text) { return owner->common().translate(text).value_or(text); },
          [owner]() -> const common::ThemeData& { return owner->theme(); }, icon, label, gap_after_shield);
    };
  }
  auto* column = new QVBoxLayout(this);
  column->setContentsMargins(0, 0, 0, 0);
  bar_ = new desktop::widgets::DesktopTab(*controller_, services_.tabWindow(), std::move(options), this);
  column->addWidget(bar_);
  services_.manager().setMethodHandler([this](std::string method, Value arguments, std::int64_t from) {
    return handleCounted(std::move(method), std::move(arguments), from);
  });
  if (type == WindowType::Terminal) {
    // An administrator terminal asked for with "--terminal-admin" is this window's: a later terminal is not one.
    if (bridge::ParlaneImpl* impl = services_.core()) {
      terminal_admin_ = impl->mainGetEnv(utils::kTerminalAdminVariable).value_or("") == "Y";
      if (terminal_admin_) (void)impl->mainSetEnv(utils::kTerminalAdminVariable, "");
    }
    qApp->installEventFilter(this);
  }
  // A session's "close connection" closes its tab (the selected one when no peer is named).
  common::DialogEnvironment& env = services_.dialogs().env();
  env.closeTab = [this](std::optional<std::string> id) -> velmora::Result<void, std::string> {
    // In a terminal window the connection's end takes every tab and the window with it.
    if (type_ == WindowType::Terminal) {
      tasks_.add(closeWindowFromConnection());
      return {};
    }
    controller_->closeBy(std::move(id));
    return {};
  };
  tasks_.add(addSession(launchMap, /*at_start=*/true));
  if (type == WindowType::RemoteDesktop || type == WindowType::ViewCamera) updateRemoteCount();
}

SessionTabHost::~SessionTabHost() {
  if (type_ == WindowType::Terminal) qApp->removeEventFilter(this);
  if (watched_window_) watched_window_->removeEventFilter(this);
  tasks_.cancel_all();
  // The hint goes with the tab bar: nothing follows the tabs or their pages any more.
  tabs_for_hint_.reset();
  selected_relative_.reset();
  relative_hint_ = nullptr;
  // The tab bar holds the controller by reference: it (and the pages below it) go first, while the controller,
  // which the members release before the widget's children are deleted, still exists.
  controller_->onRemoved = nullptr;
  controller_->onSelected = nullptr;
  delete bar_;
  bar_ = nullptr;
  services_.ui().registry().remove<DesktopTabController>();
}

void SessionTabHost::showEvent(QShowEvent* event) {
  QWidget::showEvent(event);
  // The window's own state changes reach only the window: the host of session pages listens to it once it is in
  // one (a terminal window's host already sees every event of the application).
  if (type_ != WindowType::RemoteDesktop && type_ != WindowType::ViewCamera) return;
  QWidget* top = window();
  if (top == this || top == watched_window_.data()) return;
  if (watched_window_) watched_window_->removeEventFilter(this);
  watched_window_ = top;
  window_minimised_ = (top->windowState() & Qt::WindowMinimized) != 0;
  top->installEventFilter(this);
}

void SessionTabHost::windowGeometryChanged() {
  // Each remote page re-centres a pointer it holds locked.
  for (const desktop::widgets::TabInfo& tab : controller_->state().tabs) {
    if (auto* page = dynamic_cast<RemotePage*>(controller_->pageOf(tab.key))) page->windowGeometryChanged();
  }
}

void SessionTabHost::windowStateChanged() {
  // A minimised window lets the display sleep; restored or maximised, its sessions keep it awake again.
  const bool minimised = (watched_window_->windowState() & Qt::WindowMinimized) != 0;
  if (minimised == window_minimised_) return;
  window_minimised_ = minimised;
  for (const auto& [page, key] : awake_keys_) {
    if (minimised) {
      services_.wakelock().disable(key);
    } else {
      services_.wakelock().enable(key);
    }
  }
}

Task<void> SessionTabHost::addSession(Value launch, bool at_start) {
  const std::string peer = launch.string_at("id", "");
  if (peer.empty()) co_return;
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
        services_.log("[TerminalTabPage] Invalid terminalId " + std::to_string(n) + " for " + peer);
      }
    }
    terminal_id = terminal_ids_.take(given);
    key = models::terminalTabKey(peer, terminal_id);
    std::string alias;
    if (bridge::ParlaneImpl* impl = services_.core()) alias = impl->mainGetPeerOptionSync(peer, "alias").value_or("");
    label = models::terminalTabLabel(alias, peer, terminal_id);
  }
  if (controller_->indexOf(key) >= 0) {
    controller_->jumpToByKey(key);
  } else {
    TabInfo tab;
    tab.key = key;
    tab.label = label;
    const std::string& screen = screen_name_;
    if (type_ == WindowType::Terminal) {
      // The tab's terminal runs on its peer's shared connection; launch parameters count only for a new one.
      const models::StartOptions given = desktop::pages::start_options_of(launch, false, false);
      const models::TerminalConnectParams params{given.password, given.isSharedPassword, given.forceRelay,
                                                 given.connToken};
      auto* terminal = new desktop::pages::TerminalTab(
          services_.sessionContext(), terminal_connections_, peer, params, terminal_id,
          [this] { (void)common::closeConnection(services_.dialogs().env()); });
      // The remote shell ended: the tab goes without the end-of-connection note or a clean-up decision. The removal
      // deletes the tab: it runs from the application's queue, not from inside it.
      terminal->onClosed = [this, key] {
        QPointer<SessionTabHost> self(this);
        QTimer::singleShot(0, this, [self, key] {
          if (self) self->controller_->closeBy(key);
        });
      };
      // The peer's other kept terminals come back as tabs, as a restore request to this window would bring them.
      terminal->onPersistentSessions = [this, peer](const std::vector<int32_t>& ids) {
        const std::string request = nlohmann::json{{"peer_id", peer}, {"persistent_sessions", ids}}.dump();
        const std::int64_t own = services_.windowId().value_or(0);
        tasks_.add(runtime::discard_value(handle("restore_terminal_sessions", Value(request), own)));
      };
      tab.page = terminal;
    } else if (type_ == WindowType::PortForward) {
      // Each tab takes the RDP flag of its own launch, so tunnel and RDP tabs share a window.
      WindowServices* services = &services_;
      tab.page = new desktop::pages::PortForwardPage(
          services_.sessionContext(), peer, desktop::pages::start_options_of(launch, false, false),
          [services](const std::string& text) { return services->common().translate(text).value_or(text); });
    } else if (type_ == WindowType::RemoteDesktop || type_ == WindowType::ViewCamera ||
               type_ == WindowType::FileTransfer) {
      // The tab runs its session against the core; its dialogs are drawn over the window.
      WindowServices* services = &services_;
      models::StartOptions start =
          desktop::pages::start_options_of(launch, type_ == WindowType::ViewCamera, type_ == WindowType::FileTransfer);
      start.isTerminal = type_ == WindowType::Terminal;
      std::function<common::OverlayTarget*()> overlay = [services] {
        return services->dialogs().manager().keyState().state();
      };
      if (type_ == WindowType::RemoteDesktop) {
        tab.page = new RemotePage(services_.sessionContext(), screen, peer, std::move(start), std::move(overlay),
                                  &services_.frames(), nullptr, launch_session_id(launch));
      } else if (type_ == WindowType::ViewCamera) {
        tab.page = new ViewCameraPage(services_.sessionContext(), screen, peer, std::move(start), std::move(overlay),
                                      &services_.frames(), nullptr, launch_session_id(launch));
      } else {
        tab.page = new SessionPage(services_.sessionContext(), screen, peer, std::move(start), std::move(overlay),
                                   &services_.frames(), nullptr, launch_session_id(launch), terminal_id);
      }
    } else {
      tab.page = session_placeholder(screen, peer);
    }
    if (type_ == WindowType::RemoteDesktop || type_ == WindowType::ViewCamera) {
      auto* page = static_cast<desktop::pages::SessionPage*>(tab.page.data());
      enablePanels(*page);
      attachToolbar(*page, key);
      // The display stays awake while the page lives, under a key of the page's own.
      const std::string awake = "session_page_" + page->session().sessionId().text();
      awake_keys_[page] = awake;
      if (!watched_window_ || !(watched_window_->windowState() & Qt::WindowMinimized)) services_.wakelock().enable(awake);
      WindowServices* held = &services_;
      QObject::connect(page, &QObject::destroyed, this, [this, held, page, awake] {
        awake_keys_.erase(page);
        held->wakelock().disable(awake);
      });
    }
    if (type_ == WindowType::ViewCamera) {
      // Once the camera page is drawn it is selected as the tab bar would select it (current session, title, chat
      // read).
      QPointer<SessionTabHost> self(this);
      QMetaObject::invokeMethod(
          this,
          [self, key] {
            if (self && self->controller_->onSelected && self->controller_->indexOf(key) >= 0) {
              self->controller_->onSelected(key);
            }
          },
          Qt::QueuedConnection);
    }
    if (type_ == WindowType::RemoteDesktop) {
      // The page's first frame selects it as the tab bar would (current session, title, chat read).
      QPointer<SessionTabHost> self(this);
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
  const std::optional<std::int64_t> id = services_.windowId();
  if (!id) co_return;
  if (type_ == WindowType::RemoteDesktop || type_ == WindowType::ViewCamera) {
    std::optional<std::int64_t> display;
    if (const Value* d = launch.find("display"); d && d->is_int()) display = *d->as_int();
    const std::optional<utils::ScreenRect> rect = utils::WindowGeometry::parseParamScreenRect(launch);
    co_await services_.geometry().setNewConnectWindowFrame(*id, peer, before, type_, display, rect);
  }
  // The window comes to the front with its new session; the main window then counts it as shown again (a window
  // the user closed, hidden for reuse, is shown again by a session sent to it as a tab).
  co_await services_.geometry().windowOnTop(*id);
}

void SessionTabHost::enablePanels(desktop::pages::SessionPage& page) {
  WindowServices* services = &services_;
  desktop::pages::SessionPanelsDeps deps;
  deps.positions = services_.draggablePositions();
  deps.theme = [services]() -> const common::ThemeData& { return services->theme(); };
  deps.translate = [services](const std::string& key) { return services->common().translate(key).value_or(key); };
  common::views::QtOverlay::Look look;
  look.theme = deps.theme;
  look.product = [services] { return services->common().isProduct(); };
  look.icon = [](const std::string& symbol, int size, QColor colour) {
    return desktop::widgets::symbol_pixmap(symbol, size, colour.rgba());
  };
  look.openUrl = services_.dialogs().env().openUrl;
  look.reduceMotion = [] { return platform::ui_engine::system_reduces_motion(); };
  deps.dialogLook = std::move(look);
  deps.storeUiOption = [services](const std::string& key, const std::string& value) {
    if (bridge::ParlaneImpl* impl = services->core()) runtime::start_detached(impl->setLocalUiOption(key, value));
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
  hooks.isWindowMinimized = [this] { return services_.state().isMinimized; };
  hooks.showTab = [this](const std::string& id) {
    controller_->jumpToByKey(id);
    tasks_.add(services_.geometry().windowOnTop(services_.windowId()));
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

QWidget* SessionTabHost::makeRelativeMouseHint(QWidget* parent) {
  auto* hint = new QFrame(parent);
  hint->setObjectName(QStringLiteral("RelativeMouseModeHint"));
  const char* key = "rel-mouse-exit-{Cmd+G}-tip";
  const QString text = QString::fromStdString(services_.common().translate(key).value_or(key));
  // A small orange badge: the mouse symbol, then the way out.
  auto* row = new QHBoxLayout(hint);
  row->setContentsMargins(6, 1, 6, 1);
  row->setSpacing(4);
  auto* mouse = new QLabel(hint);
  mouse->setPixmap(desktop::widgets::symbol_pixmap("mouse", 14, common::Argb{0xFFFFFFFF}));
  row->addWidget(mouse, 0, Qt::AlignVCenter);
  row->addWidget(new QLabel(text, hint), 0, Qt::AlignVCenter);
  hint->setStyleSheet(QStringLiteral("#RelativeMouseModeHint{background:#FF9500;border-radius:4px;}"
                                     "#RelativeMouseModeHint QLabel{color:white;font-size:11px;}"));
  hint->setAccessibleName(text);
  hint->hide();
  return hint;
}

void SessionTabHost::followRelativeMouseHint() {
  if (relative_hint_ == nullptr) return;
  const desktop::widgets::DesktopTabState& state = controller_->state();
  RemotePage* page = nullptr;
  if (state.selected >= 0 && static_cast<std::size_t>(state.selected) < state.tabs.size()) {
    page = dynamic_cast<RemotePage*>(controller_->pageOf(state.tabs[static_cast<std::size_t>(state.selected)].key));
  }
  if (page != hinted_page_.data() || page == nullptr) {
    hinted_page_ = page;
    selected_relative_.reset();
    if (page != nullptr) {
      selected_relative_ = page->session().inputModel().relativeMouseMode.listen(
          [this](const bool&) { followRelativeMouseHint(); });
    }
  }
  relative_hint_->setVisible(page != nullptr && page->session().inputModel().relativeMouseMode.get());
}

void SessionTabHost::attachToolbar(desktop::pages::SessionPage& page, const std::string& key) {
  std::shared_ptr<desktop::widgets::ToolbarState> state = toolbarState(key);
  WindowServices* services = &services_;
  QPointer<desktop::pages::SessionPage> guarded(&page);
  const std::string peer = page.session().id();
  desktop::widgets::RemoteToolbarHooks hooks;
  hooks.setFullscreen = [services](bool on) { services->state().setFullscreen(on); };
  hooks.closeSession = [this, key] { tasks_.add(closeTab(key)); };
  hooks.toggleChat = [guarded] {
    if (!guarded || guarded->panels() == nullptr) return;
    if (auto* button = qobject_cast<QAbstractButton*>(guarded->panels()->chatButton())) button->click();
  };
  hooks.workArea = [services] { return ask_work_area(services->sessionContext().messenger); };
  common::widgets::ControlHooks& controls = hooks.controls;
  controls.clipboardText = []() -> std::optional<std::string> {
    const QString text = QGuiApplication::clipboard()->text();
    if (text.isEmpty()) return std::nullopt;
    return text.toStdString();
  };
  controls.showSetOsPassword = [this, services, guarded](bool login, std::function<void()> onClose) {
    if (!guarded) return;
    tasks_.add(common::showSetOSPassword(services->dialogs().env(), guarded->session().sessionId().text(), login,
                                         guarded->session().dialogManager(),
                                         login ? std::optional<std::string>(std::string()) : std::nullopt,
                                         std::move(onClose)));
  };
  controls.showRestart = [this, services, guarded, peer] {
    if (!guarded) return;
    const models::PeerInfo& pi = guarded->session().ffiModel().pi;
    tasks_.add(common::showRestartRemoteDevice(services->dialogs().env(), {pi.username, pi.hostname}, peer,
                                               guarded->session().sessionId().text(), guarded->session().dialogManager()));
  };
  controls.showRequestElevation = [services, guarded] {
    if (!guarded) return;
    common::showRequestElevationDialog(services->dialogs().env(), guarded->session().sessionId().text(),
                                       guarded->session().dialogManager());
  };
  controls.showSwitchSides = [services, guarded, peer] {
    if (!guarded) return;
    common::showConfirmSwitchSidesDialog(services->dialogs().env(), guarded->session().sessionId().text(), peer,
                                         guarded->session().dialogManager());
  };
  controls.loginDialog = [services] { return services->loginDialog(); };
  controls.refreshCurrentUser = [this, services] {
    tasks_.add([](WindowServices* l) -> Task<void> {
      auto asking = l->manager().call(WindowType::Main, "refresh_current_user", Value(std::string()));
      (void)co_await asking;
    }(services));
  };
  controls.connect = [this, services, peer](const std::string& kind, std::optional<std::string> token) {
    tasks_.add(services->connect().connectMainDesktop(peer, std::nullopt, kind == "file", false, kind == "tunnel",
                                                            kind == "terminal", kind == "camera", std::nullopt,
                                                            std::nullopt, std::move(token)));
  };
  page.attachToolbar(state, std::move(hooks));
}

std::shared_ptr<desktop::widgets::ToolbarState> SessionTabHost::toolbarState(const std::string& key) {
  std::shared_ptr<desktop::widgets::ToolbarState>& state = toolbar_states_[key];
  if (!state) {
    state = std::make_shared<desktop::widgets::ToolbarState>(
        services_.core(), [this](const std::string& line) { services_.log(line); });
  }
  return state;
}

Task<void> SessionTabHost::closeTab(std::string key) {
  const bool kept = co_await desktop::pages::desktopTryShowTabAuditDialogCloseCancelled(
      services_.dialogs().env(), key, *controller_);
  if (!kept) controller_->closeBy(key);
}

Task<bool> SessionTabHost::onWindowCloseButton() {
  const bool terminal = type_ == WindowType::Terminal;
  if (controller_->length() == 1 &&
      (terminal || dynamic_cast<desktop::pages::SessionPage*>(controller_->state().tabs.front().page.data()) != nullptr)) {
    // The one session may ask for its end-of-connection note, whose Cancel keeps the window.
    const std::string key = controller_->state().tabs.front().key;
    if (co_await desktop::pages::desktopTryShowTabAuditDialogCloseCancelled(services_.dialogs().env(), key,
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
  const bool confirm = services_.common().mainGetLocalBoolOptionSync("enable-confirm-closing-tabs").value_or(true);
  if (!confirm) {
    if (terminal) {
      co_await closeAllTerminalTabs();
    } else {
      controller_->clear();
    }
    co_return true;
  }
  desktop::widgets::CloseConfirmDeps deps;
  deps.translate = [this](const std::string& key) { return services_.common().translate(key).value_or(key); };
  deps.store_choice = [this](bool ask_again) {
    if (bridge::ParlaneImpl* impl = services_.core()) {
      const std::string value = services_.common().bool2option("enable-confirm-closing-tabs", ask_again);
      tasks_.add([](bridge::CoreFuture<void> call) -> Task<void> { (void)co_await std::move(call); }(
          impl->mainSetLocalOption("enable-confirm-closing-tabs", value)));
    }
  };
  const bool confirmed = co_await desktop::widgets::closeConfirmDialog(services_.dialogs().manager(), std::move(deps));
  if (confirmed && terminal) {
    co_await closeAllTerminalTabs();
  } else if (confirmed) {
    controller_->clear();
  }
  co_return confirmed;
}

void SessionTabHost::updateRemoteCount() {
  if (auto count = models::RemoteCountState::find(services_.ui().registry())) count->set(controller_->length());
}

Task<Value> SessionTabHost::handleCounted(std::string method, Value arguments, std::int64_t from) {
  // The queries and the merge leave the count as it is; every other call of a remote-desktop window ends with it.
  static const std::set<std::string> kUncounted = {"active_session", "active_display_session", "get_remote_list",
                                                   "velmora_connection_states", "get_session_id_list",
                                                   "velmora_merge_remote_tab"};
  const bool counted =
      (type_ == WindowType::RemoteDesktop || type_ == WindowType::ViewCamera) && !kUncounted.contains(method);
  Task<Value> answering = handle(std::move(method), std::move(arguments), from);
  Value answer = co_await answering;
  if (counted) updateRemoteCount();
  co_return answer;
}

Task<Value> SessionTabHost::handle(std::string method, Value arguments, std::int64_t from) {
  const std::optional<std::int64_t> own_id = services_.windowId();
  if (type_ == WindowType::Terminal) {
    services_.log("[Remote Terminal] call " + method + " with args " + loggedWindowArguments(arguments) +
                        " from window " + std::to_string(from));
  } else if (type_ == WindowType::RemoteDesktop || type_ == WindowType::ViewCamera) {
    services_.log(std::string(type_ == WindowType::RemoteDesktop ? "[Remote Page]" : "[View Camera Page]") +
                        " call " + method + " with args " + loggedWindowArguments(arguments) + " from window " +
                        std::to_string(from));
  } else if (type_ == WindowType::FileTransfer) {
    services_.log("[FileTransfer] call " + method + " with args " + loggedWindowArguments(arguments) +
                        " from window " + std::to_string(from) + " to " + (own_id ? std::to_string(*own_id) : "?"));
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
    co_await services_.geometry().windowOnTop(services_.windowId());
    co_return Value(true);
  }
  if (method == "active_session") {
    const std::string peer = arguments.as_string() ? *arguments.as_string() : std::string();
    if (controller_->indexOf(peer) < 0) co_return Value(false);
    controller_->jumpToByKey(peer);
    co_await services_.geometry().windowOnTop(services_.windowId());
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
    services_.state().setFullscreen(arguments.as_string() && *arguments.as_string() == "true");
    co_return Value();
  }
  if (method == "rebuild") {
    services_.geometry().reloadCurrentWindow();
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
    if (found) co_await services_.geometry().windowOnTop(services_.windowId());
    co_return Value(found);
  }
  co_return Value();
}

void SessionTabHost::addNewTerminal(const std::string& peer, std::optional<int32_t> terminalId) {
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

void SessionTabHost::addNewTerminalForCurrentPeer() {
  const auto& state = controller_->state();
  if (state.selected < 0 || static_cast<std::size_t>(state.selected) >= state.tabs.size()) return;
  const auto key = models::parseTerminalTabKey(state.tabs[static_cast<std::size_t>(state.selected)].key,
                                               [this](const std::string& line) { services_.log(line); });
  if (key) addNewTerminal(key->peerId);
}

Task<void> SessionTabHost::restoreTerminalSessions(std::string text) {
  auto request = models::decodeTerminalRestoreRequest(text);
  if (!request) {
    services_.log("Error parsing JSON arguments in _restoreSessions: " + request.error());
    co_return;
  }
  const std::vector<int32_t> ids = std::move(request->terminalIds);
  std::string peer = std::move(request->peerId);
  if (peer.empty()) {
    const auto& state = controller_->state();
    if (state.tabs.empty() || state.selected < 0 || static_cast<std::size_t>(state.selected) >= state.tabs.size()) {
      services_.log("[TerminalTabPage] Skip restore: no selected tab");
      co_return;
    }
    const auto key = models::parseTerminalTabKey(state.tabs[static_cast<std::size_t>(state.selected)].key,
                                                 [this](const std::string& line) { services_.log(line); });
    if (!key) co_return;
    peer = key->peerId;
  }
  std::vector<int32_t> shown;
  for (const TabInfo& tab : controller_->state().tabs) {
    if (auto key = models::parseTerminalTabKey(tab.key); key && key->peerId == peer) shown.push_back(key->terminalId);
  }
  if (shown.empty()) {
    services_.log("[TerminalTabPage] Skip restore: no seed tab for peer " + peer);
    co_return;
  }
  bool first = true;
  for (const int32_t id : ids) {
    if (std::find(shown.begin(), shown.end(), id) != shown.end()) continue;
    if (!first) {
      auto pause = runtime::sleep_for(services_.scheduler(), std::chrono::milliseconds(300));
      co_await pause;
    }
    first = false;
    shown.push_back(id);
    addNewTerminal(peer, id);
  }
}

Task<void> SessionTabHost::closeTerminalTab(std::string key) {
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
      services_.dialogs().env(), key, *controller_);
  if (kept) {
    closing_tabs_.erase(key);
    co_return;
  }
  Task<void> cleanup = closeTerminalSessionIfNeeded(key, peer_tabs, false);
  co_await cleanup;
  controller_->closeBy(key);
  closing_tabs_.erase(key);
}

Task<void> SessionTabHost::closeTerminalSessionIfNeeded(std::string key, std::optional<int> peerTabCount,
                                                            bool persistAll) {
  if (closing_all_) persistAll = true;
  const auto parsed = models::parseTerminalTabKey(key, [this](const std::string& line) { services_.log(line); });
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
  if (bridge::ParlaneImpl* impl = services_.core()) {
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

Task<void> SessionTabHost::closeAllTerminalTabs() {
  closing_all_ = true;
  std::vector<std::string> keys;
  for (const TabInfo& tab : controller_->state().tabs) keys.push_back(tab.key);
  // The clean-ups look up their models (and send their closes) before the tabs go, which unregisters the models
  // and releases the connections.
  runtime::Scheduler& scheduler = services_.scheduler();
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
  if (!finished) services_.log("[TerminalTabPage] Session cleanup timed out for batch close");
}

Task<void> SessionTabHost::closeWindowFromConnection() {
  Task<void> closing = closeAllTerminalTabs();
  co_await closing;
  Task<void> window = bar_->onClose();
  co_await window;
}

QMenu* SessionTabHost::terminalTabMenu(const std::string& key) {
  const auto parsed = models::parseTerminalTabKey(key, [this](const std::string& line) { services_.log(line); });
  if (!parsed) return nullptr;
  const std::string peer = parsed->peerId;
  auto tr = [this](const std::string& text) { return QString::fromStdString(services_.common().translate(text).value_or(text)); };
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
  std::shared_ptr<models::FFI> connection = services_.ui().registry().find<models::FFI>(models::terminalConnectionTag(peer));
  bridge::ParlaneImpl* impl = services_.core();
  keep->setEnabled(connection != nullptr && impl != nullptr);
  if (connection && impl) {
    keep->setChecked(impl->sessionGetToggleOptionSync(connection->sessionId(), "terminal-persistent").value_or(false));
    std::weak_ptr<models::FFI> weak = connection;
    QObject::connect(keep, &QCheckBox::clicked, menu, [this, weak] {
      auto held = weak.lock();
      bridge::ParlaneImpl* core = services_.core();
      if (!held || core == nullptr) return;
      tasks_.add(runtime::discard_value(core->sessionToggleOption(held->sessionId(), "terminal-persistent")));
    });
  }
  auto* item = new QWidgetAction(menu);
  item->setDefaultWidget(keep);
  menu->addAction(item);
  return menu;
}

bool SessionTabHost::eventFilter(QObject* watched, QEvent* event) {
  if (watched == watched_window_.data()) {
    const QEvent::Type type = event->type();
    if (type == QEvent::WindowStateChange) windowStateChanged();
    const bool minimised = (watched_window_->windowState() & Qt::WindowMinimized) != 0;
    if (type == QEvent::Move || type == QEvent::Resize || (type == QEvent::WindowStateChange && !minimised)) {
      windowGeometryChanged();
    }
    return false;
  }
  if (type_ != WindowType::Terminal || event->type() != QEvent::KeyPress) return false;
  auto* widget = qobject_cast<QWidget*>(watched);
  if (widget == nullptr || widget->window() != window()) return false;
  return handleTerminalKey(*static_cast<QKeyEvent*>(event));
}

bool SessionTabHost::handleTerminalKey(const QKeyEvent& event) {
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

QMenu* SessionTabHost::beginTabMenu(const std::string& key, const char* kindName, SessionPage*& page) {
  page = dynamic_cast<SessionPage*>(controller_->pageOf(key));
  // Nothing to offer before the peer has answered.
  if (page == nullptr || !page->session().ffiModel().pi.infoReceived) return nullptr;
  auto* menu = new QMenu();
  const bridge::SessionId session_id = page->session().sessionId();
  std::shared_ptr<desktop::widgets::ToolbarState> state = toolbarState(key);
  const char* hide_key = state->hide.get() ? "Show Toolbar" : "Hide Toolbar";
  QAction* hide = menu->addAction(menuText(hide_key));
  hide->setData(QString::fromLatin1(hide_key));
  QObject::connect(hide, &QAction::triggered, this, [this, state, session_id] { tasks_.add(state->switchHide(session_id)); });
  if (controller_->length() > 1) {
    QAction* move = menu->addAction(menuText("Move tab to new window"));
    move->setData(QStringLiteral("Move tab to new window"));
    const std::string kind = kindName;
    QObject::connect(move, &QAction::triggered, this, [this, key, session_id, kind] {
      const std::optional<std::int64_t> id = services_.windowId();
      if (!id) return;
      const std::string text = std::to_string(*id) + "," + key + "," + session_id.text() + "," + kind;
      tasks_.add([](utils::ParlaneMultiWindowManager& manager, std::string request) -> Task<void> {
        Task<runtime::Reply> asking = manager.windows().invokeMethod(0, "move_tab_to_new_window", Value(request));
        (void)co_await asking;
      }(services_.manager(), text));
    });
  }
  return menu;
}

void SessionTabHost::endTabMenu(QMenu& menu, const std::string& key, bool fingerprint) {
  menu.addSeparator();
  if (fingerprint) {
    QAction* copy = menu.addAction(menuText("Copy Fingerprint"));
    copy->setData(QStringLiteral("Copy Fingerprint"));
    QObject::connect(copy, &QAction::triggered, this, [this, key] {
      auto found = models::FingerprintState::find(services_.ui().registry(), key);
      common::onCopyFingerprint(services_.dialogs().env(), found ? found->get() : std::string());
    });
  }
  QAction* close = menu.addAction(menuText("Close"));
  close->setData(QStringLiteral("Close"));
  QObject::connect(close, &QAction::triggered, this, [this, key] { tasks_.add(closeTab(key)); });
}

QString SessionTabHost::menuText(const char* text) {
  return QString::fromStdString(services_.common().translate(text).value_or(text));
}

Value SessionTabHost::remoteWindowCoords() {
  const auto& state = controller_->state();
  if (state.selected < 0 || static_cast<std::size_t>(state.selected) >= state.tabs.size()) return Value();
  auto* page = dynamic_cast<desktop::pages::SessionPage*>(state.tabs[static_cast<std::size_t>(state.selected)].page.data());
  if (page == nullptr) return Value();
  models::FFI& ffi = page->session();
  const std::optional<models::Rect> displays = ffi.ffiModel().displaysRect();
  if (!displays) return Value();
  const std::optional<std::int64_t> id = services_.windowId();
  std::optional<utils::WindowFrame> frame;
  if (id) {
    if (auto window = services_.manager().windows().controller(*id)) frame = window->frame();
  }
  if (!frame) {
    services_.log("Failed to get frame of window " + (id ? std::to_string(*id) : std::string("?")) +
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

Value SessionTabHost::cachedSessionData(const Value& arguments) {
  auto failed = [this](const std::string& why) {
    services_.log("Failed to get cached session data: " + why);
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
  if (close && services_.common().isProduct() && cached["peerInfo"].is_object() && !cached["peerInfo"].empty()) {
    // The receiving tab opens on the display this one shows now, not on the one the peer reported first.
    cached["peerInfo"]["current_display"] = std::to_string(model.pi.currentDisplay);
  }
  if (close) {
    // The core session lives on for the receiving window: only this window's side of it closes.
    if (auto* remote = dynamic_cast<RemotePage*>(page)) remote->releaseMacOSInputForTabTransfer();
    CloseSessionOnDispose::of(services_.ui().registry(), type_ == WindowType::ViewCamera).set(peer, false);
    controller_->closeBy(peer);
  }
  return Value(cached.dump());
}

}  // namespace velmora::ui::desktop::pages
