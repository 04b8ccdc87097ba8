#include "velmora/ui/desktop/pages/peers_view.hpp"

#include <QEvent>
#include <QHash>
#include <QLabel>
#include <QListView>
#include <QPainter>
#include <QPainterPath>
#include <QScrollBar>
#include <QStackedWidget>
#include <QVBoxLayout>
#include <algorithm>

#include "velmora/ui/common/assets.hpp"
#include "velmora/ui/common/colors.hpp"
#include "velmora/ui/desktop/widgets/velmora_icons.hpp"
#include "velmora/ui/common/id_format.hpp"
#include "velmora/ui/models/peer_card_menu.hpp"
#include <QMouseEvent>

namespace velmora::ui::desktop::pages {

namespace {

QString text_of(const std::string& text) { return QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size())); }

// A platform's picture at a size, drawn once: every card of the platform shows the same one.
const QPixmap& platform_picture(const QString& platform, int size) {
  static QHash<QString, QPixmap> drawn;
  const QString key = platform + QLatin1Char('/') + QString::number(size);
  auto found = drawn.find(key);
  if (found == drawn.end()) found = drawn.insert(key, common::platform_image(platform.toStdString(), size));
  return *found;
}

// The white key of the password mark.
const QImage& key_mark(int size) {
  static QHash<int, QImage> drawn;
  auto found = drawn.find(size);
  if (found == drawn.end()) found = drawn.insert(size, widgets::render_standard_glyph("key", size, 0xFFFFFFFF));
  return *found;
}

constexpr int kRowGap = 6;
// The grid card's bottom bar: the online dot and the name, 8 above and below.
constexpr int kGridBarHeight = 34;
constexpr int kCardGap = 12;

}  // namespace

int PeerListItemModel::rowCount(const QModelIndex& parent) const {
  return parent.isValid() ? 0 : static_cast<int>(peers_.size());
}

QVariant PeerListItemModel::data(const QModelIndex& index, int role) const {
  if (!index.isValid() || index.row() < 0 || index.row() >= rowCount()) return {};
  const auto& peer = peers_[static_cast<std::size_t>(index.row())];
  switch (role) {
    case Qt::DisplayRole: return text_of(peer.alias.empty() ? common::formatID(peer.id) : peer.alias);
    case IdRole: return text_of(peer.id);
    case OnlineRole: return peer.online;
    case HostRole: return text_of(peer.hostname);
    case UserRole: return text_of(peer.username);
    case PlatformRole: return text_of(peer.platform);
    case UserLineRole: return text_of(models::peerCardUserLine(peer, hideUsername_));
    case NoteRole: return showNotes_ && !peer.note.empty() ? text_of(peer.note) : QString();
    case HasPasswordRole: return !peer.password.empty();
    case TagsRole: {
      QStringList tags;
      for (const auto& tag : models::peerCardDotTags(peer.tags)) tags.push_back(text_of(tag));
      return tags;
    }
    // Tags come from servers: escaped, so that a tag that looks like markup is shown as typed.
    case Qt::ToolTipRole: {
      const std::string tip = models::peerCardTagsTooltip(peer.tags, translate_);
      if (tip.empty()) return {};
      return text_of(tip).toHtmlEscaped();
    }
    default: return {};
  }
}

void PeerListItemModel::setPeers(std::vector<common::rvks::Peer> peers) {
  // Only online flags changed (same ids in the same order): the rows stay, their look changes.
  const bool same_rows = peers.size() == peers_.size() &&
                         std::equal(peers.begin(), peers.end(), peers_.begin(),
                                    [](const auto& a, const auto& b) { return a.id == b.id; });
  if (same_rows) {
    peers_ = std::move(peers);
    if (!peers_.empty()) Q_EMIT dataChanged(index(0), index(rowCount() - 1));
    return;
  }
  beginResetModel();
  peers_ = std::move(peers);
  endResetModel();
}

QSize peer_card_size(PeerCardLayout layout) {
  switch (layout) {
    case PeerCardLayout::list: return {0, 45};
    case PeerCardLayout::grid: return {220, 140};
    case PeerCardLayout::tile: break;
  }
  return {220, 42};
}

QSize PeerCardDelegate::sizeHint(const QStyleOptionViewItem& option, const QModelIndex&) const {
  const QSize card = peer_card_size(layout_);
  if (layout_ == PeerCardLayout::list) return {option.rect.width(), card.height()};
  return card;
}

QRect PeerCardDelegate::controlRect(PeerCardLayout layout, const QRect& card) {
  constexpr int kSide = 28;
  if (layout == PeerCardLayout::grid) {
    const int bar_top = card.bottom() + 1 - kGridBarHeight;
    const int bar_height = card.bottom() - bar_top;
    return {card.right() - 12 - kSide, bar_top + (bar_height - kSide) / 2, kSide, kSide};
  }
  return {card.right() - 4 - kSide, card.top() + (card.height() - kSide) / 2, kSide, kSide};
}

bool PeerCardDelegate::showsPasswordMark(const QModelIndex& index) const {
  if (tabs_ == nullptr || tabs_->currentTab() != static_cast<int>(models::PeerTabIndex::ab)) return false;
  return sharedBook_ && sharedBook_() && index.data(PeerListItemModel::HasPasswordRole).toBool();
}

void PeerCardDelegate::paint(QPainter* painter, const QStyleOptionViewItem& option, const QModelIndex& index) const {
  painter->save();
  painter->setRenderHint(QPainter::Antialiasing);
  QRect card = option.rect;
  if (layout_ != PeerCardLayout::list) card.setSize(peer_card_size(layout_));
  const QPalette& palette = option.palette;
  QPainterPath outline;
  outline.addRoundedRect(QRectF(card).adjusted(0.5, 0.5, -0.5, -0.5), 6, 6);
  painter->fillPath(outline, (option.state & QStyle::State_MouseOver) ? palette.alternateBase() : palette.base());
  const QString id = index.data(PeerListItemModel::IdRole).toString();
  const QString platform = index.data(PeerListItemModel::PlatformRole).toString();
  // The platform block: a colour of its own per peer, as the other peer views have.
  const bool grid = layout_ == PeerCardLayout::grid;
  const int block = grid ? card.height() - kGridBarHeight : card.height();
  const QRect badge(card.left(), card.top(), layout_ == PeerCardLayout::grid ? card.width() : block, block);
  painter->fillRect(badge, QColor::fromRgba(common::str2color(QString(id + platform).toStdString(), 0x7F)));
  // The platform picture: 60 at the top of the grid card's field, 30 in the middle of a tile's square.
  if (!platform.isEmpty()) {
    const int side = layout_ == PeerCardLayout::grid ? 60 : 30;
    const int top = layout_ == PeerCardLayout::grid ? badge.top() + 4 + 6 : badge.top() + (badge.height() - side) / 2;
    painter->drawPixmap(badge.left() + (badge.width() - side) / 2, top, platform_picture(platform, side));
  }
  if (showsPasswordMark(index)) {
    painter->drawImage(QPoint(card.left() + (grid ? 12 : 1), card.top() + (grid ? 4 : 1)), key_mark(grid ? 12 : 6));
  }
  const QRect text_area =
      grid ? QRect(card.left() + 12, badge.bottom() + 1, card.width() - 24, card.bottom() - badge.bottom())
           : QRect(badge.right() + 8, card.top() + 2, card.right() - badge.right() - 16, card.height() - 4);
  const QFontMetrics metrics(option.font);
  // The online dot before the name: in the grid card's bottom bar the pair is centred in the bar's height.
  const int name_top = grid ? text_area.top() + (text_area.height() - metrics.height()) / 2 : text_area.top();
  const bool online = index.data(PeerListItemModel::OnlineRole).toBool();
  painter->setPen(Qt::NoPen);
  painter->setBrush(online ? QColor(0xFF3BA55D) : QColor(0xFFF0A020));
  painter->drawEllipse(QRect(text_area.left(), name_top + (metrics.height() - 8) / 2, 8, 8));
  painter->setPen(palette.text().color());
  const QRect control_area = controlRect(layout_, card);
  QRect name_area(text_area.left() + 12, name_top, text_area.width() - 12, metrics.height());
  name_area.setRight(std::min(name_area.right(), control_area.left() - 4));
  const QString name = metrics.elidedText(index.data(Qt::DisplayRole).toString(), Qt::ElideRight, name_area.width());
  painter->drawText(name_area, Qt::AlignLeft | Qt::AlignTop | Qt::TextSingleLine, name);
  const QString who = index.data(PeerListItemModel::UserLineRole).toString();
  const QString note = index.data(PeerListItemModel::NoteRole).toString();
  if (grid) {
    // In the coloured field under the picture: the user line, white at 70%, and the note, white at 38%, centred.
    QFont small = option.font;
    small.setPixelSize(12);
    const QFontMetrics small_metrics(small);
    const QRect user_area(badge.left() + 4, badge.top() + 4 + 6 + 60 + 6, badge.width() - 8, small_metrics.height());
    painter->setFont(small);
    painter->setPen(QColor(255, 255, 255, 178));
    painter->drawText(user_area, Qt::AlignHCenter | Qt::AlignTop | Qt::TextSingleLine,
                      small_metrics.elidedText(who, Qt::ElideRight, user_area.width()));
    if (!note.isEmpty()) {
      QFont smaller = option.font;
      smaller.setPixelSize(10);
      const QFontMetrics note_metrics(smaller);
      const QRect note_area(user_area.left(), user_area.bottom() + 1, user_area.width(), note_metrics.height());
      painter->setFont(smaller);
      painter->setPen(QColor(255, 255, 255, 97));
      painter->drawText(note_area, Qt::AlignHCenter | Qt::AlignTop | Qt::TextSingleLine,
                        note_metrics.elidedText(note, Qt::ElideRight, note_area.width()));
    }
    painter->setFont(option.font);
  } else {
    painter->setPen(palette.placeholderText().color());
    const QRect user_area = text_area.adjusted(0, metrics.height() + 2, 0, 0);
    painter->drawText(user_area, Qt::AlignLeft | Qt::AlignTop | Qt::TextSingleLine,
                      metrics.elidedText(who, Qt::ElideRight, user_area.width()));
    if (!note.isEmpty()) {
      const int used = std::min(metrics.horizontalAdvance(who), user_area.width());
      const QRect note_area = user_area.adjusted(used + (layout_ == PeerCardLayout::list ? 32 : 4), 0, 0, 0);
      if (note_area.width() > 0) {
        painter->drawText(note_area, Qt::AlignLeft | Qt::AlignTop | Qt::TextSingleLine,
                          metrics.elidedText(note, Qt::ElideRight, note_area.width()));
      }
    }
  }
  // Tag dots leftwards from the top right corner, so that they read in the tags' order.
  const QStringList tags = index.data(PeerListItemModel::TagsRole).toStringList();
  if (!tags.isEmpty() && tagColor_) {
    const int radius = layout_ == PeerCardLayout::grid ? 4 : 3;
    const int right = card.right() - (layout_ == PeerCardLayout::grid ? 12 : 10);
    const int top = card.top() + (layout_ == PeerCardLayout::grid ? 4 : 2);
    painter->setPen(Qt::NoPen);
    for (int i = 0; i < tags.size(); ++i) {
      const int slot = static_cast<int>(tags.size()) - 1 - i;
      const QColor colour = QColor::fromRgba(static_cast<QRgb>(tagColor_(tags[i].toStdString())));
      painter->setBrush(colour);
      painter->drawEllipse(QRect(right - (slot + 1) * (2 * radius + 1), top, 2 * radius, 2 * radius));
    }
  }
  // The right-hand control.
  const QRect control = controlRect(layout_, card);
  const QString id_text = id;
  if (tabs_ != nullptr && tabs_->multiSelectionMode()) {
    const std::string peer_id = id_text.toStdString();
    const QRect box = control.adjusted(6, 6, -6, -6);
    const QColor blue(0xFF0071FF);
    if (tabs_->isPeerSelected(peer_id)) {
      painter->setPen(Qt::NoPen);
      painter->setBrush(blue);
      painter->drawRoundedRect(box, 3, 3);
    } else {
      painter->setPen(QPen(palette.text().color(), 1.5));
      painter->setBrush(Qt::NoBrush);
      painter->drawRoundedRect(box, 3, 3);
    }
    if (tabs_->shiftDown() && tabs_->lastSelectedId() == peer_id) {
      painter->setPen(QPen(blue, 1));
      painter->setBrush(Qt::NoBrush);
      painter->drawRect(control.adjusted(2, 2, -3, -3));
    }
  } else {
    painter->setPen(Qt::NoPen);
    painter->setBrush((option.state & QStyle::State_MouseOver) ? palette.window() : palette.base());
    painter->drawEllipse(control);
    QColor dots = palette.text().color();
    dots.setAlphaF(0.5);
    painter->setBrush(dots);
    const QPoint centre = control.center();
    for (int dy : {-5, 0, 5}) painter->drawEllipse(QPoint(centre.x(), centre.y() + dy), 2, 2);
  }
  if (option.state & QStyle::State_MouseOver) {
    painter->setPen(QPen(palette.highlight().color(), 2));
    painter->setBrush(Qt::NoBrush);
    const qreal radius = layout_ == PeerCardLayout::grid ? 16 : 5;
    painter->drawRoundedRect(QRectF(card).adjusted(1, 1, -1, -1), radius, radius);
  }
  painter->restore();
}

std::string PeersView::emptyTipKey(const std::string& loadEventName) {
  if (loadEventName == "load_recent_peers") return "empty_recent_tip";
  if (loadEventName == "load_fav_peers") return "empty_favorite_tip";
  if (loadEventName == "load_lan_peers") return "empty_lan_tip";
  if (loadEventName == "load_address_book_peers") return "empty_address_book_tip";
  return "Empty";
}

PeersView::PeersView(Deps deps, QWidget* parent) : QWidget(parent), deps_(std::move(deps)) {
  auto* layout = new QVBoxLayout(this);
  layout->setContentsMargins(0, 0, 0, 0);
  stack_ = new QStackedWidget(this);
  layout->addWidget(stack_);

  auto* empty = new QWidget(stack_);
  auto* empty_layout = new QVBoxLayout(empty);
  auto* face = new QLabel(QStringLiteral("\u2639"), empty);  // a dissatisfied face
  QFont face_font = face->font();
  face_font.setPixelSize(40);
  face->setFont(face_font);
  face->setAlignment(Qt::AlignCenter);
  tip_ = new QLabel(empty);
  tip_->setTextFormat(Qt::PlainText);
  tip_->setAlignment(Qt::AlignCenter);
  tip_->setObjectName(QStringLiteral("peersEmptyTip"));
  empty_layout->addStretch();
  empty_layout->addWidget(face);
  empty_layout->addWidget(tip_);
  empty_layout->addStretch();
  stack_->addWidget(empty);

  list_ = new QListView(stack_);
  list_->setObjectName(QStringLiteral("peersList"));
  model_ = new PeerListItemModel(list_);
  delegate_ = new PeerCardDelegate(deps_.layout, list_);
  model_->setHideUsername(deps_.hideUsername);
  model_->setShowNotes(deps_.tab == models::PeerTabIndex::ab || deps_.tab == models::PeerTabIndex::group);
  model_->setTranslate(deps_.translate);
  delegate_->setTabs(deps_.tabs);
  delegate_->setTagColor(deps_.tagColor);
  delegate_->setSharedBook(deps_.sharedBook);
  list_->setModel(model_);
  list_->setItemDelegate(delegate_);
  list_->viewport()->installEventFilter(this);
  list_->setSelectionMode(QAbstractItemView::NoSelection);
  list_->setMouseTracking(true);
  list_->setUniformItemSizes(true);
  list_->setFrameShape(QFrame::NoFrame);
  stack_->addWidget(list_);
  setCardLayout(deps_.layout);

  connect(list_->verticalScrollBar(), &QScrollBar::valueChanged, this, [this] { reportVisibility(); });
  queries_ = std::make_unique<models::PeersViewQueries>(deps_.queries);
  if (deps_.source) {
    sourceChanged_ = deps_.source->listen([this] {
      if (deps_.source->lastEvent() == models::UpdateEvent::load) madeAskUnanswered_ = false;
      rebuild();
    });
  }
  if (deps_.searchText) searchChanged_ = deps_.searchText->listen([this](const std::string&) { rebuild(); });
  if (deps_.sortType) sortChanged_ = deps_.sortType->listen([this](const std::string&) { rebuild(); });
  // Selection marks and the more buttons follow the multi-selection state.
  if (deps_.tabs) tabsChanged_ = deps_.tabs->listen([this] { list_->viewport()->update(); });
  rebuild();
  // Asked once when made (the window's other readers of the lists count on it), and again when shown.
  if (deps_.requestLoad) {
    deps_.requestLoad();
    madeAskUnanswered_ = true;
  }
}

PeersView::~PeersView() = default;

void PeersView::setCardLayout(PeerCardLayout layout) {
  deps_.layout = layout;
  delegate_->setLayout(layout);
  if (layout == PeerCardLayout::list) {
    list_->setViewMode(QListView::ListMode);
    list_->setFlow(QListView::TopToBottom);
    list_->setWrapping(false);
    list_->setGridSize(QSize());
    list_->setSpacing(kRowGap / 2);
    list_->setContentsMargins(0, 0, kCardGap, 0);
  } else {
    const QSize card = peer_card_size(layout);
    list_->setViewMode(QListView::IconMode);
    list_->setFlow(QListView::LeftToRight);
    list_->setWrapping(true);
    list_->setResizeMode(QListView::Adjust);
    list_->setMovement(QListView::Static);
    list_->setSpacing(0);
    list_->setGridSize(QSize(card.width() + kCardGap, card.height() + kRowGap));
    list_->setContentsMargins(0, 0, 0, 0);
  }
  list_->doItemsLayout();
}

std::string PeersView::shownTip() const { return stack_->currentIndex() == 0 ? tip_->text().toStdString() : ""; }

void PeersView::rebuild() {
  const std::vector<common::rvks::Peer> none;
  const auto& all = deps_.source ? deps_.source->peers() : none;
  if (all.empty()) {
    if (deps_.tabs) deps_.tabs->setCurrentTabCachedPeers({});
    const std::string key = emptyTipKey(deps_.source ? deps_.source->loadEventName() : std::string());
    tip_->setText(text_of(deps_.translate ? deps_.translate(key) : key));
    stack_->setCurrentIndex(0);
    model_->setPeers({});
    onScreen_.clear();
    return;
  }
  const models::UpdateEvent event = deps_.source->lastEvent();
  models::PeerListQuery query;
  query.searchText = deps_.searchText ? deps_.searchText->get() : std::string();
  query.sortType = deps_.sortType ? deps_.sortType->get() : std::string();
  query.tab = deps_.tab;
  query.recentSource = deps_.source->loadEventName() == "load_recent_peers";
  query.filter = deps_.filter;
  query.storeSortType = deps_.storeSortType;
  std::vector<common::rvks::Peer> shown = models::matchPeers(query, all);
  if (deps_.tabs) deps_.tabs->setCurrentTabCachedPeers(shown);
  if (event == models::UpdateEvent::load) {
    std::vector<std::string> ids;
    ids.reserve(shown.size());
    for (const auto& peer : shown) ids.push_back(peer.id);
    queries_->onLoad(ids);
    onScreen_ = std::set<std::string>(ids.begin(), ids.end());
  }
  model_->setPeers(std::move(shown));
  stack_->setCurrentIndex(1);
  list_->doItemsLayout();
  reportVisibility();
}

void PeersView::reportVisibility() {
  if (stack_->currentIndex() != 1 || !list_->isVisible()) return;
  const QRect viewport = list_->viewport()->rect();
  std::set<std::string> now;
  for (int row = 0; row < model_->rowCount(); ++row) {
    const QModelIndex index = model_->index(row);
    const QRect card = list_->visualRect(index);
    const QRect seen = card.intersected(viewport);
    const double fraction = card.isEmpty() || seen.isEmpty()
                                ? 0.0
                                : double(seen.width()) * seen.height() / (double(card.width()) * card.height());
    if (fraction > models::PeersViewQueries::kVisibleFraction) {
      now.insert(index.data(PeerListItemModel::IdRole).toString().toStdString());
    }
  }
  for (const auto& id : onScreen_) {
    if (!now.count(id)) queries_->onVisibilityChanged(id, 0.0);
  }
  for (const auto& id : now) {
    if (!onScreen_.count(id)) queries_->onVisibilityChanged(id, 1.0);
  }
  onScreen_ = std::move(now);
}

bool PeersView::eventFilter(QObject* watched, QEvent* event) {
  if (watched != list_->viewport()) return QWidget::eventFilter(watched, event);
  const QEvent::Type type = event->type();
  if (type != QEvent::MouseButtonPress && type != QEvent::MouseButtonRelease && type != QEvent::MouseButtonDblClick) {
    return QWidget::eventFilter(watched, event);
  }
  auto* mouse = static_cast<QMouseEvent*>(event);
  const QPoint at = mouse->position().toPoint();
  const QModelIndex index = list_->indexAt(at);
  if (!index.isValid()) return QWidget::eventFilter(watched, event);
  const auto& peer = model_->peers()[static_cast<std::size_t>(index.row())];
  QRect card = list_->visualRect(index);
  if (deps_.layout != PeerCardLayout::list) card.setSize(peer_card_size(deps_.layout));
  const bool multi = deps_.tabs != nullptr && deps_.tabs->multiSelectionMode();
  const bool on_more = !multi && PeerCardDelegate::controlRect(deps_.layout, card).contains(at);
  // A second press soon after the first at the same place comes as a double click: on the more button it is a
  // press like any other (a quick second right click there still opens the menu).
  const bool press = type == QEvent::MouseButtonPress || (type == QEvent::MouseButtonDblClick && on_more);
  switch (press ? QEvent::MouseButtonPress : type) {
    case QEvent::MouseButtonPress:
      // Any button: the menu opens where the button was pressed.
      if (on_more) {
        menuPosition_ = mouse->globalPosition().toPoint();
        pressedMoreRow_ = index.row();
        return true;
      }
      pressedMoreRow_ = -1;
      break;
    case QEvent::MouseButtonRelease: {
      const bool was_more = pressedMoreRow_ == index.row();
      pressedMoreRow_ = -1;
      if (on_more && was_more) {
        // Copied: the menu's gathering may outlive a reload of the list.
        const common::rvks::Peer shown = peer;
        if (deps_.openMenu) deps_.openMenu(shown, menuPosition_);
        return true;
      }
      // A click selects in multi-selection mode (the model ignores it otherwise); no secondary-button action.
      if (mouse->button() == Qt::LeftButton && deps_.tabs) {
        const common::rvks::Peer shown = peer;
        deps_.tabs->select(shown);
      }
      break;
    }
    case QEvent::MouseButtonDblClick:
      if (mouse->button() == Qt::LeftButton && !multi && !on_more && deps_.connect) {
        const common::rvks::Peer shown = peer;
        deps_.connect(shown);
        return true;
      }
      break;
    default: break;
  }
  return QWidget::eventFilter(watched, event);
}

void PeersView::resizeEvent(QResizeEvent* event) {
  QWidget::resizeEvent(event);
  reportVisibility();
}

void PeersView::changeEvent(QEvent* event) {
  QWidget::changeEvent(event);
  if (event->type() == QEvent::ActivationChange) queries_->onWindowFocus(isActiveWindow());
}

void PeersView::showEvent(QShowEvent* event) {
  QWidget::showEvent(event);
  // The core sends the list again each time the tab comes into view; a first show while the answer to the ask made
  // with the view is still to come (the current tab at start) waits for that answer instead of asking twice.
  if (!event->spontaneous() && loadOnShow_ && deps_.requestLoad) {
    loadOnShow_ = false;
    if (!madeAskUnanswered_) deps_.requestLoad();
    madeAskUnanswered_ = false;
  }
  reportVisibility();
}

void PeersView::hideEvent(QHideEvent* event) {
  QWidget::hideEvent(event);
  if (!event->spontaneous()) loadOnShow_ = true;
}

}  // namespace velmora::ui::desktop::pages
