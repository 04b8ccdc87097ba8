/*
 * Shows the home of the desktop window: a rail on the left switches between connecting to another
 * computer, managing this one, and settings. The constructor builds the fixed frame once;
 * rebuild() then copies the data of VelmoraHomeState into it and runs again whenever the state
 * calls changed. Device rows are costlier, so rebuildRows() runs only when a text signature of
 * what they show differs. User actions start detached coroutines on the state, and those that
 * return to the widget test alive_ first. The dialogs reach the home through a QPointer, as they
 * can outlast it.
 */
#include "velmora/ui/desktop/pages/velmora_home.hpp"

#include <QAccessible>
#include <QGuiApplication>
#include <QHBoxLayout>
#include <QIcon>
#include <QLabel>
#include <QLineEdit>
#include <QMouseEvent>
#include <QPainter>
#include <QPainterPath>
#include <QPaintEvent>
#include <QPointer>
#include <QPushButton>
#include <QResizeEvent>
#include <QShowEvent>
#include <QScrollArea>
#include <QStackedWidget>
#include <QToolButton>
#include <QVBoxLayout>
#include <cmath>
#include <nlohmann/json.hpp>

#include "velmora/ui/common/dialog_body.hpp"
#include "velmora/ui/desktop/pages/computer_overview.hpp"
#include "velmora/ui/desktop/pages/velmora_controls.hpp"
#include "velmora/ui/desktop/pages/velmora_discovery.hpp"
#include "velmora/ui/desktop/pages/velmora_motion.hpp"
#include "velmora/ui/desktop/pages/velmora_remote.hpp"
#include "velmora/ui/desktop/pages/velmora_settings_hub.hpp"
#include "velmora/ui/desktop/pages/velmora_shaded_dialog.hpp"
#include "velmora/ui/desktop/pages/velmora_wrap_layout.hpp"
#include "velmora/ui/desktop/widgets/velmora_session_layout.hpp"
#include "velmora/ui/desktop/widgets/velmora_icons.hpp"
#include "velmora/ui/desktop/widgets/velmora_kit.hpp"
#include "velmora/ui/desktop/widgets/velmora_theme.hpp"
#include "velmora/ui/desktop/widgets/velmora_update_pill.hpp"
#include "velmora/ui/runtime/task_util.hpp"

namespace velmora::ui::desktop::pages {

namespace {

namespace kit = desktop::widgets;
using common::VelmoraDevice;

QString qs(const std::string& text) { return QString::fromStdString(text); }

QColor colour(common::Argb argb) { return QColor::fromRgba(argb); }

// Texts from outside (names, addresses, the core's answers) are shown as plain text, never as markup.
QLabel* plain_label(const std::string& text, QWidget* parent) {
  auto* label = new QLabel(qs(text), parent);
  label->setTextFormat(Qt::PlainText);
  label->setWordWrap(true);
  return label;
}

void clear_layout(QVBoxLayout* layout) {
  // takeAt(0) hands over the item and moves the rest up, so the loop ends when the layout is
  // empty. Deleting an item leaves its widget alive, which is why the widget is scheduled for
  // deletion on its own.
  while (QLayoutItem* item = layout->takeAt(0)) {
    if (QWidget* w = item->widget()) {
      w->hide();  // out of sight at once, also where no event loop runs the deletion soon
      w->deleteLater();
    }
    delete item;
  }
}

// What a row shows of a record, to tell whether the rows must be made again.
std::string row_signature(const VelmoraDevice& r) {
  // The online flag is part of the text, so a device that merely goes offline changes its ending
  // from "|1" to "|0" and has its row made again.
  return common::velmoraRecordKey(r) + "|" + common::velmoraDisplayName(r) + "|" + common::velmoraRowSubtitle(r) + "|" +
         (r.online ? "1" : "0");
}

std::string text_member(const std::string& object_text, const char* key) {
  // Exceptions are turned off for this parse: malformed text yields a discarded value, which is no
  // object, and so ends as an empty string. A missing key and a member that is not a string end
  // the same way, so callers test for empty only.
  const auto value = nlohmann::json::parse(object_text, nullptr, false);
  if (!value.is_object()) return {};
  auto found = value.find(key);
  return found != value.end() && found->is_string() ? found->get<std::string>() : std::string();
}

// The card's connect runs the home's (its existing-window lookup, pre-check and pairing), while the home lives.
runtime::Task<void> connect_from_card(VelmoraHomeState* home, std::weak_ptr<bool> alive, std::string id) {
  // The flag is read before home is touched. The cards are child widgets and are destroyed after
  // the members of VelmoraHome, the state among them, so their callback can exist when the state
  // no longer does.
  if (alive.expired() || !*alive.lock()) co_return;
  auto connected = home->connectTo(id);
  co_await std::move(connected);
}

// A row's title: the whole of it a flat button, its text on one line from the left edge, cut with an ellipsis.
class VelmoraRowTitle final : public QPushButton {
 public:
  VelmoraRowTitle(const QString& title, QWidget* parent) : QPushButton(title, parent) {
    setObjectName(QStringLiteral("velmora-row-title"));
    setFlat(true);
    setCursor(Qt::PointingHandCursor);
    setToolTip(title);
    QFont semibold = font();
    semibold.setWeight(QFont::DemiBold);
    setFont(semibold);
    // Ignored lets the layout make the title narrower than its text. With the usual button policy
    // a long device name would set a minimum width for the whole row, and the ellipsis would not
    // come into play.
    setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Fixed);
    // Measured after setFont(), since the height has to fit the semibold face that is drawn.
    setFixedHeight(fontMetrics().height() + 4);
  }

 protected:
  // Replaces the button's own painting, so no frame or centred label is drawn. The pen is taken
  // from the disabled palette group when the button is off, which is how a row looks while a
  // connection is being made.
  void paintEvent(QPaintEvent*) override {
    QPainter painter(this);
    painter.setPen(palette().color(isEnabled() ? QPalette::Active : QPalette::Disabled, QPalette::WindowText));
    painter.drawText(rect(), Qt::AlignLeft | Qt::AlignVCenter, fontMetrics().elidedText(text(), Qt::ElideRight, width()));
  }
};

// A scrolled section of the home: it paints the product's page colour under its cards itself (a theme's palette
// would put the style's default there), and paints all of itself, so nothing behind it is painted first.
class VelmoraSectionPage final : public QWidget {
 public:
  // With this attribute Qt no longer clears the area before painting, so paintEvent() has to cover
  // the whole exposed rectangle.
  explicit VelmoraSectionPage(common::Argb colour) : colour_(colour) { setAttribute(Qt::WA_OpaquePaintEvent); }

 protected:
  void paintEvent(QPaintEvent* event) override {
    QPainter painter(this);
    painter.fillRect(event->rect(), QColor::fromRgba(colour_));
  }

 private:
  common::Argb colour_;
};

}  // namespace

namespace {

// The preferences window over a window: 900 wide (narrowed to the room a narrower window leaves), its height from
// the window's.
std::function<QSize(QSize)> velmoraPreferencesFit(QWidget* preferences) {
  // The function holds a bare pointer, so it may be called only while the preferences window
  // exists. Besides returning the size it fixes the widget to it. An 800 wide window gives 768,
  // and one narrower than 32 gives 0 rather than a negative width.
  return [preferences](QSize window) {
    const QSize size(std::min(kVelmoraPreferencesWindowWidth, std::max(window.width() - 32, 0)),
                     velmora_preferences_window_height(window.height()));
    preferences->setFixedSize(size);
    return size;
  };
}

}  // namespace

// Estimates the width from 14 units for each character of the label, which has two characters at
// rest and three while connecting, plus the symbol, 8 and 24. At scale 1 the resting button needs
// 28 + 11 + 32 = 71 and is raised to 88; the connecting one needs 42 + 18 + 32 = 92. At scale 2
// the resting one needs 56 + 11 + 32 = 99. A label of another length needs these factors changed
// with it.
int velmoraConnectButtonWidth(bool connecting, double textScale) {
  const double label = 14 * textScale * (connecting ? 3 : 2);
  const double symbol = connecting ? 18 : 11;
  return std::max(88, static_cast<int>(std::lround(label + symbol + 8 + 24)));
}

VelmoraDeviceStatusIcon::VelmoraDeviceStatusIcon(const common::ThemeData& theme, std::string state, bool online,
                                                 QWidget* parent, runtime::Scheduler* scheduler, bool reduceMotion)
    : QWidget(parent), theme_(theme), state_(std::move(state)), online_(online), reduce_motion_(reduceMotion) {
  setFixedSize(21, 21);
  setAccessibleName(qs(label(state_, online_)));
  // The animation's value is not used in the callback: it just asks for a repaint, and
  // paintEvent() reads the value through dotOpacity().
  pulse_ = std::make_unique<VelmoraClockAnimation>(scheduler, kPulse, QEasingCurve(QEasingCurve::Linear),
                                                   [this](double) { update(); });
  pulse_->jumpTo(1);
}

VelmoraDeviceStatusIcon::~VelmoraDeviceStatusIcon() = default;

// Maps the pulse to an opacity that does not reach zero: 0 gives 0.45, 0.5 gives 0.725 and 1 gives
// 1. The dot therefore stays visible at the low end of the pulse.
double VelmoraDeviceStatusIcon::dotOpacity() const { return 0.45 + 0.55 * pulse_->value(); }

bool VelmoraDeviceStatusIcon::pulsing() const { return pulse_->running(); }

void VelmoraDeviceStatusIcon::showEvent(QShowEvent* event) {
  QWidget::showEvent(event);
  // The pulse starts on showing rather than in the constructor, so an icon that is not on screen
  // asks for no repaints. It is limited to "open", the one state that has a dot to draw.
  if (state_ == "open" && !reduce_motion_) pulse_->repeatBackAndForth();
}

void VelmoraDeviceStatusIcon::hideEvent(QHideEvent* event) {
  QWidget::hideEvent(event);
  pulse_->jumpTo(1);  // out of sight the dot stands at its end value
}

// The first match wins: "open" goes before the online flag, and the online flag before
// "connecting". A device that is online and being connected is therefore read out as online.
std::string VelmoraDeviceStatusIcon::label(const std::string& state, bool online) {
  if (state == "open") return "已连接";
  if (online) return "在线可连接";
  if (state == "connecting") return "正在连接";
  return "状态未确认";
}

void VelmoraDeviceStatusIcon::paintEvent(QPaintEvent*) {
  QPainter p(this);
  p.setRenderHint(QPainter::Antialiasing);
  // The icon is 21 pixels wide, so the factor is 21 / 24 = 0.875 and the 1.5 pen comes out about
  // 1.3 pixels thick. All coordinates below are grid units, not pixels.
  p.scale(width() / 24.0, height() / 24.0);  // drawn on the 24-unit grid
  const bool highlight = state_ == "open" || online_;
  const common::Argb muted = theme_.colorScheme.onSurfaceVariant.value_or(theme_.colorScheme.onSurface);
  const QColor ink = colour(highlight ? theme_.colorScheme.primary : muted);
  QPen pen(ink, 1.5, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin);
  p.setPen(pen);
  const QRectF screen(QPointF(3, 3.5), QPointF(21, 16.5));
  // Without the highlight the painter keeps its default empty brush, and the screen is drawn as an
  // outline alone.
  if (highlight) {
    QColor fill = ink;
    fill.setAlphaF(0.13);
    p.setBrush(fill);
  }
  p.drawRoundedRect(screen, 2, 2);
  p.setBrush(Qt::NoBrush);
  p.drawLine(QPointF(12, 16.5), QPointF(12, 20.5));
  p.drawLine(QPointF(8, 20.5), QPointF(16, 20.5));
  if (state_ == "open") {
    QColor dot = ink;
    // The pulse is multiplied into the ink's own alpha, so a translucent theme colour keeps its
    // translucency.
    dot.setAlphaF(ink.alphaF() * dotOpacity());
    p.setPen(Qt::NoPen);
    p.setBrush(dot);
    p.drawEllipse(QPointF(12, 10), 2, 2);
  }
}

// The order matters. The state is made before the sections, because the remote card of the connect
// section takes a pointer to it. rebuild() writes to nearly every widget without a null test, so
// it runs after both sections are built, and start() comes last, when a change reported by the
// state finds a complete window.
VelmoraHome::VelmoraHome(VelmoraHomeViewDeps deps, QWidget* parent) : QWidget(parent), deps_(std::move(deps)) {
  setObjectName(QStringLiteral("VelmoraHome"));
  deps_.theme = kit::VelmoraTheme::of(kit::ThemeContext{deps_.theme});
  state_ = std::make_unique<VelmoraHomeState>(deps_.state);
  state_->changed = [this] { rebuild(); };

  auto* row = new QHBoxLayout(this);
  row->setContentsMargins(0, 0, 0, 0);
  row->setSpacing(0);
  rail_ = new QWidget(this);
  rail_->setObjectName(QStringLiteral("rail"));
  rail_->setFixedWidth(76);
  auto* rail = new QVBoxLayout(rail_);
  rail->setContentsMargins(12, 24, 12, 24);
  rail->setSpacing(8);
  // The brand mark asks the host for an update check; the pill shows what the host reports.
  std::function<void()> check = deps_.checkForUpdates;
  if (deps_.host) {
    // With a host, this replaces the plain callback from the deps. The brand mark and the pill
    // share update_checks_, which ties a check begun at the mark to what the pill shows.
    check = [this] { runtime::start_detached(kit::VelmoraUpdatePill::checkForUpdates(deps_.host, update_checks_)); };
  }
  // Kept because resizeEvent() makes a new brand block when the rail changes between narrow and
  // wide, and that one needs the same action.
  check_for_updates_ = check;
  brand_ = new kit::VelmoraBrandLockup(deps_.theme, deps_.buildNumber, true, check, rail_);
  rail->addWidget(brand_);
  struct Entry {
    const char* symbol;
    int size;
    const char* label;
  } entries[] = {{"connect", 19, "连接"}, {"monitor", 22, "此电脑"}, {"gear", 20, "设置"}};
  // The loop index is also the section number: 0 connects, 1 is this computer and 2 is settings.
  // It has to agree with the order in which pages are added to sections_, with the comparisons in
  // rebuild() and paintEvent(), and with the jump to section 1 in fillLanAddresses().
  for (int i = 0; i < 3; ++i) {
    auto* button = new VelmoraRailEntry(deps_.theme, entries[i].symbol, entries[i].size, entries[i].label, rail_);
    button->setObjectName(QStringLiteral("velmora-rail-entry"));
    connect(button, &QAbstractButton::clicked, this, [this, i] { state_->selectSection(i); });
    rail->addWidget(button);
    entries_.push_back(button);
  }
  rail->addStretch(1);
  // The pill needs both a host and a scheduler. Without either, pill_ is not set here, so later
  // uses test it for null.
  if (deps_.host && deps_.state.scheduler != nullptr) {
    pill_ = new kit::VelmoraUpdatePill(deps_.theme, deps_.host, *deps_.state.scheduler, update_checks_, true, rail_);
    pill_->setReduceMotion(deps_.reduceMotion);
    rail->addWidget(pill_);
  }
  row->addWidget(rail_);
  // The thin line on the rail's right.
  auto* rail_line = new QWidget(this);
  rail_line->setObjectName(QStringLiteral("velmora-rail-line"));
  rail_line->setAttribute(Qt::WA_StyledBackground, true);
  rail_line->setStyleSheet(QStringLiteral("#velmora-rail-line{background:%1;}")
                               .arg(common::to_qcolor(kit::at_percent(deps_.theme.colorScheme.onSurface, 8))
                                        .name(QColor::HexArgb)));
  rail_line->setFixedWidth(1);
  row->addWidget(rail_line);

  sections_ = new QStackedWidget(this);
  auto wrap = [this](QWidget* content) {
    auto* scroll = new QScrollArea(sections_);
    scroll->setWidgetResizable(true);
    scroll->setFrameShape(QFrame::NoFrame);
    // The section paints the product's page colour itself, over all of the viewport (which it fills).
    scroll->setWidget(content);
    scroll->viewport()->setAutoFillBackground(false);
    content->setAutoFillBackground(false);  // after setWidget, which turns it on
    return scroll;
  };
  sections_->addWidget(wrap(buildConnectSection()));
  sections_->addWidget(wrap(buildComputerSection()));
  settings_page_ = new QWidget(sections_);
  // The layout is left empty on purpose: rebuild() takes a count of zero as the sign that the
  // settings page has yet to be made.
  new QVBoxLayout(settings_page_);
  sections_->addWidget(settings_page_);
  row->addWidget(sections_, 1);

  rebuild();
  state_->start();
}

void VelmoraHome::paintEvent(QPaintEvent* event) {
  // The two scrolled sections fill their own viewports; the rest (the rail, the settings section) stands on this.
  QRegion backdrop = event->region();
  // Sections 0 and 1 paint their own background, so their area is taken out to avoid filling it
  // twice. The settings section, number 2, has no such page and needs this fill.
  if (sections_ != nullptr && sections_->currentIndex() < 2) backdrop -= sections_->geometry();
  if (backdrop.isEmpty()) return;
  QPainter painter(this);
  painter.setClipRegion(backdrop);
  painter.fillRect(rect(), QColor::fromRgba(deps_.theme.scaffoldBackgroundColor));
}

// Clearing the flag tells coroutines that resume later to leave the home alone. Taking changed
// away keeps the state from calling rebuild() while the members are being destroyed.
VelmoraHome::~VelmoraHome() {
  *alive_ = false;
  state_->changed = nullptr;
}

// Turns mouse events on the favourite rows into a reorder. A press notes the row and the point, a
// move past the threshold lifts the row, and a release drops it. Presses and moves are passed on,
// so an ordinary click still reaches the title, the star or the delete button. Objects without a
// favoriteIndex property are left to the base class.
bool VelmoraHome::eventFilter(QObject* watched, QEvent* event) {
  auto* widget = qobject_cast<QWidget*>(watched);
  const QVariant index = watched->property("favoriteIndex");
  if (widget == nullptr || !index.isValid()) return QWidget::eventFilter(watched, event);
  auto* mouse = dynamic_cast<QMouseEvent*>(event);
  if (mouse == nullptr) return QWidget::eventFilter(watched, event);
  // The event may come from a row or from a child inside it, each with its own origin. Mapping to
  // the favourites box gives the press, the moves and the drop one common frame, the same one the
  // row geometries use below.
  const QPoint at = widget->mapTo(favorites_box_, mouse->position().toPoint());
  if (event->type() == QEvent::MouseButtonPress && mouse->button() == Qt::LeftButton) {
    drag_from_ = index.toInt();
    drag_start_ = at;
    dragging_ = false;
  } else if (event->type() == QEvent::MouseMove && drag_from_ >= 0 && (mouse->buttons() & Qt::LeftButton)) {
    // The distance is the sum of both axes, so 3 right and 1 down already counts as a drag. The
    // flag stays set once it is on: moving back to the start does not turn the drag into a click
    // again.
    dragging_ = dragging_ || (at - drag_start_).manhattanLength() >= 4;
    // The rows can be made again while the button is held, with fewer favourites than before, so
    // the remembered index is checked against the present count.
    if (dragging_ && drag_from_ < favorite_rows_->count()) {
      velmoraLiftRow(favorite_rows_->itemAt(drag_from_)->widget(), deps_.theme, true, deps_.reduceMotion);
    }
  } else if (event->type() == QEvent::MouseButtonRelease && drag_from_ >= 0) {
    const int from = drag_from_;
    const bool dragged = dragging_;
    if (from < favorite_rows_->count()) {
      velmoraLiftRow(favorite_rows_->itemAt(from)->widget(), deps_.theme, false, deps_.reduceMotion);
    }
    // The drag is ended before the reorder starts, so whatever that operation causes in the home
    // finds no drag in progress.
    drag_from_ = -1;
    dragging_ = false;
    if (dragged) {
      // The new index counts the rows whose middle lies above the drop point, the dragged one included.
      int to = 0;
      // Takes the last row whose middle is above the drop. With three rows, dragging row 0 to a
      // point between the middles of rows 1 and 2 gives 2, since rows 0 and 1 lie above it. A drop
      // above every middle gives 0, and one below every middle gives the row count, so the result
      // can be one past the last index.
      for (int i = 0; i < favorite_rows_->count(); ++i) {
        QWidget* row = favorite_rows_->itemAt(i)->widget();
        if (row != nullptr && row->geometry().center().y() < at.y()) to = i + 1;
      }
      runtime::start_detached(state_->reorderFavorites(static_cast<std::size_t>(from), static_cast<std::size_t>(to)));
      return true;  // a drag is no click
    }
  }
  return QWidget::eventFilter(watched, event);
}

// Fits the window to its new width. The rail's width is worked out first, because the entries, the
// brand block, the pill and the room left for the sections all follow from it. From 188 on, the
// rail counts as wide.
void VelmoraHome::resizeEvent(QResizeEvent* event) {
  QWidget::resizeEvent(event);
  const int rail = railWidth(event->size().width());
  rail_->setFixedWidth(rail);
  const bool wide = rail >= 188;
  for (VelmoraRailEntry* entry : entries_) entry->setWide(wide);
  // The brand block: compact in the narrow rail, the product name under the mark in the wide one.
  if (brand_wide_ != wide) {
    brand_wide_ = wide;
    auto* next = new kit::VelmoraBrandLockup(deps_.theme, deps_.buildNumber, !wide, check_for_updates_, rail_);
    // replaceWidget() returns the old layout item, which the caller has to delete. The old brand
    // widget is not deleted with it, so it is hidden and scheduled for deletion separately. The
    // mark may be on screen at this moment, and without the hide both would show until the event
    // loop runs.
    delete rail_->layout()->replaceWidget(brand_, next);
    brand_->hide();
    brand_->deleteLater();
    brand_ = next;
    // A child added to a parent that is already visible stays hidden until it is shown explicitly.
    next->show();
  }
  if (pill_ != nullptr) pill_->setCompact(rail < 188);
  // The sections' content: centred, at most 1100 wide, 32 from the edges when wide and 20 otherwise.
  const int margin = wide ? 32 : 20;
  const int room = event->size().width() - rail - 1;
  // The space beyond the content width is split between both sides, but the margin is the least.
  // At a window width of 1500 with a rail of 188, room is 1311 and a content width of 1100 leaves
  // 105 on each side. At 1200 the difference is negative, and the margin of 32 applies.
  const int side = std::max(margin, (room - kContentWidth) / 2);
  for (const char* name : {"velmora-connect-section", "velmora-computer-section"}) {
    if (auto* page = findChild<QWidget*>(QString::fromLatin1(name))) page->layout()->setContentsMargins(side, margin, side, margin);
  }
}

// Builds the frame of the connect section once and stores the widgets that change later. Rows,
// counts and addresses are left empty here and filled by rebuild(), rebuildRows() and
// fillLanAddresses(). resizeEvent() finds the page by its object name, so a renamed page would
// keep its first margins.
QWidget* VelmoraHome::buildConnectSection() {
  auto* page = new VelmoraSectionPage(deps_.theme.scaffoldBackgroundColor);
  page->setObjectName(QStringLiteral("velmora-connect-section"));
  auto* column = new QVBoxLayout(page);
  column->setContentsMargins(32, 32, 32, 32);
  column->setSpacing(28);
  std::vector<QWidget*> heading_actions;
  if (deps_.transferEntry) {
    // The factory may return null, in which case the heading gets no extra action.
    if (QWidget* entry = deps_.transferEntry()) heading_actions.push_back(entry);
  }
  column->addWidget(
      kit::make_page_heading(deps_.theme, "连接另一台电脑", "选择常用终端，或添加一台电脑。", heading_actions, 0, page));

  // The LAN card: the address entry, its note, this computer's name and addresses.
  auto* lan = new QWidget(page);
  auto* lan_column = new QVBoxLayout(lan);
  lan_column->setContentsMargins(0, 0, 0, 0);
  lan_column->addWidget(kit::make_section_heading(deps_.theme, "局域网连接", "monitor", std::string("连接同一网络中的电脑。")));
  address_ = new QLineEdit(lan);
  address_->setAccessibleName(QStringLiteral("IP 地址"));
  address_->setPlaceholderText(QStringLiteral("例如 192.168.9.245"));
  address_->setMinimumHeight(48);
  connect_button_ = new QPushButton(QStringLiteral("连接"), lan);
  connect_button_->setObjectName(QStringLiteral("velmora-connect-button"));
  connect_button_->setMinimumHeight(48);
  auto* discover = new QPushButton(QStringLiteral("发现设备"), lan);
  discover->setObjectName(QStringLiteral("velmora-discover-button"));
  discover->setMinimumHeight(48);
  discover->setIcon(QIcon(kit::symbol_pixmap("search", 16, deps_.theme.colorScheme.primary)));
  discover->setStyleSheet(
      QStringLiteral("#velmora-discover-button{background:transparent;color:%1;border:1px solid %2;border-radius:8px;"
                     "padding:0 16px;}")
          .arg(common::to_qcolor(deps_.theme.colorScheme.primary).name(QColor::HexArgb),
               common::to_qcolor(kit::at_percent(deps_.theme.colorScheme.primary, 35)).name(QColor::HexArgb)));
  // Enter and the button share this action, and the address is read when it runs. rebuild()
  // disables both widgets while a connection is being made, so neither can start a second one.
  auto run_connect = [this] { runtime::start_detached(state_->connectTo(address_->text().toStdString())); };
  connect(address_, &QLineEdit::returnPressed, this, run_connect);
  connect(connect_button_, &QPushButton::clicked, this, run_connect);
  connect(discover, &QPushButton::clicked, this, [this] { showDiscovery(); });
  // The note under the entry: one line, cut with an ellipsis when the card is narrow.
  auto* note_line = new QWidget(lan);
  auto* note = new QHBoxLayout(note_line);
  note->setContentsMargins(0, 0, 0, 0);
  note->setSpacing(6);
  auto* shield = new QLabel(note_line);
  shield->setPixmap(kit::symbol_pixmap("shield", 16, kit::muted_of(deps_.theme.colorScheme)));
  shield->setFixedSize(16, 16);
  note->addWidget(shield);
  note->addWidget(new kit::ElidedLinesLabel(QStringLiteral("首次连接需配对，进入桌面需验证系统账号。"), 1, note_line), 1);
  lan_column->addWidget(new VelmoraAddressEntry(address_, connect_button_, discover, note_line, lan));
  auto* divider = new QWidget(lan);
  divider->setObjectName(QStringLiteral("velmora-lan-divider"));
  divider->setAttribute(Qt::WA_StyledBackground, true);
  divider->setStyleSheet(QStringLiteral("#velmora-lan-divider{background:%1;}")
                             .arg(common::to_qcolor(kit::at_percent(deps_.theme.colorScheme.onSurface, 10))
                                      .name(QColor::HexArgb)));
  divider->setFixedHeight(1);
  lan_column->addSpacing(12);
  lan_column->addWidget(divider);
  lan_column->addSpacing(12);
  computer_name_ = plain_label("此电脑", lan);
  QFont semibold = computer_name_->font();
  semibold.setWeight(QFont::DemiBold);
  computer_name_->setFont(semibold);
  lan_column->addWidget(computer_name_);
  // The first two addresses to copy and the way to this computer's receiving settings, made again with the record.
  auto* lan_addresses = new QWidget(lan);
  lan_addresses->setObjectName(QStringLiteral("velmora-lan-addresses"));
  // The layout belongs to the widget passed to it. fillLanAddresses() finds that widget by name
  // and fills this layout.
  new VelmoraWrapLayout(10, lan_addresses);
  lan_column->addWidget(lan_addresses);
  column->addWidget(new VelmoraConnectionColumns(new kit::VelmoraPanel(deps_.theme, lan, 24), makeRemoteCard(true, nullptr), page));

  // Recent connections with their search, and the favourites card.
  auto* recent = new QWidget(page);
  auto* recent_column = new QVBoxLayout(recent);
  recent_column->setContentsMargins(0, 0, 0, 0);
  // The heading folds the card to its first row; the flag lives in the window's state storage.
  recent_toggle_ = new VelmoraFoldHeading(deps_.theme, "clock", QStringLiteral("最近连接 · 0"), recent);
  connect(recent_toggle_, &QPushButton::clicked, this, [this] { toggleRecent(); });
  recent_title_ = recent_toggle_;
  recent_column->addWidget(recent_toggle_);
  auto* search_box = new QWidget();
  auto* search_column = new QVBoxLayout(search_box);
  search_column->setContentsMargins(0, 0, 0, 0);
  search_ = new QLineEdit(search_box);
  search_->setObjectName(QStringLiteral("velmora-recent-search"));
  search_->setPlaceholderText(QStringLiteral("搜索连接记录"));
  search_->setAccessibleName(QStringLiteral("搜索连接记录"));
  search_->setFixedHeight(48);
  search_->addAction(QIcon(kit::symbol_pixmap("search", 20, kit::muted_of(deps_.theme.colorScheme))), QLineEdit::LeadingPosition);
  // Every edit is the search-changed operation: the window keeps the text, the home shows the matches.
  connect(search_, &QLineEdit::textChanged, this, [this](const QString& text) {
    // Stored on every edit so that showEvent() of a home made later in the same window can put the
    // text back.
    setVelmoraWindowState(this, "velmora-recent-search", text);
    // The search text is part of the row signature, so this call makes the rows again when the
    // text differs.
    rebuild();
  });
  search_column->addWidget(search_);
  search_fold_ = new VelmoraFoldRegion(search_box, recent);
  recent_column->addWidget(search_fold_);
  recent_rows_ = new QVBoxLayout();
  recent_rows_->setContentsMargins(0, 0, 0, 0);
  recent_column->addLayout(recent_rows_);
  auto* more = new QWidget();
  recent_more_rows_ = new QVBoxLayout(more);
  recent_more_rows_->setContentsMargins(0, 0, 0, 0);
  more_fold_ = new VelmoraFoldRegion(more, recent);
  recent_column->addWidget(more_fold_);
  // One clock drives the heading, the search field and the further rows. It is made after all
  // three because its callback, showFoldValue(), uses them without a null test. With reduced
  // motion the duration is 0, which toggleRecent() takes as a request to jump.
  recent_fold_ = std::make_unique<VelmoraClockAnimation>(
      deps_.state.scheduler, std::chrono::milliseconds(deps_.reduceMotion ? 0 : 220), QEasingCurve(QEasingCurve::InOutCubic),
      [this](double value) { showFoldValue(value); });
  // Stands open for now; showEvent() moves it to the state the window kept.
  recent_fold_->jumpTo(1);
  auto* recent_card = new kit::VelmoraPanel(deps_.theme, recent, 24);

  auto* favorites = new QWidget(page);
  auto* favorite_column = new QVBoxLayout(favorites);
  favorite_column->setContentsMargins(0, 0, 0, 0);
  favorite_column->addWidget(kit::make_section_heading(deps_.theme, "常用终端", "star"));
  // This box holds the rows and nothing else. eventFilter() maps the pointer into it and compares
  // the result with the geometry of the rows.
  favorites_box_ = new QWidget(favorites);
  favorites_box_->setObjectName(QStringLiteral("velmora-favorite-list"));
  favorite_rows_ = new QVBoxLayout(favorites_box_);
  favorite_rows_->setContentsMargins(0, 0, 0, 0);
  favorite_column->addWidget(favorites_box_);
  column->addWidget(new VelmoraConnectionColumns(recent_card, new kit::VelmoraPanel(deps_.theme, favorites, 24), page));

  message_ = plain_label("", page);
  message_->setObjectName(QStringLiteral("velmora-home-message"));
  column->addWidget(message_);
  column->addStretch(1);
  return page;
}

// Builds the page for this computer: the overview beside the name editor, the access and
// added-screen cards, then the optional accounts panel. As in the connect section, the record's
// values come later through rebuild().
QWidget* VelmoraHome::buildComputerSection() {
  auto* page = new VelmoraSectionPage(deps_.theme.scaffoldBackgroundColor);
  page->setObjectName(QStringLiteral("velmora-computer-section"));
  auto* column = new QVBoxLayout(page);
  column->setContentsMargins(32, 32, 32, 32);
  column->setSpacing(20);
  column->addWidget(kit::make_page_heading(deps_.theme, "此电脑", "管理这台电脑如何接受连接。", {}, 0, page));
  // An empty place for the overview card, which rebuild() makes anew when the computer's record
  // changes. Replacing the content of a fixed slot leaves the pairing with the name editor
  // untouched.
  auto* overview_slot = new QWidget(page);
  overview_slot->setObjectName(QStringLiteral("velmora-overview-slot"));
  new QVBoxLayout(overview_slot);
  overview_slot->layout()->setContentsMargins(0, 0, 0, 0);
  // The access card, with the added-screen card beside it while that one shows (both placed under the name editor).
  auto* access_columns = new QWidget(page);

  // The display-name editor.
  auto* editor = new QWidget(page);
  auto* editor_column = new QVBoxLayout(editor);
  editor_column->setContentsMargins(0, 0, 0, 0);
  editor_column->addWidget(kit::make_section_heading(deps_.theme, "对外显示名称", "edit",
                                                     std::string("其他电脑看到的设备名称。清空后恢复系统名称。")));
  display_name_ = new QLineEdit(editor);
  display_name_->setAccessibleName(QStringLiteral("显示名称"));
  display_name_->setMaxLength(32);
  display_name_->setMinimumHeight(48);
  editor_column->addWidget(display_name_);
  editor_column->addSpacing(8);
  system_name_line_ = plain_label("", editor);
  system_name_line_->setObjectName(QStringLiteral("velmora-system-name"));
  editor_column->addWidget(system_name_line_);
  name_status_ = plain_label("", editor);
  name_status_->setObjectName(QStringLiteral("velmora-name-status"));
  editor_column->addWidget(name_status_);
  save_name_ = new QPushButton(QStringLiteral("保存名称"), editor);
  auto save = [this] {
    // The button and Enter both come here, and this flag lets one save run at a time. It is set
    // before rebuild(), which reads it to disable the field and the button and to change the
    // button's text.
    if (saving_name_) return;
    saving_name_ = true;
    name_status_->clear();
    rebuild();
    std::weak_ptr<bool> alive = alive_;
    const std::string name = QString(display_name_->text()).trimmed().toStdString();
    // The coroutine takes what it needs as parameters and captures nothing. Parameters are copied
    // into the coroutine's frame, while captures would live in the temporary lambda, which is gone
    // once this statement ends and would leave the resumed code reading dead memory.
    runtime::start_detached([](VelmoraHome* self, std::weak_ptr<bool> alive_token, std::string typed) -> runtime::Task<void> {
      std::string status;
      try {
        auto saved = self->state_->saveDisplayName(typed);
        const std::string result = co_await std::move(saved);
        // An empty result stands for success. Any other text is a message for the user and is
        // shown as it came; an exception gets the general retry text instead.
        status = result.empty() ? std::string("名称已保存。其他电脑刷新局域网列表后即可看到。") : result;
      } catch (const std::exception&) {
        status = "名称未能保存，请重试。";
      }
      // The home may have been destroyed during the await. Up to here the outcome sits in a local
      // variable, so nothing of self is touched before this test.
      if (alive_token.expired() || !*alive_token.lock()) co_return;
      // The flag and the text are both set before rebuild(), which enables the editor according to
      // the one and shows the status line according to the other.
      self->saving_name_ = false;
      self->name_status_->setText(qs(status));
      self->rebuild();
      // A live region: assistive technology reads the outcome out when it arrives.
      self->name_status_->setAccessibleName(qs(status));
      // Sent after the accessible name is set, so a screen reader that reacts to the alert finds
      // the new text.
      QAccessibleEvent announce(self->name_status_, QAccessible::Alert);
      QAccessible::updateAccessibility(&announce);
    }(this, alive, name));
  };
  connect(save_name_, &QPushButton::clicked, this, save);
  connect(display_name_, &QLineEdit::returnPressed, this, save);
  // Side by side with the overview, the room left over stands above the action so both actions line up.
  auto* editor_fill = new QWidget(editor);
  editor_fill->setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Expanding);
  editor_column->addWidget(editor_fill, 1);
  editor_column->addSpacing(30);
  editor_column->addWidget(save_name_, 0, Qt::AlignLeft);
  column->addWidget(new VelmoraOverviewPair(overview_slot, new kit::VelmoraPanel(deps_.theme, editor, 24, page),
                                            [this, editor_fill, overview_slot](bool fill) {
                                              // Called with whether the two cards need to fill up
                                              // to a common height. The editor's filler is part of
                                              // the fixed frame, while the overview's filler is
                                              // looked up each time, because its card is replaced
                                              // with every new record.
                                              editor_fill->setVisible(fill);
                                              // Remembered for rebuild(), so that an overview card
                                              // made later starts with the same filling as the one
                                              // it replaces.
                                              overview_fill_ = fill;
                                              if (auto* space = overview_slot->findChild<QWidget*>(QStringLiteral("overviewFill"))) {
                                                space->setVisible(fill);
                                              }
                                            },
                                            page));
  // The added-screen card: shown only while the record makes it visible.
  auto* screen = new QWidget(page);
  auto* screen_column = new QVBoxLayout(screen);
  screen_column->setContentsMargins(0, 0, 0, 0);
  screen_column->addWidget(kit::make_section_heading(deps_.theme, "远控屏幕", "monitor",
                                                     std::string("在远控工具栏选择分辨率时，按提示创建屏幕。")));
  screen_state_ = plain_label("", screen);
  screen_column->addWidget(screen_state_);
  screen_off_ = new QPushButton(QStringLiteral("关闭新增屏幕"), screen);
  connect(screen_off_, &QPushButton::clicked, this, [this] {
    runtime::start_detached([](VelmoraHomeState* s) -> runtime::Task<void> {
      try {
        auto off = s->setVirtualDisplay(false);
        co_await std::move(off);
      } catch (const std::exception&) {
        // Not shown in the message line: the card's flag is cleared and the next tick shows the state.
      }
    }(state_.get()));
  });
  screen_column->addWidget(screen_off_);
  screen_card_ = new kit::VelmoraPanel(deps_.theme, screen, 24);
  auto* access_row = new QVBoxLayout(access_columns);
  access_row->setContentsMargins(0, 0, 0, 0);
  access_row->addWidget(new VelmoraConnectionColumns(makeRemoteCard(false, nullptr), screen_card_, access_columns));
  column->addWidget(access_columns);
  // 20 below the access cards: the column's spacing.
  if (deps_.accountsPanel) {
    // The panel is optional twice over: the factory may be unset, and it may return null.
    if (QWidget* accounts = deps_.accountsPanel()) column->addWidget(accounts);
  }
  computer_message_ = plain_label("", page);
  column->addWidget(computer_message_);
  column->addStretch(1);
  return page;
}

// Makes the remote card for two places. Both can copy and reach the settings lock, but only
// connect mode gets the connection states and the means to show or start a connection. On the page
// for this computer those callbacks are left at their defaults.
VelmoraRemoteCard* VelmoraHome::makeRemoteCard(bool connectMode, QWidget* parent) {
  VelmoraRemoteCardDeps card;
  card.theme = deps_.theme;
  card.dialogs = deps_.state.dialogs;
  card.noTopMargin = true;
  card.reduceMotion = deps_.reduceMotion;
  card.state.core = deps_.state.core;
  card.state.scheduler = deps_.state.scheduler;
  card.state.unlocked = deps_.settingsUnlocked;
  card.state.unlock = deps_.unlockSettings;
  card.state.copy = [copy = deps_.copy](const std::string& text) {
    // Returns false when no copy function was supplied, so the card can tell that nothing was
    // copied.
    if (!copy) return false;
    copy(text);
    return true;
  };
  if (connectMode) {
    card.state.connectionStates = deps_.state.connectionStates;
    card.state.showConnection = deps_.state.showConnection;
    // Holds a weak reference to the flag so that the card does not keep it alive.
    // connect_from_card() tests it before using the home pointer captured next to it.
    card.state.connect = [home = state_.get(), alive = std::weak_ptr<bool>(alive_)](std::string id) {
      return connect_from_card(home, alive, std::move(id));
    };
  }
  return new VelmoraRemoteCard(std::move(card), parent);
}

// Builds one row for the recent list or the favourites. The handlers capture the record by value,
// because the state's list it came from can be replaced while the row is still on screen. What the
// row shows has to be covered by the signature in rebuild(), or a change to it would not appear.
QWidget* VelmoraHome::makeRow(const VelmoraDevice& record, QWidget* parent) {
  auto* row = new QWidget(parent);
  row->setObjectName(QStringLiteral("velmora-terminal-row"));
  row->setAccessibleName(qs(common::velmoraDisplayName(record)));
  auto* line = new QHBoxLayout(row);
  line->setContentsMargins(0, 4, 0, 4);
  line->addWidget(new VelmoraDeviceStatusIcon(deps_.theme, state_->connectionState(record), record.online, row,
                                              deps_.state.scheduler, deps_.reduceMotion));
  auto* texts = new QVBoxLayout();
  texts->setSpacing(2);
  const QString title = qs(common::velmoraDisplayName(record));
  auto* open = new VelmoraRowTitle(title, row);
  open->setAccessibleName(title);
  open->setEnabled(!state_->connecting);
  texts->addWidget(open);
  texts->addWidget(plain_label(common::velmoraRowSubtitle(record), row));
  line->addLayout(texts, 1);
  std::function<void()> toggle;
  // While a favourite is being saved the star gets an empty callback. savingFavorite is part of
  // the row signature, so the rows are made again with a working one afterwards.
  if (!state_->savingFavorite) toggle = [this, record] { runtime::start_detached(state_->toggleFavorite(record)); };
  const std::string key = common::velmoraRecordKey(record);
  const bool favorite = state_->isFavorite(record);
  std::optional<bool> before;
  // The look this key had in the previous set of rows, or nothing for a key that is new. With
  // favourite now true and false before, the new button has both ends of the change to animate.
  if (auto shown = shown_stars_.find(key); shown != shown_stars_.end()) before = shown->second;
  line->addWidget(new VelmoraFavoriteButton(deps_.theme, favorite, std::move(toggle), row, deps_.state.scheduler,
                                            deps_.reduceMotion, before));
  // Collected in a second map, because a device can stand in both the recent list and the
  // favourites. Writing to shown_stars_ here would give the second row the new look as its
  // starting point, and its star would not move.
  next_stars_[key] = favorite;
  auto* remove = new QPushButton(QStringLiteral("删除"), row);
  remove->setIcon(QIcon(kit::symbol_pixmap("trash", 14, deps_.theme.colorScheme.onSurface)));
  line->addWidget(remove);
  connect(open, &QPushButton::clicked, this, [this, record] {
    // A record left by an incoming connection that lacks a usable address cannot be dialled back,
    // so the click explains this and ends without an attempt. Without a dialog manager it ends
    // silently.
    if (common::velmoraIncomingNeedsAddress(record)) {
      if (deps_.state.dialogs != nullptr) {
        runtime::start_detached(common::showVelmoraConnectionCheck(
            *deps_.state.dialogs,
            "这条记录来自对方连入，不能用于反向连接。请在对方的“此电脑”复制跨网连接信息，再用“添加远程设备”保存；同一局域网也可使用对方的实际 IP 地址。"));
      }
      return;
    }
    runtime::start_detached(state_->connectTo(common::velmoraRecordTarget(record)));
  });
  connect(remove, &QPushButton::clicked, this, [this, record] { confirmForget(record); });
  return row;
}

// Asks before a device is removed, with a text that depends on the kind of record: for a
// controller it speaks of renewed permission, for others of the lost pairing. Nothing is removed
// unless the answer is an explicit yes. Without a dialog manager there is no way to ask, so the
// call does nothing.
void VelmoraHome::confirmForget(const VelmoraDevice& record) {
  if (deps_.state.dialogs == nullptr) return;
  std::string body = common::velmoraRecordTarget(record);
  if (common::velmoraIsControllerRecord(record)) {
    body += "\n删除后，对方再次接入须由本机重新允许，原有系统登录验证仍保留。";
    if (record.controller_key.empty()) {
      body += "\n这是一条旧版记录，无法识别主控身份；此后未识别身份的电脑每次接入都需要本机确认。";
    }
  } else {
    body += "\n将移除连接记录和本机保存的配对；下次连接需要重新核对设备身份。";
  }
  std::weak_ptr<bool> alive = alive_;
  // The record is copied into the coroutine, since the list it came from can change while the
  // question is open.
  runtime::start_detached([](common::OverlayDialogManager* dialogs, VelmoraHome* self, std::weak_ptr<bool> alive_token,
                             std::string text_body, VelmoraDevice device) -> runtime::Task<void> {
    auto asked = dialogs->show<bool>([text_body](common::DialogControls<bool>& controls) {
      return velmoraRemovalQuestion("删除设备？", text_body, controls);
    });
    auto answer = co_await std::move(asked);
    // A dialog closed without a choice leaves the answer empty, and this counts as no, just like a
    // false.
    if (!answer || !answer->value_or(false)) co_return;
    // The home can go away while the question is open, so it is tested again before the state is
    // used.
    if (alive_token.expired() || !*alive_token.lock()) co_return;
    auto forgotten = self->state_->forget(device);
    co_await std::move(forgotten);
  }(deps_.state.dialogs, this, alive, body, record));
}

// Shows the installation and permission page in a dialog and finishes when that dialog has closed.
// If the deps supply no page, an empty widget takes its place, so the window still has a body.
runtime::Task<void> VelmoraHome::showPreparation() {
  if (deps_.state.scheduler == nullptr) co_return;  // the dialog's closing is awaited on the window's scheduler
  QWidget* body = deps_.preparationPage ? deps_.preparationPage() : nullptr;
  if (body == nullptr) body = new QWidget();
  const common::ThemeData product =
      desktop::widgets::VelmoraTheme::of(desktop::widgets::ThemeContext{deps_.theme, deps_.reduceMotion}, true);
  // The close callback is needed before the dialog exists, because the dialog takes the finished
  // preferences window. Both share this holder, which is filled afterwards. The QPointer inside
  // becomes null when the dialog is destroyed, so a late close does nothing.
  auto dialog = std::make_shared<QPointer<VelmoraShadedDialog>>();
  auto* preferences = new VelmoraPreferencesWindow(product, "安装与系统权限", "统一检查安装、后台服务和已授权状态", body,
                                                   [dialog] {
                                                     if (*dialog) (*dialog)->closeDialog();
                                                   });
  *dialog = new VelmoraShadedDialog(window(), deps_.theme, *deps_.state.scheduler, preferences,
                                    velmoraPreferencesFit(preferences));
  runtime::Task<void> closed = (*dialog)->closed();
  co_await std::move(closed);
}

// Starts a search at once and then opens the dialog that shows the findings. The body gets
// pointers to the state's device list and search flag, and so follows the search that is already
// running. Without a scheduler the search still runs but no dialog opens.
void VelmoraHome::showDiscovery() {
  runtime::start_detached(state_->discover());
  if (deps_.state.scheduler == nullptr) return;
  const common::ThemeData product =
      desktop::widgets::VelmoraTheme::of(desktop::widgets::ThemeContext{deps_.theme, deps_.reduceMotion}, true);
  auto dialog = std::make_shared<QPointer<VelmoraShadedDialog>>();
  QPointer<VelmoraHome> home(this);
  VelmoraDiscoveryDeps body;
  body.theme = product;
  body.devices = &state_->devices;
  body.discovering = &state_->discoveringNotifier;
  // The dialog's body can outlast the home, so this and the following callbacks go through the
  // QPointer and do nothing once the home is gone.
  body.discover = [home] {
    if (home) runtime::start_detached(home->state_->discover());
  };
  // Choosing closes the dialog first, so the pre-check and pairing of the connect appear over the home.
  body.choose = [home, dialog](const std::string& target) {
    if (*dialog) (*dialog)->closeDialog();
    if (home) runtime::start_detached(home->state_->connectTo(target));
  };
  body.forget = [home](const VelmoraDevice& record) {
    if (home) home->confirmForget(record);
  };
  auto* preferences = new VelmoraPreferencesWindow(product, "发现局域网设备", "同一网络里的电脑，选择即可连接",
                                                   new VelmoraDiscoveryBody(std::move(body)), [dialog] {
                                                     if (*dialog) (*dialog)->closeDialog();
                                                   });
  *dialog = new VelmoraShadedDialog(window(), deps_.theme, *deps_.state.scheduler, preferences,
                                    velmoraPreferencesFit(preferences));
}

// Opens or folds the recent card. The flag is changed first, because the fold regions, the stored
// window state and the rows made at the end are all derived from it.
void VelmoraHome::toggleRecent() {
  recent_expanded_ = !recent_expanded_;
  // The search field folds away with the card, and keeping the focus would send typing into a
  // field that is out of sight.
  if (!recent_expanded_) search_->clearFocus();
  search_fold_->setExpanded(recent_expanded_);
  more_fold_->setExpanded(recent_expanded_);
  if (recent_fold_->duration().count() == 0) {
    recent_fold_->jumpTo(recent_expanded_ ? 1 : 0);
  } else if (recent_expanded_) {
    recent_fold_->forward();
  } else {
    recent_fold_->backward();
  }
  setVelmoraWindowState(this, "velmora-recent-expanded", recent_expanded_);
  recent_toggle_->setExpanded(recent_expanded_);
  // Whether the card is open is not part of the row signature, yet it decides which first row or
  // empty text is shown. Clearing the stored signature makes the rebuild() below run
  // rebuildRows(): a new signature starts with two digits and so cannot equal an empty string.
  shown_rows_.clear();
  rebuild();
}

// Moves all parts of the card to one fold value, 0 for folded and 1 for open. The animation calls
// it for each step, and rebuildRows() calls it once for a new empty line. Half open, that line has
// 4 + 12 * 0.5 = 10 above it.
void VelmoraHome::showFoldValue(double value) {
  recent_toggle_->setFoldValue(value);
  search_fold_->setFoldValue(value);
  more_fold_->setFoldValue(value);
  // The empty line's space above grows from 4 to 16 as the card opens.
  if (recent_empty_ != nullptr) recent_empty_->setContentsMargins(0, static_cast<int>(std::lround(4 + 12 * value)), 0, 0);
}

void VelmoraHome::showEvent(QShowEvent* event) {
  QWidget::showEvent(event);
  // Restoring happens on the first showing, because the stored values are looked up through the
  // window, which the home may not have joined when it is constructed. Later showings keep what
  // the user has set since.
  if (restored_recent_) return;
  // The first time the home stands in its window it takes the card's state the window kept.
  restored_recent_ = true;
  const QVariant search = velmoraWindowState(this, "velmora-recent-search");
  // The type test passes over a value that was not stored. Setting the text emits textChanged,
  // which stores it again and rebuilds the rows; the comparison avoids that when nothing differs.
  if (search.typeId() == QMetaType::QString && search.toString() != search_->text()) search_->setText(search.toString());
  const QVariant expanded = velmoraWindowState(this, "velmora-recent-expanded");
  if (expanded.typeId() == QMetaType::Bool && expanded.toBool() != recent_expanded_) {
    recent_expanded_ = expanded.toBool();
    search_fold_->setExpanded(recent_expanded_);
    more_fold_->setExpanded(recent_expanded_);
    recent_toggle_->setExpanded(recent_expanded_);
    shown_rows_.clear();
    rebuild();
  }
  // Placed without animation, so the card appears in its kept state instead of folding before the
  // user's eyes.
  recent_fold_->jumpTo(recent_expanded_ ? 1 : 0);
}

// Throws away all device rows and makes them again from the state. It is reached through
// rebuild(), which decides by signature whether this is needed.
void VelmoraHome::rebuildRows() {
  VelmoraHomeState& s = *state_;
  // Each key's star starts from the look it showed in the rows made before (so a toggle is seen moving).
  next_stars_.clear();
  clear_layout(recent_rows_);
  clear_layout(recent_more_rows_);
  clear_layout(favorite_rows_);
  // Recent: the first 10 records whose joined texts hold the query; folded, only the list's first record.
  const QString query = search_->text().trimmed().toLower();
  // These pointers refer into s.recent and are used within this call only; makeRow() copies the
  // record for its handlers.
  std::vector<const VelmoraDevice*> matches;
  for (const VelmoraDevice& r : s.recent) {
    const std::string joined = r.name.value_or("") + " " + r.hostname.value_or("") + " " + r.alias.value_or("") + " " +
                               r.address.value_or("") + " " + r.id.value_or("");
    // The fields are joined with spaces, so a query may span two neighbours: the name "Office" and
    // the hostname "pc-7" are found by "ice pc". Both sides are in lower case, and an empty query
    // accepts every record.
    if (!query.isEmpty() && !qs(joined).toLower().contains(query)) continue;
    matches.push_back(&r);
    if (matches.size() == 10) break;
  }
  // The first row stands above the fold; the 2nd to the 10th matches fold away with the card.
  const VelmoraDevice* first = recent_expanded_ ? (matches.empty() ? nullptr : matches.front())
                                                : (s.recent.empty() ? nullptr : &s.recent.front());
  // A folded card shows the newest entry of the list whether or not it matches the query, since
  // the search field is out of sight then.
  if (first != nullptr) recent_rows_->addWidget(makeRow(*first, recent_rows_->parentWidget()));
  // Starts at 1 because an open card has already placed match 0 above the fold. With ten matches,
  // nine rows go into the folding part.
  for (std::size_t i = 1; i < matches.size(); ++i) {
    recent_more_rows_->addWidget(makeRow(*matches[i], more_fold_->child()));
  }
  // The old label was scheduled for deletion by clear_layout(), so the pointer is dropped before
  // showFoldValue() could use it again.
  recent_empty_ = nullptr;
  if (first == nullptr) {
    recent_empty_ = plain_label(recent_expanded_ ? "未找到匹配的连接记录" : "暂无最近连接", recent_rows_->parentWidget());
    recent_rows_->addWidget(recent_empty_);
    // A new label has no margin yet. This gives it the one for the present fold value, also in the
    // middle of an animation.
    showFoldValue(recent_fold_->value());
  }
  // Counts the whole list, not the matches, so the number stays the same while the user searches.
  recent_title_->setText(qs("最近连接 · " + std::to_string(s.recent.size())));
  const auto favorites = s.favoriteRecords();
  if (favorites.empty()) favorite_rows_->addWidget(plain_label("点亮记录右侧的星标，即可固定在这里。", favorite_rows_->parentWidget()));
  int index = 0;
  for (const VelmoraDevice& r : favorites) {
    QWidget* row = makeRow(r, favorites_box_);
    // The index equals the row's position in favorite_rows_, which eventFilter() relies on when it
    // looks the row up with itemAt(). Any widget put in front of the rows would shift the two
    // apart.
    row->setProperty("favoriteIndex", index++);
    row->installEventFilter(this);
    // Mouse events go to the child under the pointer, not to the row. Each child therefore carries
    // the row's index and the filter too, which lets a drag begin on the title or the star.
    for (QWidget* child : row->findChildren<QWidget*>()) {
      child->setProperty("favoriteIndex", row->property("favoriteIndex"));
      child->installEventFilter(this);
    }
    favorite_rows_->addWidget(row);
  }
  // Replaced once all rows exist, so both lists were compared with the same earlier looks. Keys
  // that no longer have a row drop out here.
  shown_stars_ = std::move(next_stars_);
}

// Replaces the address chips of the LAN card and the button to the receiving settings. The old
// content is removed first, so repeated calls do not pile up. With no addresses the button stands
// alone, and a third address or any further one is left out.
void VelmoraHome::fillLanAddresses(const ThisComputer& computer, const std::function<void(const std::string&)>& onCopy) {
  auto* box = findChild<QWidget*>(QStringLiteral("velmora-lan-addresses"));
  if (box == nullptr) return;
  QLayout* layout = box->layout();
  while (QLayoutItem* item = layout->takeAt(0)) {
    if (QWidget* w = item->widget()) {
      w->hide();
      w->deleteLater();
    }
    delete item;
  }
  for (std::size_t i = 0; i < computer.addresses.size() && i < 2; ++i) {
    const std::string address = computer.addresses[i];
    // The callback and the address are copied into the chip, since both references end with this
    // call while the chip stays.
    layout->addWidget(kit::make_copy_chip(deps_.theme, address, [onCopy, address] { onCopy(address); }, box));
  }
  auto* receiving = new QPushButton(QStringLiteral("本机接收设置"), box);
  receiving->setObjectName(QStringLiteral("velmora-receiving-settings"));
  receiving->setFlat(true);
  receiving->setIcon(QIcon(kit::symbol_pixmap("monitor", 14, deps_.theme.colorScheme.primary)));
  receiving->setFixedHeight(32);
  connect(receiving, &QPushButton::clicked, this, [this] { state_->selectSection(1); });
  layout->addWidget(receiving);
}

// Brings every widget in line with the state. It runs for each change the state reports and for
// changes of the home's own, so it has to be cheap to repeat: the settings page, the button icon,
// the overview card and the rows each have a test that skips them when there is nothing new.
void VelmoraHome::rebuild() {
  VelmoraHomeState& s = *state_;
  for (int i = 0; i < static_cast<int>(entries_.size()); ++i) entries_[i]->setChecked(i == s.selectedSection);
  // The settings page is made on the first visit to its section and then kept. If the factory
  // returns null the layout stays empty, and the next rebuild in that section asks again.
  if (s.selectedSection == 2 && settings_page_->layout()->count() == 0 && deps_.settings) {
    if (QWidget* settings = deps_.settings()) settings_page_->layout()->addWidget(settings);
  }
  sections_->setCurrentIndex(s.selectedSection);
  address_->setEnabled(!s.connecting);
  connect_button_->setEnabled(!s.connecting);
  connect_button_->setText(s.connecting ? QStringLiteral("连接中") : QStringLiteral("连接"));
  if (shown_connecting_ != static_cast<int>(s.connecting)) {
    // Only on a change: a new icon lays the card out again.
    shown_connecting_ = s.connecting;
    const int symbol = s.connecting ? 18 : 14;
    connect_button_->setIcon(QIcon(kit::symbol_pixmap(s.connecting ? "hourglass" : "arrowRight", symbol,
                                                      deps_.theme.filledButton.foreground.value_or(
                                                          deps_.theme.colorScheme.onPrimary))));
    connect_button_->setIconSize(QSize(symbol, symbol));
    connect_button_->setFixedWidth(velmoraConnectButtonWidth(s.connecting, 1.0));
  }
  message_->setText(qs(s.message));
  message_->setVisible(!s.message.empty());
  // The same message goes to both sections, so it is seen whichever one is open.
  computer_message_->setText(qs(s.message));
  computer_message_->setVisible(!s.message.empty());
  const ThisComputer computer = ThisComputer::parse(s.thisComputer);
  computer_name_->setText(qs(computer.name));
  // The overview card follows the record; the name field takes a new display name only while the user left it.
  auto* slot = shown_computer_ == s.thisComputer ? nullptr : findChild<QWidget*>(QStringLiteral("velmora-overview-slot"));
  // Remembered after the comparison above. A record with identical text leaves slot null, and the
  // card stays as it is.
  shown_computer_ = s.thisComputer;
  if (slot != nullptr) {
    auto* layout = slot->layout();
    while (QLayoutItem* item = layout->takeAt(0)) {
      if (QWidget* w = item->widget()) {
        w->hide();
        w->deleteLater();
      }
      delete item;
    }
    auto copy = deps_.copy;
    const common::ThemeData theme = deps_.theme;
    QPointer<QWidget> self(this);
    // The card keeps this callback, so the copy function and the theme are captured by value. The
    // notice needs a window to stand over, hence the QPointer test; the copying itself does not
    // depend on it.
    auto on_copy = [copy, self, theme](const std::string& address) {
      if (copy) copy(address);
      if (self) show_copy_notice(self->window(), theme);
    };
    fillLanAddresses(computer, on_copy);
    QPointer<VelmoraHome> home(this);
    auto on_checklist = [home] {
      if (home) runtime::start_detached(home->showPreparation());
    };
    layout->addWidget(make_computer_overview(deps_.theme, computer, on_copy, on_checklist, overview_fill_));
  }
  const std::string display_name = text_member(s.thisComputer, "display_name");
  // The field counts as untouched while it still holds the name last taken from the record. With
  // "A" in both, a new name "B" replaces it. If the user has typed "C", the text stays. Once "C"
  // is saved and comes back in the record, both are equal again and the field follows later
  // changes.
  if (display_name_->text().toStdString() == shown_display_name_ && display_name != shown_display_name_) {
    display_name_->setText(qs(display_name));
  }
  shown_display_name_ = display_name;
  const auto record = nlohmann::json::parse(s.thisComputer, nullptr, false);
  // The key is tested before it is read, because reading a missing key of a constant JSON object
  // is not allowed. A record that cannot be parsed, or one without a true value here, leaves the
  // name editor disabled.
  const bool names = record.is_object() && record.contains("name_available") && record["name_available"] == true;
  display_name_->setEnabled(names && !saving_name_);
  save_name_->setEnabled(names && !saving_name_);
  save_name_->setText(saving_name_ ? QStringLiteral("正在保存…") : QStringLiteral("保存名称"));
  // The card's look is derived afresh from the display's state text and the flag for a change in
  // progress. The card, its button and the button's enabled state are separate results, so the
  // card can be visible without offering the switch-off.
  const VirtualDisplayCard card = VirtualDisplayCard::of(s.virtualDisplay, s.changingVirtualDisplay);
  screen_card_->setVisible(card.visible);
  screen_state_->setText(qs(card.second.empty() ? card.text : card.text + "\n" + card.second));
  screen_off_->setVisible(card.offersOff);
  screen_off_->setEnabled(card.offEnabled);
  std::string system_name = text_member(s.thisComputer, "system_name");
  // A record without a system name falls back to its general name. The result serves as the
  // placeholder, which shows what clearing the field returns to.
  if (system_name.empty()) system_name = text_member(s.thisComputer, "name");
  display_name_->setPlaceholderText(qs(system_name));
  system_name_line_->setText(names ? qs("系统名称：" + system_name) : QStringLiteral("暂时无法读取后台名称，请检查后台服务。"));
  // An empty status line is hidden, so it takes no space in the column.
  name_status_->setVisible(!name_status_->text().isEmpty());
  // The rows are made again only when what they show changed (a tick that brings the same records redraws nothing).
  std::string shown_rows = std::to_string(s.connecting) + std::to_string(s.savingFavorite) + search_->text().toStdString();
  // What the rows depend on goes into this text, each entry on a line of its own. Favourites are
  // marked with "*" and their order with "^", so the same key in one list is not mistaken for the
  // other. Anything new that makeRow() shows has to be added here, or a change to it would leave
  // old rows standing.
  for (const auto* list : {&s.recent, &s.remotePeers}) {
    for (const VelmoraDevice& r : *list) shown_rows += "\n" + row_signature(r);
  }
  for (const auto& [target, state] : s.connectionStates) shown_rows += "\n" + target + "=" + state;
  for (const std::string& key : s.favorites) shown_rows += "\n*" + key;
  for (const std::string& key : s.favoriteOrder) shown_rows += "\n^" + key;
  if (shown_rows == shown_rows_) return;
  // Stored before the rows are made, so a further rebuild with the same data returns at the
  // comparison.
  shown_rows_ = std::move(shown_rows);
  rebuildRows();
}

}  // namespace velmora::ui::desktop::pages
