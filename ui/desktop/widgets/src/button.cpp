#include "velmora/ui/desktop/widgets/button.hpp"

#include <QEnterEvent>
#include <QFontMetrics>
#include <QPainter>
#include <QPainterPath>

namespace velmora::ui::desktop::widgets {

namespace {
constexpr int kPadding = 8;
constexpr int kMargin = 12;
constexpr int kLargest = 20;
constexpr int kSmallest = 12;
}  // namespace

FixedWidthButton::FixedWidthButton(std::function<void()> onTap, QString text, QWidget* parent) : QAbstractButton(parent) {
  setText(text);
  setFixedWidth(kWidth);
  setCursor(Qt::PointingHandCursor);
  if (onTap) connect(this, &QAbstractButton::clicked, this, [onTap] { onTap(); });
  // Pressed and released redraw the border and fill.
  connect(this, &QAbstractButton::pressed, this, qOverload<>(&QWidget::update));
  connect(this, &QAbstractButton::released, this, qOverload<>(&QWidget::update));
}

QColor FixedWidthButton::borderColour() const {
  if (isDown()) return QColor(0xFF0071FF);
  if (hovered_) return QColor(0xFF999999);
  return QColor(Qt::white);
}

QColor FixedWidthButton::fillColour() const { return isDown() ? QColor(0xFF0071FF) : QColor(Qt::transparent); }

int FixedWidthButton::fontPixelSize() const {
  const int room = kWidth - 2 * kPadding - 2 * kMargin;
  QFont f = font();
  for (int size = kLargest; size > kSmallest; --size) {
    f.setPixelSize(size);
    if (QFontMetrics(f).horizontalAdvance(text()) <= room) return size;
  }
  return kSmallest;
}

QSize FixedWidthButton::sizeHint() const {
  QFont f = font();
  f.setPixelSize(kLargest);
  return QSize(kWidth, QFontMetrics(f).height() + 2 * kPadding);
}

void FixedWidthButton::paintEvent(QPaintEvent*) {
  QPainter painter(this);
  painter.setRenderHint(QPainter::Antialiasing);
  QPainterPath path;
  path.addRoundedRect(QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5), 10, 10);
  painter.fillPath(path, fillColour());
  painter.setPen(QPen(borderColour(), 1));
  painter.drawPath(path);
  QFont f = font();
  f.setPixelSize(fontPixelSize());
  painter.setFont(f);
  painter.setPen(Qt::white);
  const QRect inner = rect().adjusted(kPadding + kMargin, kPadding, -kPadding - kMargin, -kPadding);
  const QString shown = QFontMetrics(f).elidedText(text(), Qt::ElideRight, inner.width());
  painter.drawText(inner, Qt::AlignCenter | Qt::TextSingleLine, shown);
}

void FixedWidthButton::enterEvent(QEnterEvent* event) {
  hovered_ = true;
  update();
  QAbstractButton::enterEvent(event);
}

void FixedWidthButton::leaveEvent(QEvent* event) {
  hovered_ = false;
  update();
  QAbstractButton::leaveEvent(event);
}

}  // namespace velmora::ui::desktop::widgets
