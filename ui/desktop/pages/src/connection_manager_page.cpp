/*
 * Runs the window for connected clients: a waiting page while there are none, otherwise a tab view
 * with one card per client, both held in one stacked layout. The server model adds, removes and
 * selects tabs through hooks installed here, and its change notices choose the visible page, the
 * kind of side page and the unread badges. Selecting a tab points the file and chat models at that
 * client and retitles the window. Unless a local option allows remote changes, the cards and the
 * side page sit behind input blocks with separate flags. The models hold callbacks into the page,
 * so they must still exist when it is destroyed and detaches them.
 */
#include "velmora/ui/desktop/pages/connection_manager_page.hpp"

#include <algorithm>

#include <QApplication>
#include <QGuiApplication>
#include <QHBoxLayout>
#include <QLabel>
#include <QMouseEvent>
#include <QScreen>
#include <QStackedLayout>
#include <QTimer>
#include <QVBoxLayout>

#include "velmora/base/decimal.hpp"

#include "velmora/platform/ui_engine/window_manager.hpp"
#include "velmora/ui/bridge/parlane_impl.hpp"
#include "velmora/ui/common/assets.hpp"
#include "velmora/ui/common/remote_input_block.hpp"
#include "velmora/ui/common/views/small_views.hpp"
#include "velmora/ui/desktop/widgets/action_icon.hpp"
#include "velmora/ui/desktop/widgets/velmora_icons.hpp"

namespace velmora::ui::desktop::pages {

namespace ui_engine = velmora::platform::ui_engine;

// Only the exact value "Y" allows it; a null core or an unset option counts as no. The block
// wrappers are chosen when the widgets are built, so a later change of the option neither adds nor
// removes them.
bool ConnectionManagerPage::allowRemoteCMModification(bridge::ParlaneImpl* core) {
  return core != nullptr && core->mainGetLocalOption("allow-remote-cm-modification").value_or(std::string()) == "Y";
}

// Works with parts of Deps absent. Without both a server and a context no tabs are built, the
// waiting page stays, and closing goes straight to the terminate callback.
ConnectionManagerPage::ConnectionManagerPage(Deps deps, QWidget* parent) : QWidget(parent), deps_(std::move(deps)) {
  setObjectName(QStringLiteral("DesktopServerPage"));
  auto tr = [this](const std::string& key) { return deps_.translate ? deps_.translate(key) : key; };
  auto* pages = new QStackedLayout(this);
  pages->setContentsMargins(0, 0, 0, 0);
  waiting_page_ = new QWidget(this);
  waiting_page_->setObjectName(QStringLiteral("cmWaitingPage"));
  pages->addWidget(waiting_page_);
  auto* column = new QVBoxLayout(waiting_page_);
  column->setContentsMargins(0, 0, 0, 0);
  column->setSpacing(0);

  title_bar_ = new QWidget(waiting_page_);
  title_bar_->setObjectName(QStringLiteral("cmTitleBar"));
  title_bar_->setFixedHeight(28);
  auto* bar = new QHBoxLayout(title_bar_);
  bar->setContentsMargins(0, 0, 0, 0);
  bar->setSpacing(0);
  auto* icon = new QLabel(title_bar_);
  icon->setObjectName(QStringLiteral("cmAppIcon"));
  icon->setFixedSize(30, 30);
  icon->setPixmap(common::load_icon(30));
  bar->addWidget(icon);
  drag_area_ = new QWidget(title_bar_);
  drag_area_->setObjectName(QStringLiteral("cmDragArea"));
  // Watched on the widget itself because the application-wide filter is installed only by
  // buildTabs, and the title bar must drag the window without it.
  drag_area_->installEventFilter(this);
  bar->addWidget(drag_area_, 1);
  widgets::ActionIconOptions close;
  close.message = tr("Close");
  close.symbol = widgets::font_symbol("Tabbar", 0xE668).value_or("close");
  close.isClose = true;
  close.onTap = [this] { onWindowClose(); };
  auto* close_button = new widgets::ActionIcon(std::move(close), title_bar_);
  close_button->setObjectName(QStringLiteral("cmCloseButton"));
  bar->addWidget(close_button);
  column->addWidget(title_bar_);

  // Made without a parent because the branch below decides who takes it: the waiting page
  // directly, or the block that wraps it.
  auto* waiting = new QLabel(QString::fromStdString(tr("Waiting")));
  waiting->setObjectName(QStringLiteral("cmWaiting"));
  waiting->setAlignment(Qt::AlignCenter);
  if (allowRemoteCMModification(deps_.core)) {
    waiting->setParent(waiting_page_);
    column->addWidget(waiting, 1);
  } else {
    // The card area: no dimming, pointer and keyboard kept out while a remote controller drives the mouse.
    auto* block =
        new common::views::RemoteBlock(card_blocked_, waiting, /*mask=*/false, [this] { checkBlock(); }, waiting_page_);
    card_block_ = block;
    column->addWidget(block, 1);
    new common::views::ResumeWatcher(this, [this] {
      // The option is read afresh on each callback, so once it becomes "Y" no further checks are
      // started from here.
      if (!allowRemoteCMModification(deps_.core)) {
        checkBlock();
        // The side page's flag matters only while it is shown (leaving it clears the flag).
        if (side_area_ != nullptr && side_area_->isVisible()) checkSideBlock();
      }
    });
  }
  // Runs after the waiting page is in the stack, since buildTabs ends by choosing between that
  // page and the tabs.
  if (deps_.server != nullptr && deps_.context != nullptr) buildTabs();
  if (deps_.window != nullptr) {
    window_events_ = deps_.window->listen([this](ui_engine::WindowEvent event) {
      if (event == ui_engine::WindowEvent::kCloseRequested) onWindowClose();
    });
  }
}

// Incoming callbacks are cut off first, then the widgets are torn down, then the running tasks are
// cancelled. In another order a model or window event could reach a page that is half gone.
ConnectionManagerPage::~ConnectionManagerPage() {
  window_events_.reset();
  server_changes_.reset();
  qApp->removeEventFilter(this);
  if (deps_.server != nullptr) {
    // The installed hooks capture this page, and the server model would go on calling them after
    // it is destroyed.
    deps_.server->setTabHooks({});
    deps_.server->setWindowActions({});
  }
  if (deps_.chat != nullptr) {
    deps_.chat->hooks.showCMSidePage = nullptr;
    deps_.chat->inConnectionManager = false;
  }
  // The cards and the side page go before the models they point at.
  if (tabs_) tabs_->clear();
  // Deleted by hand because Qt's own child cleanup runs in the base destructor, after this class's
  // members are gone, while the view was built on a reference to *tabs_.
  delete tab_view_;
  tab_view_ = nullptr;
  // The pointer checks in here were given card_blocked_ and side_blocked_ by reference, so they
  // must not run on past those members.
  tasks_.cancel_all();
  action_tasks_.cancel_all();
}

// Requires a server and a context, which it dereferences unchecked. The order matters: card_deps_
// and tabs_ must be ready before the hooks are installed, because the add hook uses both, and
// tab_view_ must be set before followClients, which does nothing without it.
void ConnectionManagerPage::buildTabs() {
  models::ServerModel& server = *deps_.server;
  actions_ = std::make_unique<models::CmClientActions>(*deps_.context, server, deps_.wallClockMs);
  card_deps_.core = deps_.core;
  card_deps_.scheduler = deps_.scheduler;
  card_deps_.server = &server;
  card_deps_.chat = deps_.chat;
  card_deps_.actions = actions_.get();
  card_deps_.tasks = &action_tasks_;
  card_deps_.translate = deps_.translate;
  card_deps_.product = deps_.product;
  card_deps_.microphoneMenu = deps_.microphoneMenu;
  card_deps_.avatars = &avatars_;
  if (deps_.window != nullptr) {
    card_deps_.windowBounds = [window = deps_.window]() -> std::optional<QRect> {
      const QRect bounds = window->bounds();
      // A window without usable bounds is reported as no value, so the cards never receive an
      // invalid rectangle.
      if (!bounds.isValid()) return std::nullopt;
      return bounds;
    };
    card_deps_.setWindowBounds = [window = deps_.window](QRect frame) { window->set_bounds(frame); };
  }
  card_deps_.listenTabs = [this](std::function<void()> changed) -> runtime::Subscription {
    // This callback is set up before tabs_ is created, so a call that comes too early gets an
    // empty subscription.
    if (!tabs_) return {};
    return tabs_->observable().listen([changed = std::move(changed)](const widgets::DesktopTabState&) { changed(); });
  };
  if (deps_.context != nullptr) {
    card_deps_.debug = [context = deps_.context](const std::string& line) { context->debug(line); };
  }

  widgets::DesktopTabController::Deps cd;
  cd.scheduler = deps_.scheduler;
  tabs_ = std::make_shared<widgets::DesktopTabController>(widgets::DesktopTabType::cm, std::move(cd));
  // The last tab removed through the list (the core ended the last connection) closes the window; a reload of the
  // list empties it without this.
  tabs_->onRemoved = [this](int, const std::string&) {
    if (tabs_->length() == 0 && deps_.window != nullptr) deps_.window->close();
  };
  tabs_->onSelected = [this](const std::string& key) { onSelected(key); };

  models::CmTabHooks hooks;
  hooks.add = [this](const models::Client& client) {
    widgets::TabInfo tab;
    // The decimal client id is the tab's key, and other methods parse it back to find the client:
    // id 7 gives "7", which onSelected turns into 7 again. Changing the format here breaks
    // selection and the unread badges.
    tab.key = std::to_string(client.id);
    tab.label = client.name;
    tab.closable = false;
    // The tab's own close handler does nothing; a tab goes when the server model calls the remove
    // or clear hook.
    tab.closeHandler = [] {};
    tab.page = new CmConnectionCard(card_deps_, client.id);
    tabs_->add(std::move(tab));
  };
  hooks.remove = [this](int index) { tabs_->remove(index); };
  hooks.clear = [this] { tabs_->clear(); };
  hooks.jumpTo = [this](int index) {
    // A negative index stands for no tab and leaves the selection as it is.
    if (index >= 0) tabs_->jumpTo(index);
  };
  hooks.selected = [this] { return tabs_->state().selected; };
  server.setTabHooks(std::move(hooks));

  if (deps_.chat != nullptr) {
    deps_.chat->inConnectionManager = true;
    deps_.chat->hooks.showCMSidePage = [this](bool open) { showSidePage(open); };
  }

  widgets::DesktopTabOptions options;
  options.showMaximize = false;
  options.maxLabelWidth = 100;
  options.selectedBorderColor = common::Argb{0xFF0071FF};
  options.onWindowCloseButton = [this] { return handleWindowCloseButton(); };
  options.pageViewBuilder = [this](QWidget* stack) { return buildPageView(stack); };
  options.tabBuilder = [this](const std::string& key, QWidget*, QWidget* label, widgets::TabThemeConf) {
    auto* cell = new QWidget();
    auto* row = new QHBoxLayout(cell);
    row->setContentsMargins(0, 0, 0, 0);
    row->setSpacing(4);
    label->setToolTip(common::views::plain_tooltip(QString::fromStdString(key)));
    row->addWidget(label);
    std::optional<int> unread;
    // A key that is not a number, or whose client is no longer known, gives a cell without a
    // badge.
    if (auto id = velmora::parse_decimal<int64_t>(key)) {
      if (const models::Client* client = deps_.server->findClient(*id)) unread = client->unreadChatMessageCount;
    }
    if (unread) {
      // Made in its drawn form even at 0 (then hidden): the count changes later on the same badge.
      QLabel* badge = common::views::make_unread_badge(std::max(1, *unread), 16, 10, cell);
      badge->setObjectName(QStringLiteral("cmUnread_") + QString::fromStdString(key));
      if (*unread < 1) badge->hide();
      // Building a cell again for the same key replaces the entry, so later counts go to the
      // newest badge.
      unread_badges_[key] = badge;
      row->addWidget(badge);
    }
    return cell;
  };
  auto* view = new widgets::DesktopTab(*tabs_, deps_.tabWindow, std::move(options), this);
  view->setObjectName(QStringLiteral("cmTabView"));
  // The window's width is the manager's (300, or 700 with the side page): the tab strip and cards never widen it.
  view->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Preferred);
  view->setMinimumWidth(0);
  tab_view_ = view;
  // Pointer events anywhere over the tabs (cards come and go): watched at the application.
  qApp->installEventFilter(this);
  // The cast relies on the constructor having made a QStackedLayout the page's layout;
  // followClients relies on the same.
  static_cast<QStackedLayout*>(layout())->addWidget(view);

  server_changes_ = server.listen([this] { followClients(); });
  // Called once by hand, as clients already in the model when the subscription starts would
  // otherwise not show until its next change.
  followClients();
}

// Puts the side page to the left of the given card stack and returns both in one row. It also sets
// side_area_ and card_area_, which layoutPages needs before it can size anything.
QWidget* ConnectionManagerPage::buildPageView(QWidget* stack) {
  auto* area = new QWidget();
  area->setObjectName(QStringLiteral("cmPageArea"));
  auto* row = new QHBoxLayout(area);
  row->setContentsMargins(0, 0, 0, 0);
  row->setSpacing(0);
  side_page_ = new CmChatPage(card_deps_);
  // The selected client's side page: its file log for a file transfer, else its chat.
  auto* side = new QWidget();
  side->setObjectName(QStringLiteral("cmSidePages"));
  side_pages_ = new QStackedLayout(side);
  side_pages_->addWidget(side_page_);
  // Without a file model file_page_ stays null, and followSideKind falls back to the chat page
  // even for a file transfer.
  if (deps_.files != nullptr) {
    file_page_ = new CmFileLogPage(*deps_.files, deps_.translate);
    side_pages_->addWidget(file_page_);
  }
  if (allowRemoteCMModification(deps_.core)) {
    side_area_ = side;
    card_area_ = stack;
  } else {
    // Unlike the card block, this one is created with its mask on. Each side has its own flag, so
    // one can be blocked while the other is not.
    side_area_ = new common::views::RemoteBlock(side_blocked_, side, /*mask=*/true, [this] { checkSideBlock(); });
    card_area_ = new common::views::RemoteBlock(card_blocked_, stack, /*mask=*/false, [this] { checkBlock(); });
  }
  side_area_->setObjectName(QStringLiteral("cmSideArea"));
  card_area_->setObjectName(QStringLiteral("cmCardArea"));
  row->addWidget(side_area_);
  row->addWidget(card_area_, 1);
  return area;
}

// Splits the current width between side page and cards. side_area_ and card_area_ are set
// together, so testing the first covers both. A side width of zero hides the side page and leaves
// its last fixed width alone.
void ConnectionManagerPage::layoutPages() {
  if (side_area_ == nullptr || tab_view_ == nullptr) return;
  const CmPageWidths widths = cmPageWidths(width());
  side_area_->setVisible(widths.side > 0);
  if (widths.side > 0) side_area_->setFixedWidth(widths.side);
  card_area_->setFixedWidth(widths.card);
}

// Runs on each server change, so it must bear repeated calls with nothing new. tab_view_ is set
// after tabs_ in buildTabs, which is why testing it is enough for the use of tabs_ below.
void ConnectionManagerPage::followClients() {
  if (deps_.server == nullptr || tab_view_ == nullptr) return;
  auto* pages = static_cast<QStackedLayout*>(layout());
  pages->setCurrentWidget(deps_.server->clients.empty() ? waiting_page_ : tab_view_);
  followSideKind();
  // The unread counts beside the labels follow the clients.
  tabs_->observable().update([](widgets::DesktopTabState&) {});
  followUnreadCounts();
}

void ConnectionManagerPage::followUnreadCounts() {
  // The tab strip redraws the same tabs without building their cells again, so each badge is told its count.
  for (auto it = unread_badges_.begin(); it != unread_badges_.end();) {
    QLabel* badge = it->second.data();
    auto id = velmora::parse_decimal<int64_t>(it->first);
    const models::Client* client = id ? deps_.server->findClient(*id) : nullptr;
    // Two things can vanish separately: the strip may have deleted the cell with its badge, or the
    // client may have left the model. Either way the entry is of no further use.
    if (badge == nullptr || client == nullptr) {
      // erase returns the next entry, so the loop must skip the increment at its end, or it would
      // pass over one.
      it = unread_badges_.erase(it);
      continue;
    }
    const int count = client->unreadChatMessageCount;
    // At zero the old text stays on the hidden badge. Going from 3 to 0 hides a "3", and the next
    // message sets the text before the badge shows again.
    if (count > 0) badge->setText(QString::number(count));
    badge->setVisible(count > 0);
    ++it;
  }
}

QWidget* ConnectionManagerPage::shownSidePage() const {
  return side_pages_ != nullptr ? side_pages_->currentWidget() : nullptr;
}

void ConnectionManagerPage::followSideKind() {
  if (side_pages_ == nullptr || deps_.server == nullptr) return;
  const models::Client* selected = deps_.server->selectedClient();
  // The file log is shown only for a selected file client when that page exists; having no
  // selection counts as chat.
  const bool file = selected != nullptr && selected->type() == models::ClientType::file && file_page_ != nullptr;
  side_pages_->setCurrentWidget(file ? static_cast<QWidget*>(file_page_) : side_page_);
}

// A key that does not parse, or an id the server no longer knows, changes nothing, not even the
// window title.
void ConnectionManagerPage::onSelected(const std::string& key) {
  auto id = velmora::parse_decimal<int64_t>(key);
  if (!id || deps_.server == nullptr) return;
  models::Client* client = deps_.server->findClient(*id);
  if (client == nullptr) return;
  if (deps_.files != nullptr) deps_.files->updateCurrentClientId(*id);
  followSideKind();
  if (deps_.chat != nullptr) deps_.chat->changeCurrentId(static_cast<int32_t>(*id));
  if (client->unreadChatMessageCount > 0) {
    const int64_t selected = *id;
    // Clearing the count notifies the server's listeners, which runs followClients, so it waits
    // for the next event loop turn instead of running inside the selection. Only the id is carried
    // over, because the client may be gone by then, and it is looked up again.
    QTimer::singleShot(0, this, [this, selected] {
      models::Client* now = deps_.server->findClient(selected);
      if (now == nullptr) return;
      now->unreadChatMessageCount = 0;
      deps_.server->notifyListeners();
      // The call toggles, so it is made only while the side page is closed; otherwise picking a
      // tab with unread messages would close it.
      if (deps_.chat != nullptr && !deps_.chat->isShowCMSidePage) deps_.chat->toggleCMChatPage(static_cast<int32_t>(selected));
    });
  }
  if (deps_.window != nullptr) deps_.window->set_title(QString::fromStdString(client->peerId));
}

// Sets the window's width for the open or closed side page and docks it at the top right of the
// primary screen. The resize in turn reaches layoutPages, which shows or hides the side area.
void ConnectionManagerPage::showSidePage(bool open) {
  if (deps_.window == nullptr) return;
  const QSize size(open ? kCmWideWidth : kCmNarrowWidth, kCmHeight);
  deps_.window->show();
  deps_.window->set_size(size);
  if (QScreen* screen = QGuiApplication::primaryScreen()) {
    const QRect area = screen->availableGeometry();
    // QRect::right() is the last pixel inside the area, hence the + 1. On an area from 0 to 1919,
    // a 700 wide window starts at 1919 + 1 - 700 = 1220 and a 300 wide one at 1620, so the right
    // edge stays put.
    deps_.window->set_position(QPoint(area.right() + 1 - size.width(), area.top()));
  }
}

// True means the close may go on. With fewer than two tabs nobody is asked. Otherwise the user is
// asked unless the option is exactly "N", so an unset option or a null core still asks; without a
// confirmClose callback the answer is true.
runtime::Task<bool> ConnectionManagerPage::handleWindowCloseButton() {
  if (!tabs_ || tabs_->length() < 2) co_return true;
  const bool ask = deps_.core == nullptr ||
                   deps_.core->mainGetLocalOption("enable-confirm-closing-tabs").value_or(std::string()) != "N";
  if (!ask || !deps_.confirmClose) co_return true;
  co_return co_await deps_.confirmClose();
}

void ConnectionManagerPage::resizeEvent(QResizeEvent* event) {
  QWidget::resizeEvent(event);
  layoutPages();
}

// Starts a check that reports into card_blocked_; without a core or scheduler the flag keeps its
// value. The task is held in tasks_ so that the destructor can cancel it.
void ConnectionManagerPage::checkBlock() {
  if (deps_.core == nullptr || deps_.scheduler == nullptr) return;
  tasks_.add(common::shouldBeBlocked(*deps_.core, *deps_.scheduler, card_blocked_, /*use=*/false));
}

void ConnectionManagerPage::checkSideBlock() {
  if (deps_.core == nullptr || deps_.scheduler == nullptr) return;
  tasks_.add(common::shouldBeBlocked(*deps_.core, *deps_.scheduler, side_blocked_, /*use=*/false));
}

void ConnectionManagerPage::onWindowClose() {
  // The title bar button and the window's close request both end here, and the connections must be
  // closed only once. The flag is set before any work starts, so a call made during the closing
  // returns at once.
  if (closing_) return;
  closing_ = true;
  // No actions_ means buildTabs never ran, so there are no connections to close through it.
  if (!actions_) {
    if (deps_.terminate) deps_.terminate();
    return;
  }
  // Every connection is closed in the core, and the global session object too; then the process ends.
  action_tasks_.add(actions_->closeWindow(deps_.closeGlobalSession, deps_.terminate));
}

// Once buildTabs has run, this sees events for every object in the application, so the widget test
// must come before the cast to QWidget. The timer part only observes and lets the event through;
// after the cancel, later moves fail the pending test.
bool ConnectionManagerPage::eventFilter(QObject* watched, QEvent* event) {
  // A pointer over the tabs keeps the window from minimising itself.
  if (deps_.server != nullptr && tab_view_ != nullptr &&
      (event->type() == QEvent::MouseButtonPress || event->type() == QEvent::MouseMove) &&
      deps_.server->cmHiddenTimerPending() && watched->isWidgetType() &&
      (watched == tab_view_ || tab_view_->isAncestorOf(static_cast<QWidget*>(watched)))) {
    deps_.server->cancelCmHiddenTimer();
    if (deps_.context != nullptr) deps_.context->debug("CM hidden timer has been canceled");
  }
  if (watched == drag_area_ && event->type() == QEvent::MouseButtonPress) {
    auto* press = static_cast<QMouseEvent*>(event);
    if (press->button() == Qt::LeftButton && deps_.window != nullptr) {
      deps_.window->start_dragging();
      // Consuming the press ends its delivery. The drag area is watched both directly and through
      // the application, so letting it pass would start the drag a second time.
      return true;
    }
  }
  return QWidget::eventFilter(watched, event);
}

}  // namespace velmora::ui::desktop::pages
