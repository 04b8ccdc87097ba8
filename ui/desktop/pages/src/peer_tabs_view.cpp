#include "velmora/ui/desktop/pages/peer_tabs_view.hpp"

#include <QActionGroup>
#include <QApplication>
#include <QContextMenuEvent>
#include <QDrag>
#include <QDragEnterEvent>
#include <QDropEvent>
#include <QMimeData>
#include <QMouseEvent>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QPainter>
#include <QStackedWidget>
#include <QToolButton>
#include <QVBoxLayout>
#include <charconv>

#include "velmora/ui/common/colors.hpp"
#include "velmora/ui/common/views/small_control_views.hpp"
#include "velmora/ui/desktop/pages/peer_tab_icons.hpp"
#include "velmora/ui/models/peer_list_rules.hpp"

namespace velmora::ui::desktop::pages {

namespace {

constexpr const char* kTabMime = "application/x-velmora-peer-tab";

QString text_of(const std::string& text) { return QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size())); }

void clear_layout(QHBoxLayout* layout) {
  while (QLayoutItem* item = layout->takeAt(0)) {
    if (QWidget* widget = item->widget()) {
      // Out of the view at once (a button may be running its click), gone on a later turn.
      widget->hide();
      widget->setParent(nullptr);
      widget->deleteLater();
    }
    delete item;
  }
}

// A widget added to a shown layout shows itself only on a later turn of the event loop. Until then the bar's row
// stands empty and all below it sits higher by the row's height: a card pressed in that moment moves away from under
// the pointer, and the press lands beside what was aimed at.
void show_added(QHBoxLayout* layout) {
  for (int i = 0; i < layout->count(); ++i) {
    QWidget* widget = layout->itemAt(i)->widget();
    if (widget != nullptr && !(widget->isHidden() && widget->testAttribute(Qt::WA_WState_ExplicitShowHide))) {
      widget->show();
    }
  }
}

}  // namespace

std::optional<PeerCardLayout> PeerTabsView::storedLayout(const std::string& text) {
  int value = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (text.empty() || error != std::errc() || end != text.data() + text.size()) return std::nullopt;
  if (value == 0) return PeerCardLayout::grid;
  if (value == 1) return PeerCardLayout::tile;
  return PeerCardLayout::list;
}

PeerTabsView::PeerTabsView(Deps deps, QWidget* parent) : QWidget(parent), deps_(std::move(deps)) {
  setObjectName(QStringLiteral("peerTabs"));
  layout_ = deps_.layout;
  auto* layout = new QVBoxLayout(this);
  layout->setContentsMargins(0, 0, 12, 0);
  auto* top = new QHBoxLayout();
  bar_ = new QHBoxLayout();
  bar_->setSpacing(4);
  tools_ = new QHBoxLayout();
  tools_->setSpacing(4);
  top->addLayout(bar_, 1);
  top->addLayout(tools_);
  layout->addLayout(top);
  // The search: a button while collapsed, else a box of 140 with the field and its close button.
  searchBox_ = new QWidget(this);
  searchBox_->setObjectName(QStringLiteral("peerSearchBox"));
  searchBox_->setFixedWidth(140);
  auto* box = new QHBoxLayout(searchBox_);
  box->setContentsMargins(0, 0, 0, 0);
  box->setSpacing(0);
  // The expanded box: a rounded background holding a search icon, the field and the close button.
  searchBox_->setAttribute(Qt::WA_StyledBackground, true);
  auto* search_icon = new QLabel(searchBox_);
  search_icon->setObjectName(QStringLiteral("peerSearchIcon"));
  box->addWidget(search_icon);
  search_ = new QLineEdit(searchBox_);
  search_->setObjectName(QStringLiteral("peerSearch"));
  search_->setFrame(false);
  search_->setPlaceholderText(text_of(tr("Search ID")));
  box->addWidget(search_, 1);
  auto* close_search = new QToolButton(searchBox_);
  close_search->setObjectName(QStringLiteral("peerSearchClose"));
  close_search->setText(QStringLiteral("✕"));
  close_search->setToolTip(text_of(tr("Close")).toHtmlEscaped());
  connect(close_search, &QToolButton::clicked, this, [this] {
    search_->clear();
    if (deps_.searchText) deps_.searchText->set("");
    setSearchExpanded(false);
  });
  box->addWidget(close_search);
  setAcceptDrops(true);
  if (deps_.searchText) search_->setText(text_of(deps_.searchText->get()));
  // The hint shows only while the field lacks the focus; each gain or loss of the focus selects the whole text.
  search_->installEventFilter(this);
  // The refresh tool of the account tabs: a tap adds a turn, then forces the tab's load.
  refresh_ = new QToolButton(this);
  refresh_->setObjectName(QStringLiteral("peerRefresh"));
  refresh_->setText(text_of(tr("Refresh")));
  refresh_->setToolTip(refresh_->text().toHtmlEscaped());
  refresh_->hide();
  connect(refresh_, &QToolButton::clicked, this, [this] {
    refreshTurns_.tap();
    turnRefresh();
    if (deps_.load && deps_.tabs) deps_.load(deps_.tabs->currentTab(), false);
  });
  refreshSpin_.setDuration(common::views::RotationButton::kTurnMs);
  connect(&refreshSpin_, &QVariantAnimation::valueChanged, this, [this](const QVariant& value) {
    refreshAngle_ = value.toDouble();
    drawRefreshIcon();
  });
  connect(&refreshSpin_, &QVariantAnimation::finished, this, [this] {
    refreshTurns_.turn_ended();
    turnRefresh();
  });
  connect(search_, &QLineEdit::textChanged, this, [this](const QString& text) {
    if (deps_.searchText) deps_.searchText->set(text.toStdString());
  });
  stack_ = new QStackedWidget(this);
  layout->addSpacing(12);
  layout->addWidget(stack_, 1);
  for (int tab = 0; tab < models::kPeerTabCount; ++tab) {
    QWidget* content = deps_.content[static_cast<std::size_t>(tab)];
    if (content == nullptr) content = new QWidget();
    deps_.content[static_cast<std::size_t>(tab)] = content;
    stack_->addWidget(content);
  }
  setCardLayout(layout_);
  if (deps_.tabs) changed_ = deps_.tabs->listen([this] { rebuild(); });
  if (deps_.hideAbTagsPanel) tagsPanel_ = deps_.hideAbTagsPanel->listen([this](const bool&) { rebuild(); });
  rebuild();
}

void PeerTabsView::setSearchExpanded(bool expanded) {
  if (searchExpanded_ == expanded) return;
  searchExpanded_ = expanded;
  rebuild();
  if (expanded) search_->setFocus();
}

int PeerTabsView::dropPosition(int x) const {
  int position = 0;
  for (const auto& [button, tab] : buttons_) {
    const QRect place(button->mapTo(this, QPoint(0, 0)), button->size());
    if (x > place.center().x()) ++position;
  }
  return position;
}

void PeerTabsView::dropTab(int from, int dropPosition) {
  if (deps_.tabs == nullptr) return;
  deps_.tabs->reorder(from, dropPosition);
}

void PeerTabsView::followLoading(runtime::Observable<bool>* source) {
  if (source == spinSource_) return;
  spinSource_ = source;
  spinning_ = {};
  if (source != nullptr) {
    spinning_ = source->listen([this](const bool& on) {
      refreshTurns_.spinning_changed(on);
      turnRefresh();
    });
  }
  refreshTurns_.spinning_changed(source != nullptr && source->get());
  turnRefresh();
}

void PeerTabsView::turnRefresh() {
  const double target = refreshTurns_.turns() * 360.0;
  if (target == refreshAngle_ || refreshSpin_.state() == QAbstractAnimation::Running) return;
  refreshSpin_.setStartValue(refreshAngle_);
  refreshSpin_.setEndValue(target);
  refreshSpin_.start();
}

void PeerTabsView::drawRefreshIcon() {
  if (refreshImage_.isNull()) return;
  // The arrow turns about its centre inside its own square.
  QPixmap turned(refreshImage_.size());
  turned.fill(Qt::transparent);
  QPainter painter(&turned);
  painter.setRenderHint(QPainter::SmoothPixmapTransform);
  const QPointF centre(refreshImage_.width() / 2.0, refreshImage_.height() / 2.0);
  painter.translate(centre);
  painter.rotate(refreshAngle_);
  painter.translate(-centre);
  painter.drawImage(QPointF(0, 0), refreshImage_);
  painter.end();
  refresh_->setIcon(QIcon(turned));
}

bool PeerTabsView::eventFilter(QObject* watched, QEvent* event) {
  if (watched == search_ && (event->type() == QEvent::FocusIn || event->type() == QEvent::FocusOut)) {
    const bool focused = event->type() == QEvent::FocusIn;
    search_->setPlaceholderText(focused ? QString() : text_of(tr("Search ID")));
    // The field handles the focus first (its own handling would drop a selection made before it).
    search_->event(event);
    search_->selectAll();
    return true;
  }
  // A switch-bar button pressed and moved starts a drag of its tab.
  auto* button = qobject_cast<QToolButton*>(watched);
  int position = -1;
  for (std::size_t i = 0; i < buttons_.size(); ++i) {
    if (buttons_[i].first == button) position = static_cast<int>(i);
  }
  if (position < 0) return QWidget::eventFilter(watched, event);
  if (event->type() == QEvent::MouseButtonPress) {
    auto* mouse = static_cast<QMouseEvent*>(event);
    if (mouse->button() == Qt::LeftButton) {
      pressAt_ = mouse->position().toPoint();
      pressedTab_ = position;
    }
  } else if (event->type() == QEvent::MouseMove && pressedTab_ == position) {
    auto* mouse = static_cast<QMouseEvent*>(event);
    if ((mouse->buttons() & Qt::LeftButton) &&
        (mouse->position().toPoint() - pressAt_).manhattanLength() >= QApplication::startDragDistance()) {
      pressedTab_ = -1;
      auto* drag = new QDrag(button);
      auto* payload = new QMimeData();
      payload->setData(QString::fromLatin1(kTabMime), QByteArray::number(position));
      drag->setMimeData(payload);
      drag->setPixmap(button->grab());
      button->setDown(false);
      drag->exec(Qt::MoveAction);
      return true;
    }
  } else if (event->type() == QEvent::MouseButtonRelease) {
    pressedTab_ = -1;
  }
  return QWidget::eventFilter(watched, event);
}

void PeerTabsView::dragEnterEvent(QDragEnterEvent* event) {
  if (event->mimeData()->hasFormat(QString::fromLatin1(kTabMime))) event->acceptProposedAction();
}

void PeerTabsView::dragMoveEvent(QDragMoveEvent* event) {
  if (event->mimeData()->hasFormat(QString::fromLatin1(kTabMime))) event->acceptProposedAction();
}

void PeerTabsView::dropEvent(QDropEvent* event) {
  if (!event->mimeData()->hasFormat(QString::fromLatin1(kTabMime))) return;
  bool ok = false;
  const int from = event->mimeData()->data(QString::fromLatin1(kTabMime)).toInt(&ok);
  if (!ok) return;
  event->acceptProposedAction();
  const int to = dropPosition(event->position().toPoint().x());
  // The model's change rebuilds the bar, deleting the dragged button: after the drag has ended.
  QMetaObject::invokeMethod(this, [this, from, to] { dropTab(from, to); }, Qt::QueuedConnection);
}

QWidget* PeerTabsView::currentContent() const { return stack_->currentWidget(); }

void PeerTabsView::setCardLayout(PeerCardLayout layout) {
  layout_ = layout;
  for (QWidget* content : deps_.content) {
    if (auto* list = dynamic_cast<PeersView*>(content)) list->setCardLayout(layout);
  }
}

QMenu* PeerTabsView::visibilityMenu() {
  auto* menu = new QMenu(this);
  if (deps_.tabs == nullptr) return menu;
  models::PeerTabModel* tabs = deps_.tabs;
  const models::PeerTabFlags shown = tabs->isVisibleEnabled();
  for (int tab : tabs->tabOrder()) {
    if (!tabs->tabEnabled()[static_cast<std::size_t>(tab)]) continue;
    QAction* action = menu->addAction(text_of(tabs->tabTooltip(tab)));
    action->setCheckable(true);
    action->setChecked(shown[static_cast<std::size_t>(tab)]);
    action->setEnabled(!fixed("peer-tab-visible"));
    connect(action, &QAction::toggled, this, [tabs, tab](bool on) { tabs->setTabVisible(tab, on); });
  }
  return menu;
}

void PeerTabsView::contextMenuEvent(QContextMenuEvent* event) {
  // On the switch bar, or anywhere while no tab is shown (so that tabs can be shown again).
  const bool none_shown = deps_.tabs != nullptr && deps_.tabs->visibleEnabledOrderedIndexs().empty();
  const bool on_bar = event->pos().y() < (bar_->geometry().bottom() + 1);
  if (!none_shown && !on_bar) return QWidget::contextMenuEvent(event);
  QMenu* menu = visibilityMenu();
  menu->setAttribute(Qt::WA_DeleteOnClose);
  menu->popup(event->globalPos());
}

void PeerTabsView::handleTabSelection(int tab) {
  if (deps_.tabs == nullptr || tab < 0 || tab >= models::kPeerTabCount) return;
  models::PeerTabModel* tabs = deps_.tabs;
  if (tabs->currentTab() != tab) tabs->setCurrentTabCachedPeers({});
  tabs->setCurrentTab(tab);
  if (deps_.load) deps_.load(tab, true);
}

void PeerTabsView::rebuild() {
  // The search field stays (its text and focus survive a rebuild); the other tools are made again.
  tools_->removeWidget(searchBox_);
  tools_->removeWidget(refresh_);
  refresh_->hide();
  clear_layout(bar_);
  clear_layout(tools_);
  buttons_.clear();
  if (deps_.tabs == nullptr) return;
  models::PeerTabModel* tabs = deps_.tabs;
  const int current = tabs->currentTab();
  followLoading(current == static_cast<int>(models::PeerTabIndex::ab)      ? deps_.abLoading
                : current == static_cast<int>(models::PeerTabIndex::group) ? deps_.groupLoading
                                                                          : nullptr);
  if (current >= 0 && current < models::kPeerTabCount) stack_->setCurrentIndex(current);

  if (tabs->multiSelectionMode()) {
    auto* count = new QLabel(this);
    count->setTextFormat(Qt::PlainText);
    count->setObjectName(QStringLiteral("selectedCount"));
    count->setText(QString::number(tabs->selectedPeers().size()) + QLatin1Char(' ') + text_of(tr("Selected")));
    // The actions, while something is selected: delete (not on the accessible devices), add to the favourites (on
    // the recent sessions).
    if (!tabs->selectedPeers().empty()) {
      std::vector<std::string> ids;
      for (const auto& peer : tabs->selectedPeers()) ids.push_back(peer.id);
      const auto tab = static_cast<models::PeerTabIndex>(current);
      if (tab != models::PeerTabIndex::group && deps_.deleteSelected) {
        auto* remove = new QToolButton(this);
        remove->setObjectName(QStringLiteral("selectionDelete"));
        remove->setText(text_of(tr("Delete")));
        connect(remove, &QToolButton::clicked, this, [this, tab, ids] { deps_.deleteSelected(tab, ids); });
        bar_->addWidget(remove);
      }
      if (tab == models::PeerTabIndex::recent && deps_.addToFavourites) {
        auto* favourite = new QToolButton(this);
        favourite->setObjectName(QStringLiteral("selectionFavorite"));
        favourite->setText(text_of(tr("Add to Favorites")));
        connect(favourite, &QToolButton::clicked, this, [this, ids] { deps_.addToFavourites(ids); });
        bar_->addWidget(favourite);
      }
      if (deps_.addToBook && deps_.canAddToBook && deps_.canAddToBook(tab)) {
        auto* add = new QToolButton(this);
        add->setObjectName(QStringLiteral("selectionAddToBook"));
        add->setText(text_of(tr("Add to address book")));
        const std::vector<common::rvks::Peer> peers = tabs->selectedPeers();
        connect(add, &QToolButton::clicked, this, [this, tabs, peers] {
          // The dialog runs on; the mode ends at once.
          deps_.addToBook(peers);
          tabs->setMultiSelectionMode(false);
        });
        bar_->addWidget(add);
      }
      if (tab == models::PeerTabIndex::ab && deps_.editTags && deps_.canEditTags && deps_.canEditTags()) {
        auto* edit = new QToolButton(this);
        edit->setObjectName(QStringLiteral("selectionEditTags"));
        edit->setText(text_of(tr("Edit Tag")));
        connect(edit, &QToolButton::clicked, this, [this, ids] { deps_.editTags(ids); });
        bar_->addWidget(edit);
      }
    }
    bar_->addStretch();
    bar_->addWidget(count);
    if (tabs->selectedPeers().size() < tabs->currentTabCachedPeers().size()) {
      auto* all = new QToolButton(this);
      all->setObjectName(QStringLiteral("selectAll"));
      all->setText(text_of(tr("Select All")));
      connect(all, &QToolButton::clicked, this, [tabs] { tabs->selectAll(); });
      bar_->addWidget(all);
    }
    auto* close = new QToolButton(this);
    close->setObjectName(QStringLiteral("selectionClose"));
    close->setText(text_of(tr("Close")));
    connect(close, &QToolButton::clicked, this, [tabs] { tabs->setMultiSelectionMode(false); });
    bar_->addWidget(close);
    searchBox_->hide();
    show_added(bar_);
    decorateButtons();
    return;
  }

  for (int tab : tabs->visibleEnabledOrderedIndexs()) {
    auto* button = new QToolButton(this);
    // A tool button draws its text plainly.
    button->setText(text_of(tabs->tabTooltip(tab)));
    button->setToolTip(button->text().toHtmlEscaped());
    button->setCheckable(true);
    button->setChecked(tab == current);
    button->setObjectName(QStringLiteral("peerTab%1").arg(tab));
    button->installEventFilter(this);
    connect(button, &QToolButton::clicked, this, [this, tab] {
      if (fixed("peer-tab-index")) {
        rebuild();  // the click does not move the check
        return;
      }
      handleTabSelection(tab);
      if (deps_.storeCurrentTab) deps_.storeCurrentTab(tab);
      // The same tab again changes nothing the model tells; the button stays checked.
      rebuild();
    });
    bar_->addWidget(button);
    buttons_.emplace_back(button, tab);
  }
  bar_->addStretch();

  const auto tool = [this](const char* name, const std::string& tip) {
    auto* button = new QToolButton(this);
    button->setObjectName(QString::fromLatin1(name));
    button->setText(text_of(tip));
    button->setToolTip(text_of(tip).toHtmlEscaped());
    tools_->addWidget(button);
    return button;
  };
  if (searchExpanded_) {
    tools_->addWidget(searchBox_);
    searchBox_->show();
  } else {
    searchBox_->hide();
    QToolButton* open = tool("peerSearchOpen", tr("Search"));
    connect(open, &QToolButton::clicked, this, [this] { setSearchExpanded(true); });
  }
  const bool account_tab =
      current == static_cast<int>(models::PeerTabIndex::ab) || current == static_cast<int>(models::PeerTabIndex::group);
  if (account_tab) {
    tools_->addWidget(refresh_);
    refresh_->show();
  }
  if (!tabs->currentTabCachedPeers().empty()) {
    QToolButton* select = tool("peerSelect", tr("Select"));
    connect(select, &QToolButton::clicked, this, [tabs] { tabs->setMultiSelectionMode(true); });
  }
  QToolButton* view = tool("peerLayout", tr("Change view"));
  view->setPopupMode(QToolButton::InstantPopup);
  auto* layouts = new QMenu(view);
  auto* layout_group = new QActionGroup(layouts);
  const std::pair<const char*, PeerCardLayout> kLayouts[] = {
      {"Big tiles", PeerCardLayout::grid}, {"Small tiles", PeerCardLayout::tile}, {"List", PeerCardLayout::list}};
  layouts->addAction(text_of(tr("Change view")))->setEnabled(false);
  for (const auto& [name, kind] : kLayouts) {
    QAction* action = layouts->addAction(text_of(tr(name)));
    action->setCheckable(true);
    action->setChecked(kind == layout_);
    action->setEnabled(!fixed("peer-card-ui-type"));
    layout_group->addAction(action);
    connect(action, &QAction::triggered, this, [this, kind = kind] {
      setCardLayout(kind);
      if (deps_.storeLayout) deps_.storeLayout(kind);
    });
  }
  view->setMenu(layouts);
  if (current != static_cast<int>(models::PeerTabIndex::recent)) {
    QToolButton* sort = tool("peerSort", tr("Sort by"));
    sort->setPopupMode(QToolButton::InstantPopup);
    auto* sorts = new QMenu(sort);
    auto* sort_group = new QActionGroup(sorts);
    sorts->addAction(text_of(tr("Sort by")))->setEnabled(false);
    const std::string shown = deps_.sortType ? deps_.sortType->get() : std::string();
    for (const char* type : models::kPeerSortTypes) {
      QAction* action = sorts->addAction(text_of(tr(type)));
      action->setCheckable(true);
      action->setChecked(shown == type);
      sort_group->addAction(action);
      connect(action, &QAction::triggered, this, [this, type] {
        if (deps_.sortType) deps_.sortType->set(type);
        if (deps_.storeSortType) deps_.storeSortType(type);
      });
    }
    sort->setMenu(sorts);
  }
  if (current == static_cast<int>(models::PeerTabIndex::ab) && deps_.toggleTags) {
    QToolButton* tags = tool("peerToggleTags", tr("Toggle Tags"));
    tags->setCheckable(true);
    tags->setChecked(deps_.hideAbTagsPanel == nullptr || !deps_.hideAbTagsPanel->get());
    connect(tags, &QToolButton::clicked, this, [this] { deps_.toggleTags(); });
  }
  show_added(bar_);
  show_added(tools_);
  decorateButtons();
}

// The bar is 32 high: its buttons, 28, with their padding inside.
constexpr int kBarButtonHeight = 28;

void PeerTabsView::decorateButtons() {
  const common::ThemeData& theme = deps_.theme;
  const QPalette& colours = palette();
  const auto argb = [](const QColor& colour) { return static_cast<common::Argb>(colour.rgba()); };
  QColor faded = colours.text().color();
  faded.setAlphaF(0.6);
  const common::Argb selected =
      theme.tabbarExtension ? theme.tabbarExtension->selectedTabIconColor : argb(colours.highlight().color());
  const common::Argb unselected = theme.tabbarExtension ? theme.tabbarExtension->unSelectedTabIconColor : argb(faded);
  const common::Argb tool_colour = theme.colorScheme.onSurface != 0 ? theme.colorScheme.onSurface : argb(faded);
  const QString hover = QColor::fromRgba(theme.colorScheme.background != 0 ? theme.colorScheme.background
                                                                          : argb(colours.window().color()))
                            .name(QColor::HexArgb);
  const QString line = QColor::fromRgba(selected).name(QColor::HexArgb);
  // Tab buttons: the rounded hover background on the others, the line 2 wide under the current one.
  const QString tab_style = QStringLiteral(
      "QToolButton { border: none; border-radius: 6px; padding: 4px; background: transparent; }"
      "QToolButton:hover:!checked { background: %1; }"
      "QToolButton:checked { border-radius: 0; border-bottom: 2px solid %2; }").arg(hover, line);
  // Tools: the rounded hover background; a checked tool (the shown tag panel) keeps it.
  const QString tool_style = QStringLiteral(
      "QToolButton { border: none; border-radius: 6px; padding: 4px; background: transparent; }"
      "QToolButton:hover, QToolButton:checked { background: %1; }"
      "QToolButton::menu-indicator { image: none; width: 0; }").arg(hover);
  struct Look {
    const char* name;
    const char* glyph;
  };
  static constexpr Look kTools[] = {
      {"peerSearchOpen", "search"},       {"peerRefresh", "refresh"},         {"peerSelect", "checklist"},
      {"peerSort", "sort"},               {"peerToggleTags", "local_offer"},  {"selectionFavorite", "star_outline"},
      {"selectionAddToBook", "address_book"}, {"selectionEditTags", "local_offer"}, {"selectAll", "select_all"},
      {"selectionClose", "clear"},        {"selectionDelete", "delete"},
  };
  const auto show_icon = [](QToolButton* button, const QImage& image, int size) {
    if (image.isNull()) return;  // no glyph here: the text stays
    button->setIcon(QIcon(QPixmap::fromImage(image)));
    button->setIconSize(QSize(size, size));
    button->setToolButtonStyle(Qt::ToolButtonIconOnly);
  };
  // The bar keeps one height in both of its forms: the cards under it do not move when the selection bar replaces
  // the tabs (a click on a card in between would land elsewhere).
  for (QToolButton* button : findChildren<QToolButton*>(QString(), Qt::FindDirectChildrenOnly)) {
    button->setFixedHeight(kBarButtonHeight);
  }
  // The expanded search box: its background, its search icon and the close button in the hint colour.
  searchBox_->setStyleSheet(QStringLiteral("#peerSearchBox { background: %1; border-radius: 6px; }"
                                           "QLineEdit { background: transparent; }").arg(hover));
  const common::Argb hint = theme.hintColor.value_or(argb(faded));
  if (auto* icon = searchBox_->findChild<QLabel*>(QStringLiteral("peerSearchIcon"))) {
    const QImage glyph = peer_tool_icon("search", 16, hint);
    if (!glyph.isNull()) icon->setPixmap(QPixmap::fromImage(glyph));
  }
  if (auto* close = searchBox_->findChild<QToolButton*>(QStringLiteral("peerSearchClose"))) {
    close->setStyleSheet(tool_style);
    show_icon(close, peer_tool_icon("close", 16, hint), 16);
  }
  for (const auto& [button, tab] : buttons_) {
    button->setStyleSheet(tab_style);
    show_icon(button, peer_tab_icon(static_cast<models::PeerTabIndex>(tab), 20, button->isChecked() ? selected : unselected),
              20);
  }
  for (QToolButton* button : findChildren<QToolButton*>(QString(), Qt::FindDirectChildrenOnly)) {
    const QString name = button->objectName();
    if (name.startsWith(QStringLiteral("peerTab"))) continue;
    for (const Look& look : kTools) {
      if (name != QLatin1String(look.name)) continue;
      button->setStyleSheet(tool_style);
      const bool red = name == QLatin1String("selectionDelete");
      QImage image = peer_tool_icon(look.glyph, 18, red ? 0xFFFF0000 : tool_colour);
      // The refresh arrow is turned upside down.
      if (name == QLatin1String("peerRefresh") && !image.isNull()) image = image.mirrored(true, true);
      show_icon(button, image, 18);
      if (button == refresh_) {
        refreshImage_ = image;
        drawRefreshIcon();
      }
    }
    if (name == QLatin1String("peerLayout")) {
      button->setStyleSheet(tool_style);
      const char* glyph = layout_ == PeerCardLayout::grid ? "grid_view"
                          : layout_ == PeerCardLayout::tile ? "view_agenda"
                                                            : "view_list";
      show_icon(button, peer_tool_icon(glyph, 18, tool_colour), 18);
    }
  }
}

}  // namespace velmora::ui::desktop::pages
