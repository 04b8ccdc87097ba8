/*
 * Runs the panels that float over a session page: the chat window, the quality figures, the mobile
 * action bar and the unread badge on the chat button. Model listeners, a one-second timer and an
 * event filter on the overlay root lead into the refresh methods, which read current model values
 * again instead of taking them from the event. Chat focus is tied to the blocked state of the
 * overlay: opening or pressing the chat window blocks the page, and lifting the block takes the
 * focus from the chat. The chat page view rebuilds its message list from the chat model and sends
 * typed text back to it.
 */
#include "velmora/ui/desktop/pages/session_panels.hpp"

#include <QEvent>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QPushButton>
#include <QTimer>
#include <QVBoxLayout>
#include <ctime>

#include "velmora/ui/bridge/parlane_impl.hpp"
#include "velmora/ui/common/views/small_views.hpp"
#include "velmora/ui/desktop/pages/cm_chat_bubbles.hpp"
#include "velmora/ui/desktop/widgets/velmora_chat_window.hpp"
#include "velmora/ui/desktop/widgets/velmora_icons.hpp"
#include "velmora/ui/models/chat_model.hpp"
#include "velmora/ui/models/input_model.hpp"
#include "velmora/ui/models/quality_monitor_model.hpp"
#include "velmora/ui/models/shared_states.hpp"

namespace velmora::ui::desktop::pages {

using widgets::Position;

namespace {

QString q(const std::string& text) { return QString::fromStdString(text); }

// Taking the task by value moves it into this coroutine's frame, so it stays alive until it has
// finished.
runtime::Task<void> run_quietly(runtime::Task<void> task) { co_await std::move(task); }

}  // namespace

ChatPageView::ChatPageView(models::ChatModel& chat, bool product, std::function<std::string(const std::string&)> translate,
                           QWidget* parent)
    : QWidget(parent), chat_(chat), product_(product) {
  setObjectName(QStringLiteral("ChatPage"));
  auto* column = new QVBoxLayout(this);
  column->setContentsMargins(6, 6, 6, 6);
  list_ = new QListWidget(this);
  list_->setObjectName(QStringLiteral("chatMessages"));
  list_->setWordWrap(true);
  list_->setSelectionMode(QAbstractItemView::NoSelection);
  // The messages lie on the chat window's own surface, in the window's text colour.
  list_->setStyleSheet(QStringLiteral("#chatMessages{background:transparent;border:none;}"));
  // The same bubbles, times and day separators as the connection manager's chat.
  list_->setItemDelegate(new ChatBubbleDelegate(product, list_));
  column->addWidget(list_, 1);
  if (product) {
    empty_ = new QLabel(QStringLiteral("还没有消息"), this);
    empty_->setObjectName(QStringLiteral("chatEmpty"));
    empty_->setAlignment(Qt::AlignCenter);
    column->addWidget(empty_);
  }
  auto* row = new QHBoxLayout();
  input_ = new QLineEdit(this);
  input_->setObjectName(QStringLiteral("chatInput"));
  input_->setPlaceholderText(product ? QStringLiteral("输入聊天消息")
                                     : q(translate ? translate("Write a message") : std::string("Write a message")));
  row->addWidget(input_, 1);
  auto* send_button = new QPushButton(this);
  send_button->setObjectName(QStringLiteral("chatSend"));
  send_button->setIcon(QIcon(widgets::symbol_pixmap(product ? "upload" : "arrowRight", 18, 0xFF2196F3)));
  if (product) send_button->setToolTip(QStringLiteral("发送"));
  row->addWidget(send_button);
  column->addLayout(row);
  QObject::connect(input_, &QLineEdit::returnPressed, this, [this] { send(); });
  QObject::connect(send_button, &QPushButton::clicked, this, [this] { send(); });
  // The hook is stored in the model, which can outlive this widget, so it holds a QPointer that
  // turns null once the input is destroyed. A page built later replaces the hook of an earlier
  // one.
  chat_.hooks.focusInput = [input = QPointer<QLineEdit>(input_)] {
    if (input) input->setFocus();
  };
  // The listener reports only later changes, so the direct call after it fills in the messages the
  // model already holds.
  changes_ = chat_.listen([this] { refresh(); });
  refresh();
}

// Serves both the Return key and the button. The text is copied before the field is cleared, and
// the field is already empty if the model's change listener runs during the send.
void ChatPageView::send() {
  const std::string text = input_->text().toStdString();
  input_->clear();
  chat_.send(text);
}

// Rebuilds the whole list for the model's current conversation. Clearing deletes the old items, so
// no item pointer may be kept across a refresh.
void ChatPageView::refresh() {
  list_->clear();
  const auto& messages = chat_.messages(chat_.currentId());
  // Starts invalid, so the first message gets a day separator. Each later message is compared with
  // the one before it only: two messages from Monday and one from Tuesday give separators before
  // the first and the third.
  QDate last_day;
  for (const models::ChatMessage& message : messages) {
    const QDate day = chatDay(message.createdMs);
    if (!last_day.isValid() || day != last_day) {
      auto* separator = new QListWidgetItem(chatDaySeparator(day, product_), list_);
      // Only separators carry this role; on message items it stays unset, which reads as false.
      // Without item flags the row is not enabled and can't be selected.
      separator->setData(kChatSeparatorRole, true);
      separator->setFlags(Qt::NoItemFlags);
    }
    last_day = day;
    auto* item = new QListWidgetItem(q(message.text), list_);
    item->setTextAlignment(message.outgoing ? Qt::AlignRight : Qt::AlignLeft);
    item->setData(kChatOutgoingRole, message.outgoing);
    item->setData(kChatTimeRole, chatTimeText(message.createdMs, product_));
  }
  // The placeholder label exists only in the product variant, hence the null check.
  if (empty_ != nullptr) empty_->setVisible(messages.empty());
  if (!messages.empty()) list_->scrollToBottom();
}

SessionPanels::SessionPanels(models::FFI& session, SessionPanelsDeps deps, QWidget* content, QWidget* page)
    : QObject(page), session_(session), deps_(std::move(deps)) {
  positions_ = deps_.positions;
  // Without positions from the caller the object owns a set whose write callback does nothing, so
  // a dragged panel keeps its place only as long as this object lives.
  if (positions_ == nullptr) {
    own_positions_ = std::make_unique<widgets::DraggablePositions>(
        session_.context().scheduler, [](const std::string&) { return std::string(); },
        [](const std::string&, const std::string&) {});
    positions_ = own_positions_.get();
  }
  // Must come first among the widgets: the dialogs, the quality view and later the chat window and
  // mobile bar take it as parent, and its size places them.
  root_ = new widgets::BlockableOverlay(state_, content, page);
  // A press on the blocking layer gives the page back its input (the chat window loses the focus).
  state_.onMiddleBlocked = [this] { state_.setMiddleBlocked(false); };
  // The one place that drops the chat focus, whether the block is lifted by a press on the layer,
  // by closing the chat or by renewOverlayState.
  middle_blocked_ = state_.middleBlocked().listen([this](const bool& blocked) {
    if (blocked) return;
    chat_focused_ = false;
    if (chat_) widgets::set_chat_focused(*chat_, false);
  });
  if (deps_.dialogLook) dialogs_ = new common::views::QtOverlay(root_, *deps_.dialogLook);

  // The chat button: the chat symbol with the peer's unread count at its top-right corner.
  chat_button_ = new QPushButton(content);
  chat_button_->setObjectName(QStringLiteral("sessionChatButton"));
  chat_button_->setFixedSize(32, 28);
  chat_button_->setToolTip(q(deps_.translate ? deps_.translate("Chat") : std::string("Chat")));
  QObject::connect(static_cast<QPushButton*>(chat_button_), &QPushButton::clicked, this, [this] {
    // Pressing the button resets the unread count even when the press closes the window.
    models::UnreadChatCountState::set(session_.context().registry, session_.id(), 0);
    session_.chatModel().changeCurrentId(models::ChatModel::kClientModeId);
    // mapTo needs root_ to be an ancestor of the button. A button at (300, 40) in the overlay
    // opens the window at (300, 52).
    const QPoint corner = chat_button_->mapTo(root_, QPoint(0, 0));
    toggleChatOverlay(Position{static_cast<double>(corner.x()), static_cast<double>(corner.y() + 12)});
  });
  quality_ = new widgets::QualityMonitorView(session_.context().isProduct(), root_);
  quality_->setObjectName(QStringLiteral("qualityMonitor"));
  // Lets mouse input through to the page beneath the figures.
  quality_->setAttribute(Qt::WA_TransparentForMouseEvents, true);
  root_->installEventFilter(this);
  // Created stopped; refreshQuality starts and stops it depending on the peer.
  quality_clock_ = new QTimer(this);
  quality_clock_->setInterval(1000);
  QObject::connect(quality_clock_, &QTimer::timeout, this, [this] { refreshQuality(); });
  quality_changes_ = session_.qualityMonitorModel().listen([this] { refreshQuality(); });
  chat_changes_ = session_.chatModel().listen([this] { refreshUnread(); });
  // The mobile bar stays hidden when the user hid it before ("showMobileActions" is "N").
  if (bridge::ParlaneImpl* core = session_.context().core()) {
    // An option that is not set is passed on as an empty string. The flag is loaded before its
    // listener is attached, and the refresh at the end of the constructor picks it up.
    session_.dialogManager().loadMobileActionsOverlayVisible(core->getLocalUiOption("showMobileActions").value_or(""));
  }
  mobile_flag_ = session_.dialogManager().mobileActionsOverlayVisible().listen([this](const bool&) { refreshMobile(); });
  // The page starts with the overlay switched as the session's option says.
  // The task holds the session object until the core has answered.
  session_.context().run([](std::shared_ptr<models::FFI> ffi) -> runtime::Task<void> {
    // The session comes in as a parameter and not as a capture: parameters are kept in the
    // coroutine frame, while captures would go away with the temporary lambda at the first
    // suspension.
    const std::string sid = ffi->sessionId().text();
    auto checked = co_await ffi->qualityMonitorModel().checkShowQualityMonitor(sid);
    (void)checked;  // a failed query leaves the overlay off
  }(session_.shared_from_this()));
  refresh();
}

SessionPanels::~SessionPanels() {
  *alive_ = false;
  // Listeners go first, because the setShowing call below could otherwise call back into an object
  // being destroyed.
  chat_changes_.reset();
  quality_changes_.reset();
  mobile_flag_.reset();
  middle_blocked_.reset();
  unread_.reset();
  // The showing flag is cleared only if this object's own window is open.
  if (session_.chatModel().isShowing() && chat_) session_.chatModel().setShowing(false);
  session_.chatModel().hooks.focusInput = nullptr;
}

void SessionPanels::renewOverlayState() {
  state_.setMiddleBlocked(false);
  // The callback given to the key state keeps its own QPointer, so it returns null once the
  // overlay is gone and never touches this object. Without a dialog overlay the root overlay is
  // left as it was.
  if (QPointer<common::views::QtOverlay> dialogs = dialogs_) {
    session_.dialogManager().keyState().setRootOverlay([dialogs]() -> common::OverlayTarget* { return dialogs.data(); });
  }
}

void SessionPanels::refresh() {
  refreshQuality();
  refreshMobile();
  refreshUnread();
}

// The counter may not exist yet at construction, so each call looks for it until it is found and
// subscribes once. The flag also keeps the listener, which calls this method, from replacing its
// own subscription while it runs.
void SessionPanels::refreshUnread() {
  if (!unread_listening_) {
    if (auto state = models::UnreadChatCountState::find(session_.context().registry, session_.id())) {
      unread_listening_ = true;
      unread_ = state->listen([this](const int&) { refreshUnread(); });
    }
  }
  auto state = models::UnreadChatCountState::find(session_.context().registry, session_.id());
  // No counter gives nullopt, which the badge builder receives as distinct from a count of zero.
  const std::optional<int> count = state ? std::optional<int>(state->get()) : std::nullopt;
  // The badge takes its count and picture when it is built, so a change means a new widget. The
  // old one is hidden at once and deleted later by the event loop.
  if (chat_badge_ != nullptr) {
    chat_badge_->hide();
    chat_badge_->deleteLater();
  }
  const common::ThemeData& theme = deps_.theme();
  chat_badge_ = common::views::make_unread_top_right(
      count, widgets::symbol_pixmap("chat", 20, theme.colorScheme.primary), chat_button_);
  chat_badge_->setObjectName(QStringLiteral("sessionChatBadge"));
  // Presses on the badge must reach the button beneath it.
  chat_badge_->setAttribute(Qt::WA_TransparentForMouseEvents, true);
  // Centred on the button: on 32 by 28 pixels, a 24 by 24 badge sits at (4, 2).
  chat_badge_->move((chat_button_->width() - chat_badge_->width()) / 2, (chat_button_->height() - chat_badge_->height()) / 2);
  chat_badge_->show();
}

void SessionPanels::showChatWindowOverlay(std::optional<Position> at) {
  // At most one chat window exists at a time; a second call changes nothing, not even the
  // position.
  if (chat_) return;
  chat_focused_ = true;
  state_.setMiddleBlocked(true);
  models::ChatModel& chat = session_.chatModel();
  const bool product = session_.context().isProduct();
  auto* page = new ChatPageView(chat, product, deps_.translate);
  // A position from the caller wins over the stored one, and (20, 20) is used when neither is
  // available.
  const Position initial = at.value_or(positions_->chat.isInvalid() ? Position{20, 20} : positions_->chat.pos());
  chat_ = widgets::make_draggable_chat_window(product, deps_.theme(), positions_->chat, initial, page,
                                              [this] { hideChatWindowOverlay(); }, deps_.translate, root_);
  chat_->setObjectName(QStringLiteral("sessionChatWindow"));
  chat_->setOnMoved([&chat](const Position& moved) { chat.setChatWindowPosition({moved.x, moved.y}); });
  // A press in the window takes the focus back and blocks the page again.
  chat_->installEventFilter(this);
  // Presses go to the innermost widget, so the children need the filter too. This covers only the
  // children that exist now.
  for (QWidget* child : chat_->findChildren<QWidget*>()) child->installEventFilter(this);
  chat_->show();
  chat_->raise();
  // Keeps dialogs above the chat window that was just raised.
  if (dialogs_) dialogs_->raise();
  chat.setShowing(true);
  // With the page as context the timer does nothing if the window is closed within the 100 ms.
  QTimer::singleShot(100, page, [input = QPointer<QLineEdit>(page->input())] {
    if (input) input->setFocus();
  });
}

// The block is lifted while chat_ is still set, since that listener uses the window. Deletion is
// deferred because the call can come from the window's own close callback; clearing the pointer at
// once lets the chat be opened again before then.
void SessionPanels::hideChatWindowOverlay() {
  if (!chat_) return;
  state_.setMiddleBlocked(false);
  chat_->hide();
  chat_->deleteLater();
  chat_ = nullptr;
  session_.chatModel().setShowing(false);
}

void SessionPanels::toggleChatOverlay(std::optional<Position> at) {
  if (chat_) {
    hideChatWindowOverlay();
  } else {
    showChatWindowOverlay(at);
  }
}

void SessionPanels::placeQuality() {
  // The size must be settled first, as x depends on it: a 200 pixel wide view in an 800 pixel wide
  // overlay goes to x = 590.
  quality_->adjustSize();
  quality_->move(root_->width() - quality_->width() - 10, 10);
  quality_->raise();
}

// Runs on model changes and, for a product peer, on each timer tick. It places the view again
// every time because new rows can change its width.
void SessionPanels::refreshQuality() {
  models::QualityMonitorModel& model = session_.qualityMonitorModel();
  const models::QualityMonitorData& data = model.data();
  widgets::QualityFigures figures{data.speed, data.fps, data.delay, data.targetBitrate, data.codecFormat, data.chroma};
  const bool product_peer = model.velmoraRemote();
  // Stays false when no connection type is known for the session.
  bool lan = false;
  if (auto type = models::ConnectionTypeState::find(session_.context().registry, session_.id())) {
    lan = type->streamType.get() == "LAN";
  }
  const std::vector<widgets::QualityRow> rows =
      widgets::quality_rows(figures, product_peer, product_peer ? model.velmoraDelay() : std::string(), lan);
  quality_->update_view(model.show(), model.networkWarning(), rows);
  // The product peer's delay text and warning go stale with time alone: read again every second.
  if (product_peer && !quality_clock_->isActive()) quality_clock_->start();
  if (!product_peer && quality_clock_->isActive()) quality_clock_->stop();
  placeQuality();
}

// Brings the bar in line with the peer's platform and the visibility flag: removes it, builds it
// or just places it again. It is safe to call repeatedly, and overlay resizes rely on that.
void SessionPanels::refreshMobile() {
  const models::PeerInfo& pi = session_.ffiModel().pi;
  const bool wanted = pi.platform == "Android" && session_.dialogManager().mobileActionsOverlayVisible().get();
  if (!wanted) {
    if (mobile_) {
      mobile_->hide();
      mobile_->deleteLater();
      mobile_ = nullptr;
    }
    return;
  }
  // Twice the canvas scale, but at least 0.85: a canvas scale of 0.5 gives 1.0, and 0.3 gives 0.85
  // instead of 0.6.
  const double scale = std::max(deps_.canvasScale() * 2, 0.85);
  widgets::DraggableKeyPosition& position = positions_->mobile;
  const double w = root_->width(), h = root_->height();
  // Placed once the page has its size (a default from a page not laid out yet would stay at its top left).
  if (!root_->isVisible() || w < 200 * scale || h < 125 * scale) return;
  // The first placement is centred near the bottom: at scale 1.0 in a 1000 by 700 overlay, (400,
  // 575). A position that is already valid is adjusted to the current overlay size instead.
  if (position.isInvalid()) {
    position.update(Position{(w - 200 * scale) / 2, h - 125 * scale});
  } else {
    position.tryAdjust(200, 45, scale, w, h);
  }
  if (mobile_) {
    mobile_->place();
    return;
  }
  widgets::MobileActions actions;
  models::FFI* ffi = &session_;
  actions.back = [ffi] { ffi->context().run(run_quietly(ffi->inputModel().onMobileBack())); };
  actions.home = [ffi] { ffi->context().run(run_quietly(ffi->inputModel().onMobileHome())); };
  actions.recent = [ffi] { ffi->context().run(run_quietly(ffi->inputModel().onMobileApps())); };
  auto store = deps_.storeUiOption;
  // The store callback is copied, so the action does not reach back into this object. Changing the
  // flag leads through its listener to refreshMobile, which removes the bar while its own press
  // may still be handled; hence deleteLater there.
  actions.hide = [ffi, store] {
    ffi->dialogManager().setMobileActionsOverlayVisible(false, [store](const std::string& value) {
      if (store) store("showMobileActions", value);
    });
  };
  mobile_ = widgets::make_mobile_actions(position, scale, std::move(actions), root_);
  mobile_->setObjectName(QStringLiteral("sessionMobileActions"));
  mobile_->show();
  mobile_->place();
}

// Watches the overlay root for size and visibility, and the chat window with its children for
// presses. Events go on to the base class, so a press that takes the focus back still reaches the
// widget under it.
bool SessionPanels::eventFilter(QObject* watched, QEvent* event) {
  if (watched == root_ && (event->type() == QEvent::Resize || event->type() == QEvent::Show)) {
    placeQuality();
    refreshMobile();
  }
  if (chat_ && event->type() == QEvent::MouseButtonPress) {
    auto* widget = qobject_cast<QWidget*>(watched);
    // The focus check limits this to the first press after the focus was lost; further presses in
    // a focused window change nothing.
    if (widget != nullptr && (widget == chat_.data() || chat_->isAncestorOf(widget)) && !chat_focused_) {
      chat_focused_ = true;
      state_.setMiddleBlocked(true);
      widgets::set_chat_focused(*chat_, true);
    }
  }
  return QObject::eventFilter(watched, event);
}

}  // namespace velmora::ui::desktop::pages
