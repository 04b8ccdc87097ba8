#pragma once
// How the connection manager's chat draws its rows: message bubbles (the text and under it the time) at most a share
// of the list's width, the own messages at the end, and day separators between messages of different days. The
// product look tints the own bubbles with its primary colour; the standard look draws white text on the accent
// colour (own) or blue-grey. Texts come from the other side and are drawn as plain text. UI thread only.

#include <QDate>
#include <QStyledItemDelegate>
#include <cstdint>
#include <string>

namespace velmora::ui::desktop::pages {

// The item data a chat row carries besides its text.
inline constexpr int kChatOutgoingRole = Qt::UserRole;
inline constexpr int kChatTimeRole = Qt::UserRole + 1;
inline constexpr int kChatSeparatorRole = Qt::UserRole + 2;

// The local day of a wall-clock time in ms since the epoch.
QDate chatDay(int64_t createdMs);
// A day separator: "M月D日" without leading zeros in the product, the locale's short date otherwise.
QString chatDaySeparator(const QDate& day, bool product);
// A message's time: "HH:MM" in the product, the hour without a leading zero otherwise ("9:05").
QString chatTimeText(int64_t createdMs, bool product);

class ChatBubbleDelegate final : public QStyledItemDelegate {
 public:
  explicit ChatBubbleDelegate(bool product, QObject* parent = nullptr);
  void paint(QPainter* painter, const QStyleOptionViewItem& option, const QModelIndex& index) const override;
  QSize sizeHint(const QStyleOptionViewItem& option, const QModelIndex& index) const override;
  // The widest a bubble may be in a list of `width`.
  int maxBubbleWidth(int width) const;

 private:
  QRect textRect(const QStyleOptionViewItem& option, const QString& text) const;
  bool product_;
};

}  // namespace velmora::ui::desktop::pages
