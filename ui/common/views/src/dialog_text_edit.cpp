/*
 * Converts cursor positions between UTF-8 bytes and UTF-16 units by re-encoding the text before
 * them, and trims over-long entries in place.
 */
#include "dialog_text_edit.hpp"

#include <QPlainTextEdit>
#include <QTextCursor>
#include <algorithm>

namespace velmora::ui::common::views::detail {

std::string utf8_prefix_bytes(const QString& text, int utf16_pos) {
  return text.left(utf16_pos).toStdString();
}

int utf16_pos_of(const std::string& text, std::size_t byte_pos) {
  return static_cast<int>(QString::fromStdString(text.substr(0, std::min(byte_pos, text.size()))).size());
}

void limit_plain_text(QPlainTextEdit& edit, int max_length) {
  const QString text = edit.toPlainText();
  const int excess = static_cast<int>(text.size()) - max_length;
  if (excess <= 0) return;
  const int cursor_at = edit.textCursor().position();
  // With 12 units, a limit of 10 and the cursor at 5, units 3 and 4 go; at 1, too few precede it,
  // so the last two go.
  int end = cursor_at >= excess ? cursor_at : static_cast<int>(text.size());
  int start = end - excess;
  // Taking the whole pair leaves the text one unit under the limit.
  if (start > 0 && text.at(start).isLowSurrogate() && text.at(start - 1).isHighSurrogate()) --start;
  QTextCursor cut = edit.textCursor();
  cut.setPosition(start);
  cut.setPosition(end, QTextCursor::KeepAnchor);
  cut.removeSelectedText();
  edit.setTextCursor(cut);
}

}  // namespace velmora::ui::common::views::detail
