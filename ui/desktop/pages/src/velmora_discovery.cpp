/*
 * Lists the discovered devices with a search field and lets the user pick one, forget one or start
 * a new search. The data sources and actions come in through deps_, and this widget does not alter
 * the device list itself. Typing, a changed device list and a changed discovering flag all lead to
 * rebuild, which discards the rows and makes new ones from the current values. A click on a row
 * passes its target to choose, and the row's menu passes the whole record to forget.
 */
#include "velmora/ui/desktop/pages/velmora_discovery.hpp"

#include <QEvent>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QMouseEvent>
#include <QScrollArea>
#include <QToolButton>
#include <QVBoxLayout>

#include "velmora/ui/desktop/widgets/velmora_icons.hpp"
#include "velmora/ui/desktop/widgets/velmora_kit.hpp"
#include "velmora/ui/desktop/widgets/velmora_session_layout.hpp"

namespace velmora::ui::desktop::pages {

namespace kit = desktop::widgets;
using common::VelmoraDevice;

// Only the record is lowered here, so the query must arrive in lower case, as rebuild delivers it;
// "Lab" would not match a device named Lab, but "lab" does. Absent fields count as empty text, and
// the spaces keep the end of one field from running into the next. An empty query matches every
// record.
bool velmoraDiscoveryMatches(const VelmoraDevice& record, const std::string& query) {
  const std::string joined = record.name.value_or("") + " " + record.address.value_or("") + " " + record.id.value_or("");
  return QString::fromStdString(joined).toLower().contains(QString::fromStdString(query));
}

namespace {

// A device's panel: the whole row takes the click (its menu button keeps its own).
class DiscoveryRow final : public QWidget {
 public:
  DiscoveryRow(std::function<void()> onClick, QWidget* parent) : QWidget(parent), on_click_(std::move(onClick)) {
    setCursor(Qt::PointingHandCursor);
  }

 protected:
  // Acts on release and only inside the row, so a press can be called off by dragging away before
  // letting go.
  void mouseReleaseEvent(QMouseEvent* event) override {
    if (event->button() == Qt::LeftButton && rect().contains(event->position().toPoint()) && on_click_) on_click_();
  }

 private:
  std::function<void()> on_click_;
};

QLabel* symbol(const std::string& name, int size, common::Argb colour, QWidget* parent) {
  auto* label = new QLabel(parent);
  label->setPixmap(kit::symbol_pixmap(name, size, colour));
  label->setFixedSize(size, size);
  return label;
}

}  // namespace

VelmoraDiscoveryBody::VelmoraDiscoveryBody(VelmoraDiscoveryDeps deps, QWidget* parent)
    : QWidget(parent), deps_(std::move(deps)) {
  setObjectName(QStringLiteral("velmora-discovery"));
  auto* column = new QVBoxLayout(this);
  column->setContentsMargins(24, 20, 24, 20);
  column->setSpacing(16);
  auto* search = new QHBoxLayout();
  search->setSpacing(10);
  query_ = new QLineEdit(this);
  query_->setObjectName(QStringLiteral("velmora-discovery-query"));
  query_->setPlaceholderText(QStringLiteral("搜索名称或 IP"));
  query_->setAccessibleName(QStringLiteral("搜索名称或 IP"));
  query_->setMinimumHeight(40);
  query_->addAction(QIcon(kit::symbol_pixmap("search", 18, kit::muted_of(deps_.theme.colorScheme))),
                    QLineEdit::LeadingPosition);
  connect(query_, &QLineEdit::textChanged, this, [this] { rebuild(); });
  search->addWidget(query_, 1);
  refresh_ = new QToolButton(this);
  refresh_->setObjectName(QStringLiteral("velmora-discovery-refresh"));
  refresh_->setFixedSize(40, 40);
  refresh_->setAutoRaise(true);
  refresh_->setIcon(QIcon(kit::symbol_pixmap("refresh", 18, deps_.theme.colorScheme.primary)));
  refresh_->setAccessibleName(QStringLiteral("刷新设备"));
  connect(refresh_, &QToolButton::clicked, this, [this] {
    if (deps_.discover) deps_.discover();
  });
  search->addWidget(refresh_);
  column->addLayout(search);
  auto* scroll = new QScrollArea(this);
  // Lets the list take the width of the scroll area, so the rows stretch with the window and long
  // titles are elided.
  scroll->setWidgetResizable(true);
  scroll->setFrameShape(QFrame::NoFrame);
  // The rows stand on the window's own backdrop.
  scroll->setStyleSheet(QStringLiteral("QScrollArea, QScrollArea > QWidget > QWidget { background: transparent; }"));
  // Has no parent yet; the scroll area takes ownership in setWidget below.
  list_ = new QWidget();
  list_->setObjectName(QStringLiteral("velmora-discovery-list"));
  rows_ = new QVBoxLayout(list_);
  rows_->setContentsMargins(0, 0, 0, 0);
  rows_->setSpacing(10);
  scroll->setWidget(list_);
  column->addWidget(scroll, 1);
  // Either source may be null: without devices the list shows its empty notice, and without
  // discovering no search counts as running.
  if (deps_.devices != nullptr) {
    // The value passed in is ignored, because rebuild reads both sources afresh.
    devices_changed_ = deps_.devices->listen([this](const std::vector<VelmoraDevice>&) { rebuild(); });
  }
  if (deps_.discovering != nullptr) {
    discovering_changed_ = deps_.discovering->listen([this](const bool&) { rebuild(); });
  }
  // Comes last, since rebuild uses the query field, the refresh button and the rows layout.
  rebuild();
}

// Lets go of both subscriptions before the members and child widgets are destroyed, so that no
// late notice runs rebuild on a widget that is half gone.
VelmoraDiscoveryBody::~VelmoraDiscoveryBody() {
  devices_changed_ = runtime::Subscription();
  discovering_changed_ = runtime::Subscription();
}

// Picks the device rows by object name, in the order shown; the empty notice has another name and
// the closing stretch has no widget.
std::vector<QWidget*> VelmoraDiscoveryBody::rows() const {
  std::vector<QWidget*> out;
  for (int i = 0; i < rows_->count(); ++i) {
    QWidget* w = rows_->itemAt(i)->widget();
    if (w != nullptr && w->objectName() == QStringLiteral("velmora-discovery-row")) out.push_back(w);
  }
  return out;
}

QWidget* VelmoraDiscoveryBody::makeRow(const VelmoraDevice& record) {
  const std::string target = common::velmoraRecordTarget(record);
  // The name comes first, then the hostname, then the target itself. A field counts when it is
  // present, so the fallback does not depend on its text.
  const std::string title = record.name ? *record.name : record.hostname ? *record.hostname : target;
  auto* content = new QWidget();
  auto* line = new QHBoxLayout(content);
  line->setContentsMargins(0, 0, 0, 0);
  line->setSpacing(12);
  line->addWidget(symbol("monitor", 22, deps_.theme.colorScheme.primary, content));
  auto* texts = new QVBoxLayout();
  texts->setSpacing(2);
  auto* heading = new kit::ElidedLinesLabel(QString::fromStdString(title), 1, content);
  QFont semibold = heading->font();
  semibold.setWeight(QFont::DemiBold);
  heading->setFont(semibold);
  texts->addWidget(heading);
  auto* subtitle = new kit::ElidedLinesLabel(QString::fromStdString(target + " · " + record.platform.value_or("电脑")), 1,
                                             content);
  texts->addWidget(subtitle);
  line->addLayout(texts, 1);
  auto* actions = new QToolButton(content);
  actions->setObjectName(QStringLiteral("velmora-discovery-actions"));
  actions->setIcon(QIcon(kit::symbol_pixmap("more", 18, kit::muted_of(deps_.theme.colorScheme))));
  actions->setToolTip(QStringLiteral("设备操作"));
  actions->setAccessibleName(QStringLiteral("设备操作"));
  actions->setAutoRaise(true);
  actions->setPopupMode(QToolButton::InstantPopup);
  // Hides the small arrow Qt adds to a button with a menu, which would crowd the symbol.
  actions->setStyleSheet(QStringLiteral("QToolButton::menu-indicator { image: none; width: 0; }"));
  // The button is made the menu's parent because setMenu does not take ownership; this way the
  // menu goes when the row goes.
  auto* menu = new QMenu(actions);
  // Its one entry is the removal: in the error colour.
  menu->setStyleSheet(QStringLiteral("QMenu::item { color: %1; }")
                          .arg(QColor::fromRgba(deps_.theme.colorScheme.error).name(QColor::HexArgb)));
  QAction* forget = menu->addAction(QIcon(kit::symbol_pixmap("trash", 16, deps_.theme.colorScheme.error)),
                                    QStringLiteral("删除设备"));
  forget->setObjectName(QStringLiteral("velmora-discovery-forget"));
  // Copies the record, because the one passed in lives in a local list of rebuild and is gone by
  // the time the menu is used.
  connect(forget, &QAction::triggered, this, [this, record] {
    if (deps_.forget) deps_.forget(record);
  });
  actions->setMenu(menu);
  line->addWidget(actions);
  // The target is copied for the same reason, and a click passes the very target that the subtitle
  // shows.
  auto* row = new DiscoveryRow([this, target] {
    if (deps_.choose) deps_.choose(target);
  }, list_);
  row->setObjectName(QStringLiteral("velmora-discovery-row"));
  row->setAccessibleName(QString::fromStdString(title));
  auto* holder = new QVBoxLayout(row);
  holder->setContentsMargins(0, 0, 0, 0);
  holder->addWidget(new kit::VelmoraPanel(deps_.theme, content, 16, row));
  return row;
}

// Starts over each time instead of comparing lists, so the rows match the sources and the query
// after every call. The query text survives because the field lies outside the list.
void VelmoraDiscoveryBody::rebuild() {
  const bool discovering = deps_.discovering != nullptr && deps_.discovering->get();
  // Stays disabled while a search runs, so that a second one cannot be started from here, and also
  // when no discover action was given.
  refresh_->setEnabled(!discovering && static_cast<bool>(deps_.discover));
  refresh_->setToolTip(discovering ? QStringLiteral("正在查找…") : QStringLiteral("刷新设备"));
  // Empties the layout completely, including the earlier stretch and empty notice. Deleting an
  // item does not delete its widget, so the widget is retired separately.
  while (QLayoutItem* item = rows_->takeAt(0)) {
    if (QWidget* w = item->widget()) {
      // Out of sight at once; deleted once the click that may have come from it has returned.
      w->hide();
      w->deleteLater();
    }
    delete item;
  }
  // Trimmed and lowered once here, as velmoraDiscoveryMatches expects, so a query of blanks shows
  // the full list.
  const std::string query = query_->text().trimmed().toLower().toStdString();
  std::vector<VelmoraDevice> found;
  if (deps_.devices != nullptr) {
    for (const VelmoraDevice& record : deps_.devices->get()) {
      if (velmoraDiscoveryMatches(record, query)) found.push_back(record);
    }
  }
  // Covers both an empty device list and a query that matches nothing; the loop further down then
  // adds no rows.
  if (found.empty()) {
    auto* empty = new QWidget(list_);
    empty->setObjectName(QStringLiteral("velmora-discovery-empty"));
    auto* lines = new QVBoxLayout(empty);
    lines->setContentsMargins(0, 24, 0, 0);
    lines->setSpacing(6);
    lines->addWidget(symbol("devices", 32, kit::muted_of(deps_.theme.colorScheme), empty), 0, Qt::AlignHCenter);
    auto* none = new QLabel(QStringLiteral("暂未发现匹配的电脑"), empty);
    none->setAlignment(Qt::AlignHCenter);
    lines->addWidget(none);
    auto* advice = new QLabel(QStringLiteral("确认对方已打开 Velmora，也可以返回输入 IP。"), empty);
    advice->setAlignment(Qt::AlignHCenter);
    QPalette muted = advice->palette();
    muted.setColor(QPalette::WindowText, QColor::fromRgba(kit::muted_of(deps_.theme.colorScheme)));
    advice->setPalette(muted);
    lines->addWidget(advice);
    rows_->addWidget(empty);
  }
  for (const VelmoraDevice& record : found) rows_->addWidget(makeRow(record));
  // Takes up the spare height, so that a few rows stay together at the top instead of spreading
  // out.
  rows_->addStretch(1);
}

}  // namespace velmora::ui::desktop::pages
