/*
 * Provides building blocks for the pages: containers that rearrange their children by width,
 * buttons that paint themselves, a raised look for rows and a removal question. The containers
 * decide in resizeEvent and return early while the arrangement already fits, so dragging a window
 * edge does not lay them out anew at each step. The painted buttons keep their look in fields,
 * which the setters change before asking for a repaint, and paintEvent draws from those fields.
 * The callers supply the child widgets and the callbacks.
 */
#include "velmora/ui/desktop/pages/velmora_controls.hpp"

#include <QBoxLayout>
#include <QHBoxLayout>
#include <QVBoxLayout>
#include <QGraphicsDropShadowEffect>
#include <QPainter>
#include <QPainterPath>
#include <QResizeEvent>
#include <algorithm>
#include <cmath>

#include "velmora/ui/desktop/widgets/velmora_icons.hpp"
#include "velmora/ui/desktop/widgets/velmora_kit.hpp"
#include "velmora/ui/desktop/widgets/velmora_theme.hpp"

namespace velmora::ui::desktop::pages {

// Starts stacked whatever the width; resizeEvent switches once the real width is known. The second
// card may be null, the first may not. The stretch must remain the last item, because resizeEvent
// finds the cards by counting up to it.
VelmoraConnectionColumns::VelmoraConnectionColumns(QWidget* first, QWidget* second, QWidget* parent)
    : QWidget(parent), layout_(new QBoxLayout(QBoxLayout::TopToBottom, this)) {
  setObjectName(QStringLiteral("velmoraConnectionColumns"));
  layout_->setContentsMargins(0, 0, 0, 0);
  layout_->setSpacing(20);
  layout_->addWidget(first, 0, Qt::AlignTop);
  if (second != nullptr) layout_->addWidget(second, 0, Qt::AlignTop);
  layout_->addStretch(1);  // stacked, the room left over stays below the cards
}

bool VelmoraConnectionColumns::sideBySide() const { return layout_->direction() == QBoxLayout::LeftToRight; }

void VelmoraConnectionColumns::resizeEvent(QResizeEvent* event) {
  QWidget::resizeEvent(event);
  const auto wanted = event->size().width() >= kSideBySideWidth ? QBoxLayout::LeftToRight : QBoxLayout::TopToBottom;
  if (layout_->direction() == wanted) return;
  layout_->setDirection(wanted);
  // Side by side the cards share the width equally; stacked each keeps its own height.
  const bool side = wanted == QBoxLayout::LeftToRight;
  // With two cards the layout holds three items, so cards is 2 and index 2 is the trailing
  // stretch; with one card it is 1.
  const int cards = layout_->count() - 1;
  for (int i = 0; i < cards; ++i) layout_->setStretch(i, side ? 1 : 0);
  // Side by side the trailing stretch drops to 0, as it would otherwise take a share of the width
  // from the cards.
  layout_->setStretch(cards, side ? 0 : 1);
}

VelmoraFoldHeading::VelmoraFoldHeading(const common::ThemeData& theme, std::string symbol, const QString& title,
                                       QWidget* parent)
    : QPushButton(title, parent), theme_(theme), symbol_(std::move(symbol)) {
  setFlat(true);
  setCheckable(true);
  setChecked(true);
  setFixedHeight(56);
  setCursor(Qt::PointingHandCursor);
  // The heading is painted by hand, so the open or folded state is also put in words for assistive
  // technology.
  setAccessibleDescription(QStringLiteral("expanded"));
}

// A click flips the button's checked state by itself; this call brings the checked state, the
// description and the ink in line with the real one. It leaves fold_ alone, which setFoldValue
// moves separately while the fold runs.
void VelmoraFoldHeading::setExpanded(bool expanded) {
  expanded_ = expanded;
  setChecked(expanded);
  setAccessibleDescription(expanded ? QStringLiteral("expanded") : QStringLiteral("collapsed"));
  update();
}

void VelmoraFoldHeading::setFoldValue(double value) {
  // Keeps the value within the two end positions if an easing curve overshoots: 1.05 becomes 1.
  fold_ = std::clamp(value, 0.0, 1.0);
  update();
}

QSize VelmoraFoldHeading::sizeHint() const {
  QFont font = this->font();
  font.setPixelSize(16);
  // Reserves 32 on the left for the symbol and its gap and 36 on the right for the chevron, the
  // same margins paintEvent uses for the title. A title 100 wide asks for 168.
  return {QFontMetrics(font).horizontalAdvance(text()) + 32 + 36, 56};
}

void VelmoraFoldHeading::paintEvent(QPaintEvent*) {
  QPainter p(this);
  p.setRenderHint(QPainter::Antialiasing);
  const common::Argb primary = theme_.colorScheme.primary;
  const common::Argb muted = desktop::widgets::muted_of(theme_.colorScheme);
  const common::Argb ink = expanded_ ? primary : theme_.colorScheme.onSurface;
  // The base class does not paint here, so the keyboard focus has to be drawn by hand.
  if (hasFocus()) {
    QColor focus = QColor::fromRgba(primary);
    focus.setAlphaF(0.10f);
    p.fillRect(rect(), focus);
  }
  // The symbol is 20 high, so starting 10 above the middle centres it: at height 56 it begins at
  // 18.
  p.drawPixmap(QPointF(0, height() / 2.0 - 10), desktop::widgets::symbol_pixmap(symbol_, 20, primary));
  QFont font = p.font();
  font.setPixelSize(16);
  font.setWeight(QFont::DemiBold);
  p.setFont(font);
  p.setPen(QColor::fromRgba(ink));
  const QRectF title(32, 0, width() - 32 - 36, height());
  p.drawText(title, Qt::AlignVCenter | Qt::AlignLeft, p.fontMetrics().elidedText(text(), Qt::ElideRight, static_cast<int>(title.width())));
  // The chevron points down folded and up open, turning with the fold.
  p.translate(width() - 12, height() / 2.0);
  p.rotate(chevronTurn());
  p.setPen(QPen(QColor::fromRgba(expanded_ ? primary : muted), 1.8, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin));
  QPainterPath chevron;
  chevron.moveTo(-5, -2.5);
  chevron.lineTo(0, 2.5);
  chevron.lineTo(5, -2.5);
  p.drawPath(chevron);
}

// The row's own property remembers whether it is lifted, so repeated calls with the same value
// return at once. The style sheet is overwritten on lifting and emptied on dropping, so a row
// passed here must not rely on one of its own.
void velmoraLiftRow(QWidget* row, const common::ThemeData& theme, bool lifted, bool reduceMotion) {
  if (row == nullptr || velmoraRowLifted(row) == lifted) return;
  row->setProperty("velmoraLifted", lifted);
  if (!lifted) {
    // Passing null also deletes the shadow, since a widget owns its graphics effect.
    row->setGraphicsEffect(nullptr);
    row->setStyleSheet(QString());
    row->setAttribute(Qt::WA_StyledBackground, false);
    return;
  }
  // With reduced motion the shadow is left out, and the border and background alone mark the
  // lifted row.
  if (!reduceMotion) {
    auto* shadow = new QGraphicsDropShadowEffect(row);
    shadow->setBlurRadius(16);  // elevation 8
    shadow->setOffset(0, 4);
    shadow->setColor(QColor(0, 0, 0, 64));
    row->setGraphicsEffect(shadow);
  }
  // A plain QWidget subclass paints a style sheet's background and border only with this attribute
  // set.
  row->setAttribute(Qt::WA_StyledBackground, true);
  const QString primary = QColor::fromRgba(theme.colorScheme.primary).name(QColor::HexRgb);
  const QString surface = QColor::fromRgba(theme.colorScheme.surface).name(QColor::HexRgb);
  // The selector uses the object name, so the border stays off the row's children; the row
  // therefore needs a name before it is lifted.
  row->setStyleSheet(QStringLiteral("#%1 { border: 1px solid %2; border-radius: 10px; background: %3; }")
                         .arg(row->objectName(), primary, surface));
}

// A null row and a row that was never lifted both count as not lifted, because an unset property
// converts to false.
bool velmoraRowLifted(const QWidget* row) { return row != nullptr && row->property("velmoraLifted").toBool(); }

VelmoraRailEntry::VelmoraRailEntry(const common::ThemeData& theme, std::string symbol, int symbolSize,
                                   const std::string& label, QWidget* parent)
    : QAbstractButton(parent), theme_(theme), symbol_(std::move(symbol)), symbol_size_(symbolSize) {
  setText(QString::fromStdString(label));
  setAccessibleName(QString::fromStdString(label));
  setCheckable(true);
  setCursor(Qt::PointingHandCursor);
  setFixedHeight(44);
  setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
}

// The narrow form paints the symbol alone, so the label moves into the tooltip; the wide form
// shows it and drops the tooltip. The size hint depends on the width mode, so the parent layout is
// told as well.
void VelmoraRailEntry::setWide(bool wide) {
  if (wide == wide_) return;
  wide_ = wide;
  setToolTip(wide ? QString() : text());
  updateGeometry();
  update();
}

QSize VelmoraRailEntry::sizeHint() const {
  return {wide_ ? 164 : 52, 44};
}

void VelmoraRailEntry::paintEvent(QPaintEvent*) {
  QPainter p(this);
  p.setRenderHint(QPainter::Antialiasing);
  const common::ColorScheme& scheme = theme_.colorScheme;
  if (isChecked()) {
    QColor tint = QColor::fromRgba(scheme.primary);
    tint.setAlpha(kTintAlpha);
    QPainterPath shape;
    shape.addRoundedRect(QRectF(rect()), 12, 12);
    p.fillPath(shape, tint);
  }
  const common::Argb ink = isChecked() ? scheme.primary : scheme.onSurface;
  const QPixmap symbol = desktop::widgets::symbol_pixmap(symbol_, symbol_size_, ink);
  const int box = 24;  // the symbols share one column, whatever their size
  // At the narrow width of 52 the centred box also starts at (52 - 24) / 2 = 14, so the symbol
  // stays put when the rail widens. A symbol of 20 is then inset by 2 and drawn at 16.
  const int left = wide_ ? 14 : (width() - box) / 2;
  p.drawPixmap(QPointF(left + (box - symbol_size_) / 2.0, (height() - symbol_size_) / 2.0), symbol);
  if (!wide_) return;
  QFont font = p.font();
  font.setPixelSize(14);
  font.setWeight(isChecked() ? QFont::Bold : QFont::Normal);
  p.setFont(font);
  p.setPen(QColor::fromRgba(isChecked() ? scheme.primary : scheme.onSurface));
  // At the wide hint of 164 the label starts at 50 and is 102 wide, which leaves 12 free on the
  // right. Longer labels are elided.
  const QRect label(left + box + 12, 0, width() - left - box - 24, height());
  p.drawText(label, Qt::AlignVCenter | Qt::AlignLeft, p.fontMetrics().elidedText(text(), Qt::ElideRight, label.width()));
}

// Takes over all four widgets as children, so none of them may be null. It begins with the one row
// form, and resizeEvent corrects that when the width is too small.
VelmoraAddressEntry::VelmoraAddressEntry(QWidget* field, QWidget* connectButton, QWidget* discoverButton,
                                         QWidget* below, QWidget* parent)
    : QWidget(parent), field_(field), connect_(connectButton), discover_(discoverButton), below_(below) {
  for (QWidget* w : {field_, connect_, discover_, below_}) w->setParent(this);
  new QVBoxLayout(this);
  layout()->setContentsMargins(0, 0, 0, 0);
  layout()->setSpacing(0);
  arrange(true);
}

void VelmoraAddressEntry::arrange(bool oneRow) {
  // arranged_ lets the first call through even when one_row_ already has the requested value.
  if (arranged_ && oneRow == one_row_) return;
  arranged_ = true;
  one_row_ = oneRow;
  auto* column = static_cast<QVBoxLayout*>(layout());
  // Only the layout items go; the four widgets stay and are placed again.
  while (QLayoutItem* item = column->takeAt(0)) {
    if (QLayout* inner = item->layout()) {
      while (QLayoutItem* child = inner->takeAt(0)) delete child;
    }
    // For the nested button row the item is the layout itself, so this frees that layout too,
    // after its own items have been taken out above.
    delete item;
  }
  // Created without a parent; both branches hand it to the column with addLayout, which takes
  // ownership.
  auto* buttons = new QHBoxLayout();
  buttons->setSpacing(10);
  if (oneRow) {
    buttons->addWidget(field_, 1);
    buttons->addWidget(connect_);
    buttons->addWidget(discover_);
    column->addLayout(buttons);
    column->addSpacing(8);
    column->addWidget(below_);
  } else {
    column->addWidget(field_);
    column->addSpacing(8);
    column->addWidget(below_);
    column->addSpacing(10);
    // Pushes the two buttons to the right edge when they stand on their own line under the field
    // and the widget below it.
    buttons->addStretch(1);
    buttons->addWidget(connect_);
    buttons->addWidget(discover_);
    column->addLayout(buttons);
  }
}

void VelmoraAddressEntry::resizeEvent(QResizeEvent* event) {
  QWidget::resizeEvent(event);
  arrange(event->size().width() >= kOneRowWidth);
}

// The pair starts stacked, so fill is told false once here; after that it hears from resizeEvent
// when the arrangement changes. Both widgets are required.
VelmoraOverviewPair::VelmoraOverviewPair(QWidget* first, QWidget* second, std::function<void(bool)> fill, QWidget* parent)
    : QWidget(parent), layout_(new QBoxLayout(QBoxLayout::TopToBottom, this)), fill_(std::move(fill)) {
  setObjectName(QStringLiteral("velmoraOverviewPair"));
  layout_->setContentsMargins(0, 0, 0, 0);
  layout_->setSpacing(20);
  layout_->addWidget(first);
  layout_->addWidget(second);
  if (fill_) fill_(false);
}

bool VelmoraOverviewPair::sideBySide() const { return layout_->direction() == QBoxLayout::LeftToRight; }

void VelmoraOverviewPair::resizeEvent(QResizeEvent* event) {
  QWidget::resizeEvent(event);
  const bool side = event->size().width() >= kSideBySideWidth;
  if (side == sideBySide()) return;
  // Side by side the row's height is the taller card's, and both take it: equal heights.
  layout_->setDirection(side ? QBoxLayout::LeftToRight : QBoxLayout::TopToBottom);
  layout_->setStretch(0, side ? 1 : 0);
  layout_->setStretch(1, side ? 1 : 0);
  // Called after the direction and stretches are set, so that a callback asking sideBySide gets
  // the new answer.
  if (fill_) fill_(side);
}

// Without an onPressed callback the button is disabled and serves as a faded indicator.
VelmoraFavoriteButton::VelmoraFavoriteButton(const common::ThemeData& theme, bool favorite, std::function<void()> onPressed,
                                             QWidget* parent, runtime::Scheduler* scheduler, bool reduceMotion,
                                             std::optional<bool> shownBefore)
    : QToolButton(parent), theme_(theme) {
  setFixedSize(28, 28);
  setCheckable(true);
  const auto hover = std::chrono::milliseconds(
      desktop::widgets::VelmoraMotion::hover(desktop::widgets::ThemeContext{theme_, reduceMotion}));
  look_ = std::make_unique<desktop::widgets::VelmoraClockAnimation>(scheduler, hover, QEasingCurve(QEasingCurve::OutCubic),
                                                                    [this](double) { update(); });
  // Sets the starting look before setFavorite picks the direction. When a page recreates the
  // button after a change, shownBefore false with favorite true starts at 0 and runs to 1; without
  // shownBefore it starts at its final look and nothing moves.
  look_->jumpTo(shownBefore.value_or(favorite) ? 1 : 0);
  setFavorite(favorite);
  setEnabled(static_cast<bool>(onPressed));
  if (onPressed) connect(this, &QToolButton::clicked, this, [onPressed] { onPressed(); });
}

VelmoraFavoriteButton::~VelmoraFavoriteButton() = default;

void VelmoraFavoriteButton::setFavorite(bool favorite) {
  setChecked(favorite);
  // The text names what a press will do, not the present state, and it doubles as the accessible
  // name.
  setToolTip(favorite ? QStringLiteral("取消常用终端") : QStringLiteral("设为常用终端"));
  setAccessibleName(toolTip());
  if (favorite) {
    look_->forward();
  } else {
    look_->backward();
  }
}

double VelmoraFavoriteButton::favoriteLook() const { return look_->value(); }

void VelmoraFavoriteButton::paintEvent(QPaintEvent*) {
  QPainter p(this);
  p.setRenderHint(QPainter::Antialiasing);
  const double look = look_->value();
  const QColor tint = QColor::fromRgba(theme_.colorScheme.primary);
  const QColor plain = QColor::fromRgba(desktop::widgets::muted_of(theme_.colorScheme));
  // Blends from the muted colour at look 0 to the primary colour at look 1, channel by channel:
  // from 0.2 to 0.6 at look 0.5 gives 0.4.
  auto mix = [look](double a, double b) { return a + (b - a) * look; };
  QColor ink = QColor::fromRgbF(static_cast<float>(mix(plain.redF(), tint.redF())), static_cast<float>(mix(plain.greenF(), tint.greenF())),
                                static_cast<float>(mix(plain.blueF(), tint.blueF())), static_cast<float>(mix(plain.alphaF(), tint.alphaF())));
  if (!isEnabled()) ink.setAlphaF(0.45);
  if (underMouse() && isEnabled()) {
    QColor hover = tint;
    hover.setAlphaF(0.08);
    p.setPen(Qt::NoPen);
    p.setBrush(hover);
    p.drawRoundedRect(QRectF(rect()), 6, 6);
  }
  // A five-pointed star in the middle 16 of the 28.
  QPainterPath star;
  // The star reaches 8 above its centre but only about 6.5 below, so the centre sits half a pixel
  // lower to look balanced.
  const QPointF centre(width() / 2.0, height() / 2.0 + 0.5);
  for (int i = 0; i < 10; ++i) {
    const double r = i % 2 == 0 ? 8.0 : 3.6;
    // Starts straight up and advances 36 degrees per point, alternating the outer radius 8 with
    // the inner 3.6, so ten points make five tips.
    const double angle = -M_PI / 2 + i * M_PI / 5;
    const QPointF point(centre.x() + r * std::cos(angle), centre.y() + r * std::sin(angle));
    if (i == 0) {
      star.moveTo(point);
    } else {
      star.lineTo(point);
    }
  }
  star.closeSubpath();
  p.setPen(QPen(ink, 1.4, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin));
  QColor fill = ink;
  // The filling fades in with the look while the outline stays: an opaque ink at look 0.5 is
  // filled at half strength, and at 0 only the outline is drawn.
  fill.setAlphaF(fill.alphaF() * static_cast<float>(look));
  p.setBrush(look > 0 ? QBrush(fill) : QBrush(Qt::NoBrush));
  p.drawPath(star);
}

// Closes with true from the remove button alone; the cancel button and a dismissed dialog both
// answer false. The handlers copy controls, because the reference may be gone when a button is
// pressed.
common::CustomAlertDialog velmoraRemovalQuestion(const std::string& title, const std::string& body,
                                                 const common::DialogControls<bool>& controls) {
  common::CustomAlertDialog d;
  d.title = common::text(title);
  common::TextNode t;
  t.text = body;
  d.content = t;
  common::ButtonNode cancel;
  cancel.label = "取消";
  cancel.text_style = true;
  cancel.on_pressed = [controls] { controls.close(false); };
  common::ButtonNode remove;
  remove.label = "删除";
  remove.on_pressed = [controls] { controls.close(true); };
  d.actions = common::Nodes{cancel, remove};
  // Equal minimum and maximum fix the width, so it does not vary with the text.
  d.min_width = 520;
  d.max_width = 520;
  d.onCancel = [controls] { controls.close(false); };
  return d;
}

}  // namespace velmora::ui::desktop::pages
