/*
 * Shows the address book in one of three contents: a login button, a network error view, or the
 * body with its banners, tag panel and the peers widget passed in. Notifications from the model
 * and from the hide-tags observable run refresh, which picks the content and, for the body, goes
 * on to refreshPanel and the refilter callback. Clicks go the other way: chips and menu entries
 * call the model, and the view redraws when the model notifies. A chip's row is its index in
 * shownTags_, so the list and that vector must be rebuilt together. Menus are built at each
 * opening, so they need no refreshing.
 */
#include "velmora/ui/desktop/pages/address_book_page.hpp"

#include <QAction>
#include <QApplication>
#include <QFrame>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QMenu>
#include <QPainter>
#include <QProgressBar>
#include <QPushButton>
#include <QStyledItemDelegate>
#include <QToolButton>
#include <QVBoxLayout>
#include <QWidgetAction>

#include "velmora/ui/common/colors.hpp"
#include "velmora/ui/common/views/small_views.hpp"
#include "velmora/ui/desktop/widgets/velmora_icons.hpp"

namespace velmora::ui::desktop::pages {

namespace {

// The name the pseudo tag has in the tag list. Comparisons use this untranslated form; translation
// happens just where the chip's label is made.
constexpr const char* kUntagged = "Untagged";

// Passes the length explicitly, so the text needs no terminator and an embedded zero byte does not
// cut it short.
QString text_of(const std::string& text) { return QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size())); }

// Menu labels carry book and tag names: "&" would become a mnemonic.
QString menu_text(const std::string& text) { return text_of(text).replace(QLatin1Char('&'), QStringLiteral("&&")); }

// An 8-pixel disc centred in a 12-pixel transparent square (from 2 to 10 on both axes), which
// matches the tag list's icon size, so it is drawn unscaled.
QIcon dot_icon(common::Argb colour) {
  QPixmap pixmap(12, 12);
  pixmap.fill(Qt::transparent);
  QPainter painter(&pixmap);
  painter.setRenderHint(QPainter::Antialiasing);
  painter.setPen(Qt::NoPen);
  painter.setBrush(common::to_qcolor(colour));
  painter.drawEllipse(QRectF(2, 2, 8, 8));
  return QIcon(pixmap);
}

// A tag chip: a small rounded box in the tag's colour when selected (the item's background), else in the idle
// colour, then the dot and the label as the item gives them. The list's own row highlight is not drawn.
class TagChipDelegate final : public QStyledItemDelegate {
 public:
  static constexpr qreal kRadius = 4;
  TagChipDelegate(QColor idle, QObject* parent) : QStyledItemDelegate(parent), idle_(idle) {}

  // Paints in two passes: first the rounded box, then the standard item drawing for dot and label
  // on top of it. The second pass must leave the background alone or it would cover the rounded
  // corners.
  void paint(QPainter* painter, const QStyleOptionViewItem& option, const QModelIndex& index) const override {
    const QVariant background = index.data(Qt::BackgroundRole);
    // An item that never got a background yields an invalid variant, which does not convert to a
    // brush, so it falls to the idle colour. refreshPanel sets a background on chosen tags and on
    // no others.
    const QColor fill = background.canConvert<QBrush>() && background.value<QBrush>().style() != Qt::NoBrush
                            ? background.value<QBrush>().color()
                            : idle_;
    painter->save();
    painter->setRenderHint(QPainter::Antialiasing);
    painter->setPen(Qt::NoPen);
    painter->setBrush(fill);
    painter->drawRoundedRect(QRectF(option.rect), kRadius, kRadius);
    painter->restore();
    QStyleOptionViewItem content = option;
    // Loads text, icon, colours and also the background brush from the item, so the clearing below
    // has to come after this call.
    initStyleOption(&content, index);
    content.backgroundBrush = Qt::NoBrush;
    content.state &= ~(QStyle::State_Selected | QStyle::State_HasFocus | QStyle::State_MouseOver);
    const QWidget* widget = option.widget;
    // A style option may carry no widget; the application's style then draws the item.
    QStyle* style = widget != nullptr ? widget->style() : QApplication::style();
    style->drawControl(QStyle::CE_ItemViewItem, &content, painter, widget);
  }

 private:
  QColor idle_;
};

// A banner over the panels: the text (plain, selectable) and a close button.
QWidget* make_banner(const char* name, QLabel** text, std::function<void()> close, QWidget* parent) {
  auto* banner = new QFrame(parent);
  banner->setObjectName(QString::fromLatin1(name));
  banner->setStyleSheet(QStringLiteral("QFrame { background: #33FF5252; border-radius: 4px; }"));
  auto* row = new QHBoxLayout(banner);
  row->setContentsMargins(8, 4, 4, 4);
  auto* label = new QLabel(banner);
  // Error texts are shown literally, even when they contain something that looks like markup.
  label->setTextFormat(Qt::PlainText);
  label->setTextInteractionFlags(Qt::TextSelectableByMouse);
  label->setWordWrap(true);
  row->addWidget(label, 1);
  auto* button = new QToolButton(banner);
  button->setObjectName(QStringLiteral("bannerClose"));
  button->setText(QStringLiteral("✕"));
  QObject::connect(button, &QToolButton::clicked, banner, [close] { close(); });
  row->addWidget(button);
  *text = label;
  return banner;
}

}  // namespace

// Builds the body once; refresh later hides or shows it but never rebuilds it, so the peers widget
// lives on behind the login and error contents. With a null model no listener is set on it and
// refresh returns at once.
AddressBookPageView::AddressBookPageView(common::ThemeData theme, AddressBookPageModel* model, QWidget* peers,
                                         std::function<void()> refilter,
                                         std::function<std::string(const std::string&)> translate,
                                         runtime::Observable<bool>* hideTagsPanel, QWidget* parent)
    : QWidget(parent),
      theme_(std::move(theme)),
      model_(model),
      refilter_(std::move(refilter)),
      translate_(std::move(translate)),
      hideTagsPanel_(hideTagsPanel) {
  setObjectName(QStringLiteral("AddressBook"));
  column_ = new QVBoxLayout(this);
  column_->setContentsMargins(0, 0, 0, 0);

  body_ = new QWidget(this);
  body_->setObjectName(QStringLiteral("abBody"));
  auto* body = new QVBoxLayout(body_);
  body->setContentsMargins(0, 0, 0, 0);
  auto* bar = new QProgressBar(body_);
  bar->setObjectName(QStringLiteral("abProgress"));
  // An empty range makes the bar a busy indicator without a percentage.
  bar->setRange(0, 0);
  bar->setMaximumHeight(4);
  bar->setTextVisible(false);
  progress_ = bar;
  body->addWidget(progress_);
  pullBanner_ = make_banner("abPullError", &pullText_, [this] { model_->clearPullErrors(); }, body_);
  pushBanner_ = make_banner("abPushError", &pushText_, [this] { model_->clearPushError(); }, body_);
  body->addWidget(pullBanner_);
  body->addWidget(pushBanner_);
  auto* row = new QHBoxLayout();
  row->setSpacing(12);
  side_ = new QFrame(body_);
  side_->setObjectName(QStringLiteral("abSidePanel"));
  side_->setFixedWidth(200);
  // The selector names this one frame, so the border does not spread to the labels and the list
  // inside it. The colour is written with its alpha, which style sheets accept as #AARRGGBB.
  side_->setStyleSheet(QStringLiteral("#abSidePanel { border: 1px solid %1; border-radius: 12px; }")
                           .arg(common::to_qcolor(theme_.colorScheme.background).name(QColor::HexArgb)));
  auto* side = new QVBoxLayout(side_);
  side->setContentsMargins(8, 8, 8, 8);
  selector_ = new QToolButton(side_);
  selector_->setObjectName(QStringLiteral("abSelector"));
  selector_->setToolButtonStyle(Qt::ToolButtonTextOnly);
  selector_->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
  // popup returns at once while the menu stays open, so the menu lives on the heap and deletes
  // itself when it closes.
  connect(selector_, &QToolButton::clicked, this, [this] {
    QMenu* menu = bookMenu();
    menu->setAttribute(Qt::WA_DeleteOnClose);
    menu->popup(selector_->mapToGlobal(QPoint(0, selector_->height())));
  });
  side->addWidget(selector_);
  auto* header = new QHBoxLayout();
  auto* tags_title = new QLabel(text_of(tr("Tags")), side_);
  tags_title->setTextFormat(Qt::PlainText);
  header->addWidget(tags_title, 1);
  auto* more = new QToolButton(side_);
  more->setObjectName(QStringLiteral("abTagMenu"));
  more->setText(QStringLiteral("⋮"));
  connect(more, &QToolButton::clicked, this, [this, more] {
    QMenu* menu = tagHeaderMenu();
    menu->setAttribute(Qt::WA_DeleteOnClose);
    menu->popup(more->mapToGlobal(QPoint(0, more->height())));
  });
  header->addWidget(more);
  side->addLayout(header);
  tags_ = new QListWidget(side_);
  tags_->setObjectName(QStringLiteral("abTags"));
  tags_->setViewMode(QListView::ListMode);
  // Left-to-right flow with wrapping lays the chips out in lines like words, and Adjust lays them
  // out again when the panel's size changes.
  tags_->setFlow(QListView::LeftToRight);
  tags_->setIconSize(QSize(12, 12));
  tags_->setSpacing(2);
  tags_->setWrapping(true);
  tags_->setResizeMode(QListView::Adjust);
  tags_->setMovement(QListView::Static);
  // The list keeps no selection of its own: the selected tags live in the model and show as item
  // backgrounds.
  tags_->setSelectionMode(QAbstractItemView::NoSelection);
  tags_->setFrameShape(QFrame::NoFrame);
  // A view does not take ownership of its delegate, so the list is given as the parent to delete
  // it.
  tags_->setItemDelegate(new TagChipDelegate(common::to_qcolor(theme_.colorScheme.background), tags_));
  tags_->setContextMenuPolicy(Qt::CustomContextMenu);
  connect(tags_, &QListWidget::itemClicked, this, [this](QListWidgetItem* item) { tapTag(tags_->row(item)); });
  connect(tags_, &QListWidget::customContextMenuRequested, this, [this](const QPoint& at) {
    QListWidgetItem* item = tags_->itemAt(at);
    if (item == nullptr) return;
    const int index = tags_->row(item);
    if (index < 0 || index >= static_cast<int>(shownTags_.size())) return;
    // No menu comes back for the untagged chip or in a book that cannot be written; the right
    // click then does nothing.
    if (QMenu* menu = tagMenu(shownTags_[static_cast<std::size_t>(index)])) {
      menu->setAttribute(Qt::WA_DeleteOnClose);
      menu->popup(tags_->viewport()->mapToGlobal(at));
    }
  });
  side->addWidget(tags_, 1);
  permissions_ = new QWidget(side_);
  permissions_->setObjectName(QStringLiteral("abPermissions"));
  auto* strip = new QHBoxLayout(permissions_);
  strip->setContentsMargins(0, 0, 0, 0);
  // This stretch stays at index 0 for good and pushes the icons to the right; refreshPanel relies
  // on it when it clears the strip.
  strip->addStretch(1);
  side->addWidget(permissions_);
  row->addWidget(side_);
  // The peers take all the width beside the fixed 200-pixel panel. Without them a stretch fills
  // that space, so the panel stays at the left.
  if (peers != nullptr) {
    peers->setParent(body_);
    row->addWidget(peers, 1);
  } else {
    row->addStretch(1);
  }
  body->addLayout(row, 1);
  column_->addWidget(body_, 1);

  // The subscriptions are kept in members because their callbacks use this view.
  if (model_ != nullptr) changed_ = model_->listen([this] { refresh(); });
  if (hideTagsPanel_ != nullptr) hidden_ = hideTagsPanel_->listen([this](const bool&) { refresh(); });
  // Fills the view now, without waiting for a first notification.
  refresh();
}

// Chooses the content and swaps widgets just when the choice changes, so a notification that
// leaves it the same keeps the login button or error view in place.
void AddressBookPageView::refresh() {
  if (model_ == nullptr) return;
  AddressBookContent content = AddressBookContent::body;
  const std::string user = model_->userName();
  // Login goes before the network error: with no user, an error is not shown. A name of blanks
  // alone, such as "  ", counts as no user, while " ann" passes.
  if (user.find_first_not_of(" \t\r\n") == std::string::npos) {
    content = AddressBookContent::login;
  } else if (!model_->networkError().empty()) {
    content = AddressBookContent::networkError;
  }
  // The second condition covers a content_ that already names the login or error content before
  // its widget was built. For the body shown_ stays null, which is no reason to rebuild.
  if (content != content_ || (shown_ == nullptr && content != AddressBookContent::body)) {
    content_ = content;
    if (shown_ != nullptr) {
      column_->removeWidget(shown_);
      shown_->hide();
      shown_->deleteLater();  // the button pressed may be the one asking
      shown_ = nullptr;
      // The text object is deleted along with the error view, so the pointer must be dropped here,
      // before the set call further down could use it.
      networkText_ = nullptr;
    }
    if (content == AddressBookContent::login) {
      auto* holder = new QWidget(this);
      auto* centre = new QVBoxLayout(holder);
      auto* login = new QPushButton(text_of(tr("Login")), holder);
      login->setObjectName(QStringLiteral("abLogin"));
      connect(login, &QPushButton::clicked, this, [this] { model_->login(); });
      centre->addStretch(1);
      centre->addWidget(login, 0, Qt::AlignCenter);
      centre->addStretch(1);
      shown_ = holder;
    } else if (content == AddressBookContent::networkError) {
      // The view refers to this text rather than owning it, so it has to outlive the view. It is
      // deleted on `destroyed`, which Qt sends after the view's own destructor and members are
      // done.
      auto* error = new runtime::Observable<std::string>(model_->networkError());
      auto* view = new common::views::NetworkErrorView(
          *error, [this] { return model_->lastAnswerHadError(); }, [this] { model_->retry(); }, translate_, this);
      connect(view, &QObject::destroyed, [error] { delete error; });
      networkText_ = error;
      shown_ = view;
    }
    if (shown_ != nullptr) column_->insertWidget(0, shown_, 1);
  }
  // When the error changes while its view is already shown, the new text goes into the existing
  // view.
  if (networkText_ != nullptr) networkText_->set(model_->networkError());
  body_->setVisible(content == AddressBookContent::body);
  // The panel and the peers' filter are left as they are while the body is hidden; the refresh
  // that brings the body back updates them.
  if (content != AddressBookContent::body) return;
  refreshPanel();
  if (refilter_) refilter_();
}

// Brings the whole side panel and the banners in line with the model. Chips and permission icons
// are made anew each time, so no pointer to one may be kept across a refresh.
void AddressBookPageView::refreshPanel() {
  const bool loading = model_->loading();
  // The bar shows just when there is nothing else to look at: reloading a book that already has
  // entries shows none.
  progress_->setVisible(loading && model_->currentEmpty());
  const std::string pull = model_->pullError(), push = model_->pushError();
  pullText_->setText(text_of(pull));
  pushText_->setText(text_of(push));
  // Banners stay hidden during a load; an error still set when loading ends shows again at the
  // next refresh.
  pullBanner_->setVisible(!loading && !pull.empty());
  pushBanner_->setVisible(!loading && !push.empty());
  side_->setVisible(hideTagsPanel_ == nullptr || !hideTagsPanel_->get());

  const std::vector<std::string> names = model_->bookNames();
  const std::string current = model_->currentName();
  const bool known = std::find(names.begin(), names.end(), current) != names.end();
  // The selector has no use in legacy mode, and it is hidden as well while the current name is not
  // among the books, for instance when the list is empty.
  selector_->setVisible(!model_->legacy() && known);
  selector_->setText(text_of(model_->translatedName(current)) + QStringLiteral("  ▾"));
  // Tool tips guess whether a text is markup. Escaping makes a book named "<b>x</b>" appear as
  // typed instead of as a bold x.
  selector_->setToolTip(text_of(model_->translatedName(current)).toHtmlEscaped());
  selector_->setEnabled(!model_->optionFixed("current-ab-name"));

  // Row i of the list is shownTags_[i], which tapTag and the context menu depend on; nothing may
  // sort or filter the list by itself.
  shownTags_ = models::ab_shown_tags(model_->tags(), model_->sortTags());
  const std::vector<std::string> selected = model_->selectedTags();
  tags_->clear();
  for (const std::string& tag : shownTags_) {
    const bool untagged = tag == kUntagged;
    const bool chosen = std::find(selected.begin(), selected.end(), tag) != selected.end();
    const common::Argb colour = static_cast<common::Argb>(model_->tagColor(tag));
    auto* item = new QListWidgetItem(text_of(untagged ? tr(kUntagged) : tag), tags_);
    item->setToolTip(item->text().toHtmlEscaped());
    // A chosen chip is filled with the tag's own colour, in which a dot of that colour would
    // vanish, so its dot is white. The untagged chip has no dot.
    if (!untagged) item->setIcon(dot_icon(chosen ? 0xFFFFFFFFU : colour));
    if (chosen) {
      item->setBackground(common::to_qcolor(colour));
      item->setForeground(Qt::white);
    }
    item->setData(Qt::UserRole, chosen);
  }

  auto* strip = static_cast<QHBoxLayout*>(permissions_->layout());
  // Takes items from index 1 until the stretch alone is left: with three icons the count goes 4,
  // 3, 2, 1.
  while (strip->count() > 1) {
    QLayoutItem* item = strip->takeAt(1);
    if (QWidget* w = item->widget()) {
      w->hide();
      // Deletion waits for the event loop, so the old label is detached first; otherwise it would
      // still be found in the strip beside a new label with the same object name.
      w->setParent(nullptr);
      w->deleteLater();
    }
    // takeAt hands over the layout item, and deleting that does not delete the label.
    delete item;
  }
  for (const auto& icon : models::ab_permission_icons(model_->bookFacts(), translate_)) {
    auto* label = new QLabel(permissions_);
    label->setObjectName(text_of("perm_" + icon.symbol));
    const QImage glyph = widgets::render_standard_glyph(icon.symbol, 12, theme_.colorScheme.onSurface);
    label->setPixmap(QPixmap::fromImage(glyph));
    label->setToolTip(text_of(icon.tooltip).toHtmlEscaped());
    strip->addWidget(label);
  }
}

// Sends the toggled selection to the model and leaves the chips alone; they change when the
// model's notification runs refresh.
void AddressBookPageView::tapTag(int row) {
  if (row < 0 || row >= static_cast<int>(shownTags_.size())) return;
  model_->setSelectedTags(models::ab_toggle_tag(model_->selectedTags(), shownTags_[static_cast<std::size_t>(row)]));
}

// Builds the book list with a search field on top. The caller shows the menu and sees to its
// deletion.
QMenu* AddressBookPageView::bookMenu() {
  auto* menu = new QMenu(this);
  menu->setObjectName(QStringLiteral("abBookMenu"));
  auto* search = new QLineEdit(menu);
  search->setObjectName(QStringLiteral("abBookSearch"));
  search->setPlaceholderText(text_of(tr("Search")));
  auto* holder = new QWidgetAction(menu);
  holder->setDefaultWidget(search);
  menu->addAction(holder);
  // Pairs each book's action with its stored name for the search. Dividers are not entered here,
  // so typing never hides them.
  std::vector<std::pair<QAction*, std::string>> entries;
  for (const models::AbSelectorItem& item : models::ab_selector_items(model_->bookNames())) {
    if (item.divider) {
      menu->addSeparator();
      continue;
    }
    QAction* action = menu->addAction(menu_text(model_->translatedName(item.name)));
    action->setToolTip(text_of(model_->translatedName(item.name)).toHtmlEscaped());
    const std::string name = item.name;
    connect(action, &QAction::triggered, this, [this, name] { model_->chooseBook(name); });
    entries.emplace_back(action, name);
  }
  // The handler keeps its own copy of the pairs, since the local vector is gone by the time anyone
  // types. The action pointers stay valid because the menu owns them and is also the connection's
  // context. Matching uses the stored name, not the translated label.
  connect(search, &QLineEdit::textChanged, menu, [entries](const QString& typed) {
    for (const auto& [action, name] : entries) action->setVisible(models::ab_selector_matches(name, typed.toStdString()));
  });
  return menu;
}

// Which entries appear, and in what order, is decided by ab_tag_menu from the legacy and writable
// flags; the switch just gives each kind its label and action.
QMenu* AddressBookPageView::tagHeaderMenu() {
  auto* menu = new QMenu(this);
  menu->setObjectName(QStringLiteral("abTagHeaderMenu"));
  using E = models::AbTagMenuEntry;
  const auto entry = [this, menu](const std::string& key, std::function<void()> act) {
    QAction* action = menu->addAction(menu_text(tr(key)));
    connect(action, &QAction::triggered, this, [act] { act(); });
    return action;
  };
  // The check mark is the state at opening. `triggered` carries the state after the click and,
  // unlike `toggled`, is not sent by setChecked, so preparing the entry never writes the option. A
  // fixed option is shown but cannot be changed.
  const auto toggle = [this, menu](const std::string& key, const char* option, bool state,
                                   std::function<void(bool)> set) {
    QAction* action = menu->addAction(menu_text(tr(key)));
    action->setCheckable(true);
    action->setChecked(state);
    action->setEnabled(!model_->optionFixed(option));
    connect(action, &QAction::triggered, this, [set](bool on) { set(on); });
  };
  for (E kind : models::ab_tag_menu(model_->legacy(), model_->writable())) {
    switch (kind) {
      case E::addId: entry("Add ID", [this] { model_->addId(); }); break;
      case E::addTag: entry("Add Tag", [this] { model_->addTag(); }); break;
      case E::unselectAllTags: entry("Unselect all tags", [this] { model_->setSelectedTags({}); }); break;
      case E::sortTags:
        toggle("Sort tags", "sync-ab-tags", model_->sortTags(), [this](bool on) { model_->setSortTags(on); });
        break;
      case E::syncWithRecent:
        toggle("Sync with recent sessions", "sync-ab-with-recent-sessions", model_->syncWithRecent(),
               [this](bool on) { model_->setSyncWithRecent(on); });
        break;
      case E::filterByIntersection:
        toggle("Filter by intersection", "filter-ab-by-intersection", model_->filterByIntersection(),
               [this](bool on) { model_->setFilterByIntersection(on); });
        break;
      case E::divider: menu->addSeparator(); break;
      case E::webConsole: entry("ab_web_console_tip", [this] { model_->openWebConsole(); }); break;
    }
  }
  return menu;
}

// Returns null when the tag has no actions, so callers must check before showing it.
QMenu* AddressBookPageView::tagMenu(const std::string& tag) {
  if (tag == kUntagged || !model_->writable()) return nullptr;
  auto* menu = new QMenu(this);
  menu->setObjectName(QStringLiteral("abTagActionMenu"));
  const auto entry = [this, menu](const std::string& key, std::function<void()> act) {
    QAction* action = menu->addAction(menu_text(tr(key)));
    connect(action, &QAction::triggered, this, [act] { act(); });
  };
  // The handlers copy the tag: the argument refers into shownTags_, which a refresh may replace
  // while the menu is still open.
  entry("Rename", [this, tag] { model_->renameTag(tag); });
  entry("Change Color", [this, tag] { model_->changeTagColor(tag); });
  entry("Delete", [this, tag] { model_->deleteTag(tag); });
  return menu;
}

}  // namespace velmora::ui::desktop::pages
