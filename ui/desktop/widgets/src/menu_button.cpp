/*
 * Paints an icon on a rounded, coloured box and runs a handler when clicked. Enter and leave
 * events keep a hover flag and ask for a repaint, and the delayed tooltip reads the same flag
 * before it appears.
 */
#include "velmora/ui/desktop/widgets/menu_button.hpp"

#include <QEnterEvent>
#include <QHelpEvent>
#include <QPainter>
#include <QPainterPath>
#include <QTimer>
#include <QToolTip>

namespace velmora::ui::desktop::widgets {

MenuButton::MenuButton(std::function<void()> onPressed, QColor colour, QColor hoverColour, QIcon icon, QSize iconSize,
                       QString tooltip, QMargins padding, QWidget* parent)
    : QAbstractButton(parent),
      colour_(colour),
      hover_colour_(hoverColour),
      padding_(padding),
      plain_tooltip_(std::move(tooltip)) {
  setIcon(icon);
  setIconSize(iconSize);
  // Without a handler the button is disabled, and paintEvent then draws the icon in its disabled
  // form.
  setEnabled(static_cast<bool>(onPressed));
  setCursor(Qt::PointingHandCursor);
  if (onPressed) connect(this, &QAbstractButton::clicked, this, [onPressed] { onPressed(); });
}

// Adds 4 pixels around the icon inside the box, then the padding outside it: a 16 pixel icon with
// a padding of 2 on each side gives 16 + 8 + 4 = 28.
QSize MenuButton::sizeHint() const {
  return iconSize() + QSize(8 + padding_.left() + padding_.right(), 8 + padding_.top() + padding_.bottom());
}

void MenuButton::paintEvent(QPaintEvent*) {
  QPainter painter(this);
  painter.setRenderHint(QPainter::Antialiasing);
  const QRectF box = QRectF(rect()).marginsRemoved(QMarginsF(padding_));
  QPainterPath path;
  path.addRoundedRect(box, 8, 8);
  painter.fillPath(path, fill());
  const QSize s = iconSize();
  const QPoint at(static_cast<int>(box.center().x() - s.width() / 2.0), static_cast<int>(box.center().y() - s.height() / 2.0));
  icon().paint(&painter, QRect(at, s), Qt::AlignCenter, isEnabled() ? QIcon::Normal : QIcon::Disabled);
}

void MenuButton::enterEvent(QEnterEvent* event) {
  hovered_ = true;
  update();
  QAbstractButton::enterEvent(event);
}

void MenuButton::leaveEvent(QEvent* event) {
  hovered_ = false;
  update();
  QAbstractButton::leaveEvent(event);
}

bool MenuButton::event(QEvent* e) {
  if (e->type() == QEvent::ToolTip) {
    // Plain text, shown only after the pointer rested 300 ms.
    auto* help = static_cast<QHelpEvent*>(e);
    const QPoint global = help->globalPos();
    // Passing this as the timer's context drops the call if the button is destroyed first. The
    // hover flag is read when the time is up, so a pointer that has left gets no tooltip.
    QTimer::singleShot(300, this, [this, global] {
      if (hovered_ && !plain_tooltip_.isEmpty()) QToolTip::showText(global, plain_tooltip_.toHtmlEscaped(), this);
    });
    // Reports the event as handled, so the base class does not show a tooltip at once.
    return true;
  }
  return QAbstractButton::event(e);
}

}  // namespace velmora::ui::desktop::widgets
