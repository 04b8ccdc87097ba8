#pragma once
// How many cells a character takes, as the C library's wcwidth says under a UTF-8 locale: 0 for combining marks
// and other zero-width characters, 2 for wide (East Asian, emoji) ones, 1 otherwise, -1 for controls and
// unassigned characters. The answers are read once from the C library into a table, so no locale of the process is
// changed and every thread gets the same answers.

namespace velmora::ui::terminal_emulator {

int charWidth(char32_t ch);

}  // namespace velmora::ui::terminal_emulator
