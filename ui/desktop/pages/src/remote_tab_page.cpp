#include "velmora/ui/desktop/pages/remote_tab_page.hpp"

#include <QAction>
#include <QIcon>
#include <QMenu>
#include <QPointer>
#include <map>
#include <vector>

#include "velmora/ui/bridge/parlane_impl.hpp"
#include "velmora/ui/common/options.hpp"
#include "velmora/ui/common/session_dialogs.hpp"
#include "velmora/ui/common/views/window_dialogs.hpp"
#include "velmora/ui/desktop/pages/remote_page.hpp"
#include "velmora/ui/desktop/widgets/velmora_icons.hpp"
#include "velmora/ui/models/event_json.hpp"
#include "velmora/ui/models/window_method_args.hpp"
#include "velmora/ui/utils/multi_window_manager.hpp"
#include "velmora/ui/utils/window_geometry.hpp"

namespace velmora::ui::desktop::pages {

using desktop::widgets::TabInfo;
using runtime::Task;
using runtime::Value;

namespace {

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

}  // namespace

ConnectionTabPage::ConnectionTabPage(WindowServices& services, const Value& launchMap, QWidget* parent)
    : SessionTabHost(services, utils::WindowType::RemoteDesktop, "DesktopRemoteScreen", launchMap, parent) {
  if (services_.common().isProduct()) {
    if (const std::optional<std::int64_t> id = services_.windowId()) {
      tab_drag_ = std::make_unique<models::VelmoraTabDrag>(services_.messenger());
      tasks_.add(tab_drag_->registerWindow(*id));
      controller_->onTabDragStart = [this](const std::string& key, const std::string& label) {
        // One drag at a time: the app answers one "start" per window.
        if (tab_drag_running_) return;
        tab_drag_running_ = true;
        tasks_.add(dragTab(key, label));
      };
    }
  }
}

ConnectionTabPage::~ConnectionTabPage() {
  // A drag still running holds this page's flag: it ends before the page's parts go.
  tasks_.cancel_all();
  controller_->onTabDragStart = nullptr;
  if (tab_drag_) tab_drag_->unregisterNow();
}

Task<Value> ConnectionTabPage::handle(std::string method, Value arguments, std::int64_t from) {
  if (method == "velmora_merge_remote_tab") {
    Task<Value> merging = mergeTab(std::move(arguments), from);
    co_return co_await merging;
  }
  Task<Value> answering = SessionTabHost::handle(std::move(method), std::move(arguments), from);
  co_return co_await answering;
}

Task<Value> ConnectionTabPage::mergeTab(Value arguments, std::int64_t from) {
  const std::optional<std::int64_t> own_id = services_.windowId();
  // A tab dragged here from another window of the product: only from the window that held it, for a new peer.
  if (!services_.common().isProduct() || !own_id) co_return Value(false);
  const std::string text = arguments.as_string() ? *arguments.as_string() : std::string();
  std::vector<std::string> keys;
  for (const TabInfo& tab : controller_->state().tabs) keys.push_back(tab.key);
  if (!models::tabTransferAllowed(text, *own_id, keys, from)) co_return Value(false);
  auto decoded = models::decode_json_value(text);
  if (!decoded || !decoded->is_map()) co_return Value(false);
  co_await addSession(std::move(*decoded), /*at_start=*/true);
  co_await services_.geometry().windowOnTop(own_id);
  co_return Value(true);
}

Task<void> ConnectionTabPage::dragTab(std::string key, std::string label) {
  struct Ended {
    bool& running;
    ~Ended() { running = false; }
  } ended{tab_drag_running_};
  // The keyboard lets go while the tab is dragged, and comes back if the tab stays.
  if (auto* dragged = dynamic_cast<RemotePage*>(controller_->pageOf(key))) dragged->pauseMacOSInputForTabDrag();
  runtime::Task<std::optional<std::int64_t>> dragging = tab_drag_->start(label);
  const std::optional<std::int64_t> target = co_await dragging;
  const std::optional<std::int64_t> own = services_.windowId();
  if (!target || !own || *target == *own) co_return;
  // The tab may have closed while the drag ran: then there is nothing to hand over.
  auto* page = dynamic_cast<desktop::pages::SessionPage*>(controller_->pageOf(key));
  if (page == nullptr) co_return;
  const std::string request = models::velmoraTabTransferRequest(key, page->session().sessionId().text(), *own);
  runtime::Task<runtime::Reply> asking =
      services_.manager().windows().invokeMethod(*target, "velmora_merge_remote_tab", runtime::Value(request));
  const runtime::Reply answer = co_await asking;
  if (!answer.is_success() || answer.value().as_bool() == nullptr || !*answer.value().as_bool()) {
    services_.log("velmora_merge_remote_tab to window " + std::to_string(*target) + " refused: " +
                        answer.debug_string());
  }
}

QMenu* ConnectionTabPage::tabMenu(const std::string& key) {
  SessionPage* page = nullptr;
  QMenu* menu = beginTabMenu(key, "RemoteDesktop", page);
  if (menu == nullptr) return nullptr;
  menu->setObjectName(QStringLiteral("RemoteTabMenu"));
  const bridge::SessionId session_id = page->session().sessionId();
  auto translate = [this](const char* text) { return menuText(text); };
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
    QPointer<SessionPage> guarded(page);
    QObject::connect(restart, &QAction::triggered, this, [this, guarded, key] {
      if (!guarded) return;
      const models::PeerInfo& info = guarded->session().ffiModel().pi;
      tasks_.add(common::showRestartRemoteDevice(services_.dialogs().env(), {info.username, info.hostname}, key,
                                                 guarded->session().sessionId().text(),
                                                 guarded->session().dialogManager()));
    });
  }
  if (model.keyboard() && !model.viewOnly) {
    bridge::ParlaneImpl* core = services_.core();
    remoteMenuEntry(*menu, "Insert Lock", translate("Insert Lock"), core, session_id, &bridge::ParlaneImpl::sessionLockScreen);
    if (pi.platform == "Linux" || pi.sasEnabled) {
      remoteMenuEntry(*menu, "Insert Ctrl + Alt + Del", translate("Insert Ctrl + Alt + Del"), core, session_id,
                      &bridge::ParlaneImpl::sessionCtrlAltDel);
    }
  }
  endTabMenu(*menu, key, !services_.common().isProduct());
  styleTabMenu(*menu, services_.common().isProduct(), services_.theme());
  return menu;
}

}  // namespace velmora::ui::desktop::pages
