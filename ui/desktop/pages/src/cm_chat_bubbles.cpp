#include "velmora/ui/desktop/pages/cm_chat_bubbles.hpp"

#include <QDateTime>
#include <QLocale>
#include <QPainter>
#include <QPainterPath>
#include <cmath>

#include "velmora/ui/desktop/widgets/velmora_theme.hpp"

namespace velmora::ui::desktop::pages {

namespace {

constexpr int kPadding = 8;
constexpr int kRowGap = 4;

QFont time_font(const QFont& base) {
  QFont f = base;
  f.setPointSizeF(std::max(6.0, base.pointSizeF() * 0.8));
  return f;
}

}  // namespace

QDate chatDay(int64_t createdMs) { return QDateTime::fromMSecsSinceEpoch(createdMs).date(); }

QString chatDaySeparator(const QDate& day, bool product) {
  if (product) return QStringLiteral("%1月%2日").arg(day.month()).arg(day.day());
  return QLocale().toString(day, QLocale::ShortFormat);
}

QString chatTimeText(int64_t createdMs, bool product) {
  const QTime time = QDateTime::fromMSecsSinceEpoch(createdMs).time();
  const QString minutes = QStringLiteral("%1").arg(time.minute(), 2, 10, QLatin1Char('0'));
  const QString hours = product ? QStringLiteral("%1").arg(time.hour(), 2, 10, QLatin1Char('0')) : QString::number(time.hour());
  return hours + QLatin1Char(':') + minutes;
}

ChatBubbleDelegate::ChatBubbleDelegate(bool product, QObject* parent) : QStyledItemDelegate(parent), product_(product) {}

int ChatBubbleDelegate::maxBubbleWidth(int width) const {
  return static_cast<int>(std::floor(width * (product_ ? 0.78 : 0.70)));
}

QRect ChatBubbleDelegate::textRect(const QStyleOptionViewItem& option, const QString& text) const {
  const int inner = std::max(1, maxBubbleWidth(option.rect.width()) - 2 * kPadding);
  return option.fontMetrics.boundingRect(QRect(0, 0, inner, 100000), Qt::TextWordWrap, text);
}

QSize ChatBubbleDelegate::sizeHint(const QStyleOptionViewItem& option, const QModelIndex& index) const {
  const QString text = index.data(Qt::DisplayRole).toString();
  if (index.data(kChatSeparatorRole).toBool()) return QSize(option.rect.width(), option.fontMetrics.height() + 12);
  const QRect body = textRect(option, text);
  const int time_height = QFontMetrics(time_font(option.font)).height();
  return QSize(option.rect.width(), body.height() + time_height + 2 * kPadding + kRowGap + 2);
}

void ChatBubbleDelegate::paint(QPainter* painter, const QStyleOptionViewItem& option, const QModelIndex& index) const {
  painter->save();
  painter->setRenderHint(QPainter::Antialiasing);
  const QString text = index.data(Qt::DisplayRole).toString();
  // The list's own palette tells the window's appearance: the product ink is the theme's, dark or light.
  const widgets::VelmoraPalette palette = option.widget != nullptr
                                              ? widgets::VelmoraPalette::around(*option.widget)
                                              : widgets::VelmoraPalette::of(common::Brightness::light);
  if (index.data(kChatSeparatorRole).toBool()) {
    painter->setPen(QColor::fromRgba(palette.muted));
    painter->drawText(option.rect, Qt::AlignCenter, text);
    painter->restore();
    return;
  }
  const bool outgoing = index.data(kChatOutgoingRole).toBool();
  const QString time = index.data(kChatTimeRole).toString();
  const QRect body = textRect(option, text);
  const QFont small = time_font(option.font);
  const QFontMetrics small_metrics(small);
  const int width = std::max(body.width(), small_metrics.horizontalAdvance(time)) + 2 * kPadding;
  const int height = body.height() + small_metrics.height() + 2 * kPadding + 2;
  const int left = outgoing ? option.rect.right() - width - 4 : option.rect.left() + 4;
  const QRect bubble(left, option.rect.top() + kRowGap / 2, width, height);
  QColor fill;
  QColor ink;
  if (product_) {
    fill = outgoing ? QColor::fromRgba(palette.primary) : QColor::fromRgba(palette.muted);
    fill.setAlphaF(outgoing ? 0.085 : 0.06);
    ink = QColor::fromRgba(palette.onSurface);
  } else {
    fill = outgoing ? QColor(0xFF0071FF) : QColor(0xFF607D8B);
    ink = Qt::white;
  }
  QPainterPath path;
  path.addRoundedRect(QRectF(bubble), 10, 10);
  painter->fillPath(path, fill);
  painter->setPen(ink);
  const QRect text_area(bubble.left() + kPadding, bubble.top() + kPadding, body.width(), body.height());
  painter->drawText(text_area, Qt::TextWordWrap, text);
  painter->setFont(small);
  QColor dim = ink;
  dim.setAlphaF(0.7);
  painter->setPen(dim);
  painter->drawText(QRect(bubble.left() + kPadding, text_area.bottom() + 2, width - 2 * kPadding, small_metrics.height()),
                    Qt::AlignLeft, time);
  painter->restore();
}

}  // namespace velmora::ui::desktop::pages
