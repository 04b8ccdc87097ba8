#pragma once
// Between the dialog's text controllers (UTF-8, byte positions) and Qt's editors (UTF-16, code-unit positions).

#include <QString>
#include <cstddef>
#include <string>

class QPlainTextEdit;

namespace velmora::ui::common::views::detail {

// The UTF-8 bytes of the first `utf16_pos` code units of `text`.
std::string utf8_prefix_bytes(const QString& text, int utf16_pos);
// The UTF-16 position of the byte position `byte_pos` of `text` (the end when past it).
int utf16_pos_of(const std::string& text, std::size_t byte_pos);
// Cuts a multi-line entry back to `max_length` UTF-16 code units by removing the units just before the cursor (what
// the last edit put there), never half of a surrogate pair; the cursor stays where the kept text ends.
void limit_plain_text(QPlainTextEdit& edit, int max_length);

}  // namespace velmora::ui::common::views::detail
