/*
 * Filters device groups and users into a clickable panel beside a devices widget, and chooses what
 * the surrounding page shows. Free functions turn a plain state into list items, a click into the
 * next selection, and a peer into shown or hidden. Clicks and typing write observables, whose
 * listeners bring GroupBodyView back to refreshList and the refilter callback. GroupPageView works
 * the same way one level up: its listeners call refresh, which swaps the content widget when the
 * chosen case changes.
 */
#include "velmora/ui/desktop/pages/group_page.hpp"

#include <QFrame>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QPainter>
#include <QProgressBar>
#include <QPushButton>
#include <QTransform>
#include <algorithm>
#include <optional>
#include <QVBoxLayout>

#include "velmora/ui/common/colors.hpp"
#include "velmora/ui/common/formatters.hpp"
#include "velmora/ui/common/my_theme.hpp"
#include "velmora/ui/common/views/small_control_views.hpp"
#include "velmora/ui/common/views/small_views.hpp"
#include "velmora/ui/desktop/widgets/velmora_icons.hpp"

namespace velmora::ui::desktop::pages {

namespace {

// A row of the left panel: its selection's rounded background, and the line 0.7 wide under it, 12 from the panel's
// edges, in the divider colour at 10%.
class AccessibleRow final : public QWidget {
 public:
  AccessibleRow(std::optional<QColor> selection, QColor line) : selection_(selection), line_(line) {
    line_.setAlphaF(line_.alphaF() * 0.1);
  }
  QColor lineColour() const { return line_; }

 protected:
  void paintEvent(QPaintEvent*) override {
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    if (selection_) {
      painter.setPen(Qt::NoPen);
      painter.setBrush(*selection_);
      painter.drawRoundedRect(QRectF(rect()), 4, 4);
    }
    painter.setPen(QPen(line_, 0.7));
    // The pen is centred on its path, so half its width comes off the height to keep the whole
    // line inside. A row 28 high gets y 27.65, and the line covers 27.3 to 28.
    const qreal y = height() - 0.35;
    painter.drawLine(QPointF(12, y), QPointF(width() - 12, y));
  }

 private:
  std::optional<QColor> selection_;
  QColor line_;
};

bool blank(const std::string& text) { return text.find_first_not_of(" \t\r\n") == std::string::npos; }

QString text_of(const std::string& text) { return QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size())); }

// The caller must lower the needle, as just the haystack is lowered here. An empty needle is found
// in everything.
bool contains(const std::string& haystack, const std::string& lowered_needle) {
  return common::lowerText(haystack).find(lowered_needle) != std::string::npos;
}

bool user_matches(const common::rvks::UserPayload& user, const std::string& lowered) {
  return contains(user.name, lowered) || contains(display_name_or_name(user), lowered);
}

// A round avatar of 20 holding the label's first character in upper case, white on the name's colour.
QPixmap avatar_of(const std::string& name, const std::string& label) {
  // The bitmap is 40 by 40 pixels, but the ratio of 2 lets the painting below use coordinates from
  // 0 to 20.
  const qreal ratio = 2.0;
  QPixmap pixmap(QSize(20, 20) * ratio);
  pixmap.setDevicePixelRatio(ratio);
  pixmap.fill(Qt::transparent);
  QPainter painter(&pixmap);
  painter.setRenderHint(QPainter::Antialiasing);
  painter.setPen(Qt::NoPen);
  // The colour follows the name and the letter follows the label, so a new display name leaves a
  // user's colour alone.
  painter.setBrush(common::to_qcolor(common::str2color(name, 175)));
  painter.drawEllipse(QRectF(0, 0, 20, 20));
  const QString first = text_of(label).left(1).toUpper();
  if (!first.isEmpty()) {
    painter.setPen(Qt::white);
    painter.drawText(QRectF(0, 0, 20, 20), Qt::AlignCenter, first);
  }
  return pixmap;
}

}  // namespace

std::string display_name_or_name(const common::rvks::UserPayload& user) {
  return blank(user.displayName) ? user.name : user.displayName;
}

// Device groups come first, then users, both in the order of the state. GroupBodyView uses the
// position in the result as the row number of a click.
std::vector<AccessibleItem> accessible_items(const AccessibleState& state, const std::string& myName) {
  const std::string lowered = common::lowerText(state.search);
  // Users are filtered before labels are made, so the count of shared names below covers just the
  // listed ones. The pointers refer into state.users, which must not change meanwhile.
  std::vector<const common::rvks::UserPayload*> users;
  for (const auto& user : state.users) {
    if (lowered.empty() || user_matches(user, lowered)) users.push_back(&user);
  }
  std::vector<AccessibleItem> items;
  for (const auto& group : state.deviceGroups) {
    if (!lowered.empty() && !contains(group.name, lowered)) continue;
    AccessibleItem item;
    item.deviceGroup = true;
    item.name = group.name;
    item.label = group.name;
    item.selected = state.selectedIsGroup && state.selected == group.name;
    items.push_back(std::move(item));
  }
  for (const auto* user : users) {
    const std::string shown = display_name_or_name(*user);
    // The count includes the user itself, so more than 1 means another listed user shows the same
    // name. With ann1 and ann2 both displayed as Ann, the labels are Ann (@ann1) and Ann (@ann2);
    // a search for ann1 drops the second, and the first is plain Ann again. A user without a
    // display name keeps the bare login name even then.
    const auto sharing = std::count_if(users.begin(), users.end(), [&shown](const common::rvks::UserPayload* other) {
      return display_name_or_name(*other) == shown;
    });
    AccessibleItem item;
    item.name = user->name;
    item.label = sharing > 1 && !blank(user->displayName) ? user->displayName + " (@" + user->name + ")" : shown;
    item.me = user->name == myName;
    // A group and a user may share a name, so the kind is checked too: a selected group ops does
    // not mark a user ops.
    item.selected = !state.selectedIsGroup && state.selected == user->name;
    items.push_back(std::move(item));
  }
  return items;
}

// Clicking the selected name clears it, as an empty name stands for no selection: with ann
// selected, ann gives an empty name and bob gives bob.
AccessibleSelection click_accessible_item(const AccessibleItem& item, const std::string& currentName) {
  return AccessibleSelection{item.deviceGroup, currentName == item.name ? std::string() : item.name};
}

bool accessible_peer_shown(const AccessibleState& state, const common::rvks::Peer& peer) {
  if (!state.search.empty()) {
    const std::string lowered = common::lowerText(state.search);
    // Matching text is not enough: the peer's login name must belong to a user in state.users, or
    // its group to one in state.deviceGroups, for the peer to pass the search.
    const bool user = std::any_of(state.users.begin(), state.users.end(), [&](const common::rvks::UserPayload& u) {
      return u.name == peer.loginName && user_matches(u, lowered);
    });
    const bool group =
        contains(peer.deviceGroupName, lowered) &&
        std::any_of(state.deviceGroups.begin(), state.deviceGroups.end(),
                    [&](const common::rvks::DeviceGroupPayload& g) { return g.name == peer.deviceGroupName; });
    if (!user && !group) return false;
  }
  if (state.selected.empty()) return true;
  return state.selected == (state.selectedIsGroup ? peer.deviceGroupName : peer.loginName);
}

GroupBodyView::GroupBodyView(GroupBodyDeps deps, QWidget* parent) : QWidget(parent), deps_(std::move(deps)) {
  setObjectName(QStringLiteral("groupBody"));
  auto* row = new QHBoxLayout(this);
  row->setContentsMargins(0, 0, 0, 0);
  row->setSpacing(12);
  auto* panel = new QFrame(this);
  panel->setObjectName(QStringLiteral("groupPanel"));
  panel->setFixedWidth(150);
  panel->setStyleSheet(QStringLiteral("#groupPanel { border: 1px solid %1; border-radius: 12px; }")
                           .arg(common::to_qcolor(deps_.theme.colorScheme.background).name(QColor::HexArgb)));
  auto* column = new QVBoxLayout(panel);
  column->setContentsMargins(0, 4, 0, 4);
  search_ = new QLineEdit(panel);
  search_->setObjectName(QStringLiteral("groupSearch"));
  search_->setFrame(false);
  QFont font = search_->font();
  font.setPointSize(14);
  search_->setFont(font);
  search_->setPlaceholderText(text_of(deps_.translate ? deps_.translate("Search") : "Search"));
  search_->addAction(QIcon(widgets::symbol_pixmap("search", 18, deps_.theme.hintColor.value_or(0xFF9E9E9EU))),
                     QLineEdit::LeadingPosition);
  if (deps_.searchText) search_->setText(text_of(deps_.searchText->get()));
  // textEdited reports typing but not setText, so text written into the field by the searchText
  // listener does not come back here and clear the selection.
  connect(search_, &QLineEdit::textEdited, this, [this](const QString& text) {
    // Typing drops the selection.
    if (deps_.searchText) deps_.searchText->set(text.toStdString());
    if (deps_.selectedName) deps_.selectedName->set("");
  });
  column->addWidget(search_);
  list_ = new QListWidget(panel);
  list_->setObjectName(QStringLiteral("groupItems"));
  list_->setFrameShape(QFrame::NoFrame);
  list_->setSelectionMode(QAbstractItemView::NoSelection);
  list_->setSpacing(3);
  // Long names are cut at the panel's edge rather than widening the list.
  list_->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  connect(list_, &QListWidget::itemClicked, this, [this](QListWidgetItem* item) { clickItem(list_->row(item)); });
  column->addWidget(list_, 1);
  row->addWidget(panel);
  if (deps_.devices != nullptr) {
    // This view becomes the Qt parent of the devices widget and deletes it along with itself.
    deps_.devices->setParent(this);
    row->addWidget(deps_.devices, 1);
  } else {
    row->addStretch(1);
  }
  // refilter runs even when refreshList returns early, so a change that leaves the items as they
  // were still reaches it.
  auto again = [this] {
    refreshList();
    if (deps_.refilter) deps_.refilter();
  };
  if (deps_.deviceGroups) groups_ = deps_.deviceGroups->listen([again](const auto&) { again(); });
  if (deps_.users) users_ = deps_.users->listen([again](const auto&) { again(); });
  if (deps_.isSelectedDeviceGroup) kind_ = deps_.isSelectedDeviceGroup->listen([again](const bool&) { again(); });
  if (deps_.selectedName) selected_ = deps_.selectedName->listen([again](const std::string&) { again(); });
  if (deps_.searchText) {
    searched_ = deps_.searchText->listen([this, again](const std::string& text) {
      // After typing, the field already holds this text. Setting it again would move the cursor to
      // the end, so it is written just when the two differ.
      if (search_->text().toStdString() != text) search_->setText(text_of(text));
      again();
    });
  }
  refreshList();
}

void GroupBodyView::clickItem(int row) {
  if (row < 0 || row >= static_cast<int>(items_.size())) return;
  const AccessibleItem item = items_[static_cast<std::size_t>(row)];
  // The next selection is worked out from the old name before either observable is written, since
  // those writes can lead back into refreshList.
  const AccessibleSelection next =
      click_accessible_item(item, deps_.selectedName ? deps_.selectedName->get() : std::string());
  // The kind goes first, so a listener on the name finds both halves of the new selection in
  // place.
  if (deps_.isSelectedDeviceGroup) deps_.isSelectedDeviceGroup->set(next.isDeviceGroup);
  if (deps_.selectedName) deps_.selectedName->set(next.name);
}

void GroupBodyView::refreshList() {
  AccessibleState state;
  if (deps_.deviceGroups) state.deviceGroups = deps_.deviceGroups->get();
  if (deps_.users) state.users = deps_.users->get();
  if (deps_.searchText) state.search = deps_.searchText->get();
  if (deps_.isSelectedDeviceGroup) state.selectedIsGroup = deps_.isSelectedDeviceGroup->get();
  if (deps_.selectedName) state.selected = deps_.selectedName->get();
  std::vector<AccessibleItem> items = accessible_items(state, deps_.myName ? deps_.myName() : std::string());
  // Equal items leave the rows alone, which keeps the scroll position. The count is compared as
  // well, so a list out of step with items_ is filled again.
  if (items == items_ && list_->count() == static_cast<int>(items.size())) return;
  // items_ and the rows are replaced together, because clickItem reads row n as items_[n].
  items_ = std::move(items);
  list_->clear();
  const common::ThemeData& theme = deps_.theme;
  const common::Argb highlight = theme.colorExtension ? common::MyTheme::color(theme).highlight : 0x33000000U;
  const common::Argb me = theme.colorExtension ? common::MyTheme::color(theme).currentUserMark : 0xFF0071FFU;
  const QColor me_colour = common::to_qcolor(me);
  const QColor divider = theme.dividerColor             ? common::to_qcolor(*theme.dividerColor)
                         : theme.colorExtension         ? common::to_qcolor(theme.colorExtension->divider)
                                                        : palette().text().color();
  for (const AccessibleItem& item : items_) {
    auto* entry = new QListWidgetItem(list_);
    std::optional<QColor> selection;
    if (item.selected) selection = common::to_qcolor(highlight);
    // The row has no parent yet: setItemWidget below hands it to the list, and clear destroys it
    // at the next rebuild.
    auto* rowWidget = new AccessibleRow(selection, divider);
    rowWidget->setObjectName(item.deviceGroup ? QStringLiteral("groupItem") : QStringLiteral("userItem"));
    auto* line = new QHBoxLayout(rowWidget);
    line->setContentsMargins(12, 4, 12, 4);
    line->setSpacing(4);
    auto* icon = new QLabel(rowWidget);
    icon->setFixedSize(20, 20);
    icon->setPixmap(item.deviceGroup ? widgets::symbol_pixmap("devices", 19, 0xFF0071FFU) : avatar_of(item.name, item.label));
    line->addWidget(icon);
    auto* label = new QLabel(rowWidget);
    label->setObjectName(QStringLiteral("itemLabel"));
    label->setTextFormat(Qt::PlainText);  // names come from the account server
    label->setText(text_of(item.label));
    label->setToolTip(text_of(item.label).toHtmlEscaped());
    label->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Preferred);
    label->setMinimumWidth(0);
    if (item.me) {
      // Other rows ignore the label's width hint, so a long name is cut where the row ends. Here
      // the label asks for its natural width, so that the badge follows the name directly.
      label->setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Preferred);
      line->addWidget(label);
      line->addSpacing(5);
      auto* badge = new QLabel(text_of(deps_.translate ? deps_.translate("Me") : "Me"), rowWidget);
      badge->setObjectName(QStringLiteral("meBadge"));
      badge->setTextFormat(Qt::PlainText);
      // One colour serves at three strengths, and HexArgb carries the alpha into the style sheet:
      // 0xFF0071FF with alpha 20 becomes #140071ff.
      QColor text = me_colour, fill = me_colour, frame = me_colour;
      text.setAlpha(200);
      fill.setAlpha(20);
      frame.setAlpha(100);
      badge->setStyleSheet(QStringLiteral("QLabel { color: %1; background: %2; border: 1px solid %3; border-radius: 2px;"
                                          " padding: 1px 3px; font-size: 12pt; }")
                               .arg(text.name(QColor::HexArgb), fill.name(QColor::HexArgb), frame.name(QColor::HexArgb)));
      line->addWidget(badge);
      line->addStretch(1);
    } else {
      line->addWidget(label, 1);
    }
    // The height is read after the labels are in the layout, as an empty row would report too
    // little. The width of 0 keeps a long name from asking for more room.
    entry->setSizeHint(QSize(0, rowWidget->sizeHint().height()));
    list_->setItemWidget(entry, rowWidget);
  }
}

// The order of the tests is the priority: login hides an error, and an error hides progress.
// Progress needs empty lists, so loading again with lists on hand stays on the body.
GroupPageContent group_page_content(const std::string& userName, const std::string& networkError, bool loading,
                                    bool listsEmpty) {
  if (blank(userName)) return GroupPageContent::login;
  if (!networkError.empty()) return GroupPageContent::networkError;
  if (loading && listsEmpty) return GroupPageContent::progress;
  return GroupPageContent::body;
}

// userName, networkError and loading are used without a null check and must be set, as must
// loadError once the body is shown. The layout has to exist before refresh, which adds to it.
GroupPageView::GroupPageView(GroupPageDeps deps, QWidget* parent) : QWidget(parent), deps_(std::move(deps)) {
  setObjectName(QStringLiteral("MyGroup"));
  auto* column = new QVBoxLayout(this);
  column->setContentsMargins(0, 0, 0, 0);
  // Its refresh tool is the peer area bar's (it spins there while the pull runs).
  auto again = [this] { refresh(); };
  user_ = deps_.userName->listen([again](const std::string&) { again(); });
  network_ = deps_.networkError->listen([again](const std::string&) { again(); });
  loading_ = deps_.loading->listen([again](const bool&) { again(); });
  refresh();
}

void GroupPageView::refresh() {
  const bool empty = deps_.listsEmpty ? deps_.listsEmpty() : true;
  const GroupPageContent content =
      group_page_content(deps_.userName->get(), deps_.networkError->get(), deps_.loading->get(), empty);
  // The same case keeps its widget, so going from one network error to another builds nothing
  // here. On the first call shown_ is null, which forces a build whatever content_ holds.
  if (shown_ != nullptr && content == content_) return;
  content_ = content;
  if (shown_ != nullptr) {
    // Deletion waits for the event loop, so the old widget leaves the layout and is hidden now;
    // otherwise it would show beside its successor.
    layout()->removeWidget(shown_);
    shown_->hide();
    shown_->deleteLater();  // the button pressed may be the one asking
  }
  auto tr = [this](const std::string& key) { return deps_.translate ? deps_.translate(key) : key; };
  switch (content) {
    case GroupPageContent::login: {
      auto* holder = new QWidget(this);
      auto* centre = new QVBoxLayout(holder);
      auto* login = new QPushButton(QString::fromStdString(tr("Login")), holder);
      login->setObjectName(QStringLiteral("groupLogin"));
      auto action = deps_.login;
      login->setEnabled(static_cast<bool>(action));
      QObject::connect(login, &QPushButton::clicked, login, [action] {
        if (action) action();
      });
      centre->addStretch(1);
      centre->addWidget(login, 0, Qt::AlignCenter);
      centre->addStretch(1);
      shown_ = holder;
      break;
    }
    case GroupPageContent::networkError:
      shown_ = new common::views::NetworkErrorView(*deps_.networkError, deps_.lastAnswerHadError, deps_.retry, deps_.translate, this);
      break;
    case GroupPageContent::progress: {
      auto* holder = new QWidget(this);
      auto* centre = new QVBoxLayout(holder);
      auto* bar = new QProgressBar(holder);
      bar->setObjectName(QStringLiteral("groupProgress"));
      bar->setRange(0, 0);
      bar->setMaximumWidth(120);
      centre->addWidget(bar, 0, Qt::AlignCenter);
      shown_ = holder;
      break;
    }
    case GroupPageContent::body: {
      auto* holder = new QWidget(this);
      auto* body = new QVBoxLayout(holder);
      body->setContentsMargins(0, 0, 0, 0);
      runtime::Observable<std::string>* error = deps_.loadError;
      body->addWidget(new common::views::ErrorBanner(deps_.theme, *error, *deps_.loading, [error] { error->set(""); },
                                              deps_.translate, holder));
      // The factory runs each time the body case is entered, and its widget is deleted with the
      // holder when another case takes over. It must therefore return a new widget each time.
      if (QWidget* made = deps_.body ? deps_.body() : nullptr) {
        made->setParent(holder);
        body->addWidget(made, 1);
      } else {
        body->addStretch(1);
      }
      shown_ = holder;
      break;
    }
  }
  // A name the content widget already has is kept; the others become groupContent.
  shown_->setObjectName(shown_->objectName().isEmpty() ? QStringLiteral("groupContent") : shown_->objectName());
  static_cast<QVBoxLayout*>(layout())->addWidget(shown_, 1);
}

}  // namespace velmora::ui::desktop::pages
