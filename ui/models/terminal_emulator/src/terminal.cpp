/*
 * Turns a byte stream from a remote program into a grid of styled cells. Bytes given to write go
 * to a parser built on this object, and the resulting characters, controls and sequences change
 * the current buffer, the cursor and the modes. There is a main and an alternate buffer; one
 * cursor serves whichever is active, with a saved cursor for each. Screen changes are recorded as
 * damaged rows, which the view collects with takeDamage. Answers, bells and private OSC strings
 * leave through optional hooks.
 */
#include "velmora/ui/terminal_emulator/terminal.hpp"

#include <algorithm>

#include "velmora/base/utf8.hpp"
#include "velmora/ui/terminal_emulator/char_width.hpp"

namespace velmora::ui::terminal_emulator {

namespace {

// The line-drawing set for the characters 0x5f..0x7e.
constexpr char32_t kLineDrawing[32] = {
    U'\u00a0', U'\u25c6', U'\u2592', U'\u2409', U'\u240c', U'\u240d', U'\u240a', U'\u00b0',
    U'\u00b1', U'\u2424', U'\u240b', U'\u2518', U'\u2510', U'\u250c', U'\u2514', U'\u253c',
    U'\u23ba', U'\u23bb', U'\u2500', U'\u23bc', U'\u23bd', U'\u251c', U'\u2524', U'\u2534',
    U'\u252c', U'\u2502', U'\u2264', U'\u2265', U'\u03c0', U'\u2260', U'\u00a3', U'\u00b7',
};

constexpr std::size_t kMaxOscArguments = 16;

}  // namespace

// Members are initialised in declaration order, so rows_ and cols_ have to be declared before the
// members sized from them. The main buffer gets at least a screenful of lines: maxLines 10 with 24
// rows gives 24. The alternate buffer gets exactly rows_ lines.
Terminal::Terminal(std::size_t maxLines, std::size_t rows, std::size_t cols)
    : parser_(*this),
      rows_(std::clamp<std::size_t>(rows, 1, kMaxRows)),
      cols_(std::clamp<std::size_t>(cols, 1, kMaxCols)),
      main_(std::max(maxLines, rows_), rows_, cols_),
      alt_(rows_, rows_, cols_),
      bottom_(rows_ - 1),
      tabs_(cols_),
      damage_(rows_, true) {
  // The default tab stops are columns 0, 8, 16 and so on.
  for (std::size_t x = 0; x < cols_; x += 8) tabs_[x] = true;
}

void Terminal::write(std::string_view bytes) { parser_.feed(bytes); }

// The text may be a temporary, as in the cursor position report, so a hook that keeps it must copy
// it. Without a hook the answer is dropped.
void Terminal::reply(std::string_view text) {
  if (onOutput) onOutput(text);
}

void Terminal::markAll() {
  std::fill(damage_.begin(), damage_.end(), true);
  damage_any_ = true;
}

// Hands over the flags and leaves a fresh all-false set behind, so a change is reported once. The
// vector has one entry for each row.
std::vector<bool> Terminal::takeDamage() {
  std::vector<bool> out(rows_, false);
  out.swap(damage_);
  damage_any_ = false;
  return out;
}

// Clamps the size, resizes both buffers and then brings the shared state into line with the new
// bounds. An unchanged size returns early and keeps the margins and the pending wrap.
void Terminal::resize(std::size_t rows, std::size_t cols) {
  rows = std::clamp<std::size_t>(rows, 1, kMaxRows);
  cols = std::clamp<std::size_t>(cols, 1, kMaxCols);
  if (rows == rows_ && cols == cols_) return;
  // While the alternate screen is active, cursor_ belongs to it and the main screen's row is in
  // saved_main_. Each buffer is given its own row, and the values are written back to the matching
  // cursors afterwards.
  std::size_t mainRow = alt_active_ ? saved_main_.y : cursor_.y;
  std::size_t altRow = alt_active_ ? cursor_.y : 0;
  main_.resize(rows, cols, mainRow, blankStyle());
  alt_.resize(rows, cols, altRow, blankStyle());
  cursor_.y = alt_active_ ? altRow : mainRow;
  if (alt_active_) saved_main_.y = mainRow;
  rows_ = rows;
  cols_ = cols;
  // Margins set for the old height could lie outside the new one, so the scroll region becomes the
  // whole screen again.
  top_ = 0;
  bottom_ = rows_ - 1;
  const std::size_t oldCols = tabs_.size();
  tabs_.resize(cols_);
  // Existing stops are kept and only new columns get default ones: growing from 80 to 100 columns
  // adds stops at 80, 88 and 96.
  for (std::size_t x = oldCols; x < cols_; ++x) tabs_[x] = x % 8 == 0;
  // Saved cursors are clamped too, since a restore makes one of them current and cells are indexed
  // by its position.
  for (Cursor* c : {&cursor_, &saved_main_, &saved_alt_}) {
    c->x = std::min(c->x, cols_ - 1);
    c->y = std::min(c->y, rows_ - 1);
    c->pendingWrap = false;
  }
  damage_.assign(rows_, true);
  damage_any_ = true;
}

// Sets only the general flag: the visible rows keep their content, but the view still has to learn
// that the history is gone.
void Terminal::eraseScrollbackOnly() {
  buf().eraseHistory();
  damage_any_ = true;
}

// ---- printing

void Terminal::printAscii(std::string_view run) {
  const bool graphics = cursor_.graphics[cursor_.g1Active ? 1 : 0];
  // The line-drawing set needs a translation and insert mode a shift for each character, so both
  // take the slow path through print.
  if (graphics || modes_.insert) {
    for (char c : run) print(static_cast<char32_t>(static_cast<unsigned char>(c)));
    return;
  }
  while (!run.empty()) {
    // A full row does not wrap at once. The wrap waits for the next character, so that text
    // exactly as wide as the screen adds no empty row.
    if (cursor_.pendingWrap) {
      currentLine().wrapped = true;
      carriageReturn();
      lineFeed();
    }
    // Fetched anew in each round, because the line feed above may have moved the cursor or
    // scrolled the buffer.
    Line& line = currentLine();
    const std::size_t x = cursor_.x;
    const std::size_t n = std::min(run.size(), cols_ - x);
    const std::size_t end = x + n;
    // A cell of width 0 is the right half of a wide character. Overwriting it would leave the left
    // half without a partner, so that half becomes a space in its own style.
    if (line.cells[x].width == 0 && x > 0) line.cells[x - 1] = Cell{U' ', line.cells[x - 1].style, 1};
    // The same at the other end: if the run covers the left half of a wide character, the right
    // half just after it is blanked.
    if (end < cols_ && line.cells[end].width == 0) line.cells[end] = Cell{U' ', line.cells[end].style, 1};
    if (!line.marks.empty()) line.dropMarks(x, end);
    Cell* cells = line.cells.data() + x;
    const Style style = cursor_.style;
    for (std::size_t i = 0; i < n; ++i) cells[i] = Cell{static_cast<char32_t>(static_cast<unsigned char>(run[i])), style, 1};
    markRow(cursor_.y);
    run.remove_prefix(n);
    if (end < cols_) {
      cursor_.x = end;
      last_printed_ = static_cast<unsigned char>(cells[n - 1].ch);
      continue;
    }
    cursor_.x = cols_ - 1;
    if (modes_.autowrap) {
      cursor_.pendingWrap = true;
    } else if (!run.empty()) {
      // Without wrapping every further character lands in the last column; the last one stays.
      line.cells[cols_ - 1].ch = static_cast<unsigned char>(run.back());
      run = {};
    }
    // Read back from the cell, because without autowrap the last column may have just received the
    // final character of the run.
    last_printed_ = line.cells[cols_ - 1].ch;
  }
}

// Translates through the line-drawing set if the active slot has it, then sorts by width:
// zero-width characters are attached to an earlier cell and the rest are placed by putChar.
void Terminal::print(char32_t ch) {
  if (ch >= 0x5f && ch <= 0x7e && cursor_.graphics[cursor_.g1Active ? 1 : 0]) ch = kLineDrawing[ch - 0x5f];
  int width = charWidth(ch);
  if (width == 0) {
    addMark(ch);
    return;
  }
  // Characters the C library does not know still take a cell, so that remote text is not lost from sight.
  if (width < 0) width = 1;
  putChar(ch, width);
}

// Attaches a zero-width character to the cell printed last. With a wrap pending the cursor still
// stands on that cell; otherwise it is one column to the left. At column 0 there is no cell before
// the cursor, and the mark is dropped.
void Terminal::addMark(char32_t ch) {
  std::size_t x = cursor_.x;
  if (!cursor_.pendingWrap) {
    if (x == 0) return;
    --x;
  }
  Line& line = currentLine();
  // Marks belong to the left half of a wide character. One at columns 4 and 5 leaves the cursor at
  // 6; column 5 has width 0, so the mark goes to column 4.
  if (line.cells[x].width == 0 && x > 0) --x;
  for (auto& m : line.marks) {
    if (m.first == x) {
      // A cell holds a few marks at most: a stream of them must not grow a line without end.
      if (m.second.size() < 8) m.second.push_back(ch);
      return;
    }
  }
  line.marks.emplace_back(static_cast<uint16_t>(x), std::u32string(1, ch));
  markRow(cursor_.y);
}

// Places one character of width 1 or 2. The order matters: carry out a pending wrap, make sure a
// wide character fits, make room in insert mode, and only then fetch the line and write.
void Terminal::putChar(char32_t ch, int width) {
  if (cursor_.pendingWrap) {
    if (modes_.autowrap) {
      currentLine().wrapped = true;
      carriageReturn();
      lineFeed();
    }
    cursor_.pendingWrap = false;
  }
  // On a one-column screen a wide character is stored as narrow; otherwise cols_ - 2 would wrap
  // below zero and the second half would be written past the row.
  if (width == 2 && cols_ < 2) width = 1;
  if (width == 2 && cursor_.x + 1 >= cols_) {
    if (modes_.autowrap) {
      // A wide character does not fit in the last column: it starts the next line.
      Line& line = currentLine();
      line.erase(cursor_.x, cols_, blankStyle());
      line.wrapped = true;
      carriageReturn();
      lineFeed();
    } else {
      // Without autowrap the wide character takes the last two columns of the same row.
      cursor_.x = cols_ - 2;
    }
  }
  if (modes_.insert) insertChars(static_cast<std::size_t>(width));
  // Looked up only now, since the wraps above can change the row under the cursor.
  Line& line = currentLine();
  const std::size_t x = cursor_.x;
  const std::size_t end = x + static_cast<std::size_t>(width);
  if (line.cells[x].width == 0 && x > 0) line.cells[x - 1] = Cell{U' ', line.cells[x - 1].style, 1};
  if (end < cols_ && line.cells[end].width == 0) line.cells[end] = Cell{U' ', line.cells[end].style, 1};
  if (!line.marks.empty()) line.dropMarks(x, end);
  line.cells[x] = Cell{ch, cursor_.style, static_cast<uint8_t>(width)};
  if (width == 2) line.cells[x + 1] = Cell{U' ', cursor_.style, 0};
  // Holds the character after translation. The line-drawing characters lie above 0x7e, so
  // repeating one through print does not translate it again.
  last_printed_ = ch;
  markRow(cursor_.y);
  if (end < cols_) {
    cursor_.x = end;
  } else {
    cursor_.x = cols_ - 1;
    cursor_.pendingWrap = modes_.autowrap;
  }
}

// ---- cursor and lines

void Terminal::lineFeed() {
  cursor_.pendingWrap = false;
  if (cursor_.y == bottom_) {
    buf().scrollUp(top_, bottom_, 1, blankStyle(), !alt_active_);
    markAll();
  } else if (cursor_.y + 1 < rows_) {
    ++cursor_.y;
  }
}

// Mirror of lineFeed: scrolls the region down at the top margin, and elsewhere moves up until row
// 0.
void Terminal::reverseIndex() {
  cursor_.pendingWrap = false;
  if (cursor_.y == top_) {
    buf().scrollDown(top_, bottom_, 1, blankStyle());
    markAll();
  } else if (cursor_.y > 0) {
    --cursor_.y;
  }
}

// Takes zero-based coordinates. In origin mode y counts from the top margin and cannot pass the
// bottom one: with margins 4 to 9, y 2 becomes row 6 and y 20 becomes row 9.
void Terminal::moveTo(std::size_t x, std::size_t y) {
  cursor_.pendingWrap = false;
  if (cursor_.originMode) {
    y = std::min(top_ + y, bottom_);
  }
  cursor_.x = std::min(x, cols_ - 1);
  cursor_.y = std::min(y, rows_ - 1);
}

void Terminal::clampCursor() {
  cursor_.x = std::min(cursor_.x, cols_ - 1);
  cursor_.y = std::min(cursor_.y, rows_ - 1);
}

// Modes 0 and 1 both include the cell under the cursor. Mode 3 leaves the screen alone and so
// returns before all rows are marked.
void Terminal::eraseInDisplay(uint32_t mode) {
  Buffer& b = buf();
  const Style blank = blankStyle();
  cursor_.pendingWrap = false;
  switch (mode) {
    case 0:
      b.row(cursor_.y).erase(cursor_.x, cols_, blank);
      for (std::size_t y = cursor_.y + 1; y < rows_; ++y) b.row(y).clear(cols_, blank);
      break;
    case 1:
      for (std::size_t y = 0; y < cursor_.y; ++y) b.row(y).clear(cols_, blank);
      b.row(cursor_.y).erase(0, cursor_.x + 1, blank);
      break;
    case 2:
      for (std::size_t y = 0; y < rows_; ++y) b.row(y).clear(cols_, blank);
      break;
    case 3:
      eraseScrollbackOnly();
      return;
    default:
      return;
  }
  markAll();
}

void Terminal::eraseInLine(uint32_t mode) {
  Line& line = currentLine();
  const Style blank = blankStyle();
  cursor_.pendingWrap = false;
  switch (mode) {
    case 0: line.erase(cursor_.x, cols_, blank); break;
    case 1: line.erase(0, cursor_.x + 1, blank); break;
    case 2: line.erase(0, cols_, blank); break;
    default: return;
  }
  // Modes 0 and 2 blank the end of the row, so its text no longer runs on into the next one and
  // text() must put a line break there. Mode 1 keeps the row's end beyond the cursor, and with it
  // the flag.
  if (mode != 1) line.wrapped = false;
  markRow(cursor_.y);
}

// Shifts the cells from the cursor to the right by n and fills the gap with blanks; what passes
// the last column is lost. Limiting n to the rest of the row keeps the iterators below in range.
void Terminal::insertChars(std::size_t n) {
  Line& line = currentLine();
  const std::size_t x = cursor_.x;
  n = std::min(n, cols_ - x);
  if (line.cells[x].width == 0 && x > 0) line.cells[x - 1] = Cell{U' ', line.cells[x - 1].style, 1};
  std::move_backward(line.cells.begin() + static_cast<std::ptrdiff_t>(x),
                     line.cells.end() - static_cast<std::ptrdiff_t>(n), line.cells.end());
  // Marks are stored by column apart from the cells, so they have to move along; those pushed past
  // the edge are dropped next.
  for (auto& m : line.marks) {
    if (m.first >= x) m.first = static_cast<uint16_t>(m.first + n);
  }
  line.dropMarks(cols_, SIZE_MAX);
  std::fill_n(line.cells.begin() + static_cast<std::ptrdiff_t>(x), n, Cell{U' ', blankStyle(), 1});
  // A wide character whose left half ends up in the last column has lost its right half and is
  // replaced by a space.
  if (line.cells[cols_ - 1].width == 2) line.cells[cols_ - 1] = Cell{U' ', line.cells[cols_ - 1].style, 1};
  cursor_.pendingWrap = false;
  markRow(cursor_.y);
}

// Pulls the rest of the row left over n cells and blanks the end. With 80 columns, the cursor at
// 10 and n 3, marks at 10 to 12 are dropped, a mark at 20 moves to 17, and columns 77 to 79 become
// blank.
void Terminal::deleteChars(std::size_t n) {
  Line& line = currentLine();
  const std::size_t x = cursor_.x;
  n = std::min(n, cols_ - x);
  line.dropMarks(x, x + n);
  // Both edges of the removed range may cut through a wide character; the half that stays is
  // blanked before the cells move.
  if (line.cells[x].width == 0 && x > 0) line.cells[x - 1] = Cell{U' ', line.cells[x - 1].style, 1};
  if (x + n < cols_ && line.cells[x + n].width == 0) line.cells[x + n] = Cell{U' ', line.cells[x + n].style, 1};
  std::move(line.cells.begin() + static_cast<std::ptrdiff_t>(x + n), line.cells.end(),
            line.cells.begin() + static_cast<std::ptrdiff_t>(x));
  for (auto& m : line.marks) {
    if (m.first >= x + n) m.first = static_cast<uint16_t>(m.first - n);
  }
  std::fill(line.cells.end() - static_cast<std::ptrdiff_t>(n), line.cells.end(), Cell{U' ', blankStyle(), 1});
  cursor_.pendingWrap = false;
  markRow(cursor_.y);
}

// Scrolls only the part of the region from the cursor down, so the rows above stay put. Outside
// the margins it does nothing.
void Terminal::insertLines(std::size_t n) {
  if (cursor_.y < top_ || cursor_.y > bottom_) return;
  buf().scrollDown(cursor_.y, bottom_, n, blankStyle());
  carriageReturn();
  markAll();
}

void Terminal::deleteLines(std::size_t n) {
  if (cursor_.y < top_ || cursor_.y > bottom_) return;
  // The last argument is false even on the main screen, unlike in lineFeed, because these lines
  // are deleted from the middle of the text and not scrolled off.
  buf().scrollUp(cursor_.y, bottom_, n, blankStyle(), false);
  carriageReturn();
  markAll();
}

void Terminal::saveCursor() { (alt_active_ ? saved_alt_ : saved_main_) = cursor_; }

// If nothing was saved, this gives a default cursor. The clamp keeps the position inside the
// screen.
void Terminal::restoreCursor() {
  cursor_ = alt_active_ ? saved_alt_ : saved_main_;
  clampCursor();
}

// Changes the active buffer, which also changes what buf() and the cursor slots refer to. When the
// screen asked for is already active, only the clearing of the alternate one can still happen.
void Terminal::switchScreen(bool alt, bool clearAlt, bool save) {
  if (alt == alt_active_) {
    if (alt && clearAlt) {
      for (std::size_t y = 0; y < rows_; ++y) alt_.row(y).clear(cols_, blankStyle());
      markAll();
    }
    return;
  }
  if (alt) {
    // saveCursor picks its slot by alt_active_, so it must run before the flag is set; for the
    // same reason the restore below runs after the flag is cleared.
    if (save) saveCursor();
    alt_active_ = true;
    if (clearAlt) {
      for (std::size_t y = 0; y < rows_; ++y) alt_.row(y).clear(cols_, blankStyle());
    }
  } else {
    alt_active_ = false;
    if (save) restoreCursor();
  }
  markAll();
}

// Clears the visible rows of both buffers, not just the active one, with the default style and not
// the cursor's. Both saved cursors return to their defaults as well.
void Terminal::fullReset() {
  alt_active_ = false;
  cursor_ = Cursor{};
  saved_main_ = saved_alt_ = Cursor{};
  modes_ = Modes{};
  top_ = 0;
  bottom_ = rows_ - 1;
  std::fill(tabs_.begin(), tabs_.end(), false);
  for (std::size_t x = 0; x < cols_; x += 8) tabs_[x] = true;
  for (std::size_t y = 0; y < rows_; ++y) {
    main_.row(y).clear(cols_, Style{});
    alt_.row(y).clear(cols_, Style{});
  }
  markAll();
}

// ---- controls

void Terminal::execute(uint8_t control) {
  switch (control) {
    case 0x07:
      if (onBell) onBell();
      break;
    case 0x08:
      if (cursor_.x > 0 && !cursor_.pendingWrap) --cursor_.x;
      else if (cursor_.pendingWrap && cursor_.x > 0) --cursor_.x;
      cursor_.pendingWrap = false;
      break;
    case 0x09: {
      // The search starts one column on, so that a stop under the cursor does not hold it: with
      // default stops, column 8 goes to 16. Without a further stop the cursor goes to the last
      // column.
      std::size_t x = cursor_.x + 1;
      while (x < cols_ && !tabs_[x]) ++x;
      cursor_.x = std::min(x, cols_ - 1);
      cursor_.pendingWrap = false;
      break;
    }
    case 0x0a:
    case 0x0b:
    case 0x0c:
      lineFeed();
      if (modes_.newline) carriageReturn();
      break;
    case 0x0d:
      carriageReturn();
      break;
    case 0x0e:
      // Shift-out and shift-in only choose which of the two character set slots print consults;
      // the slots are filled in escDispatch.
      cursor_.g1Active = true;
      break;
    case 0x0f:
      cursor_.g1Active = false;
      break;
    default:
      break;
  }
}

void Terminal::escDispatch(std::string_view intermediates, char final) {
  if (intermediates.empty()) {
    switch (final) {
      case '7': saveCursor(); break;
      case '8': restoreCursor(); break;
      case 'D': lineFeed(); break;
      case 'E': carriageReturn(); lineFeed(); break;
      case 'M': reverseIndex(); break;
      case 'H': tabs_[cursor_.x] = true; break;
      case 'c': fullReset(); break;
      default: break;
    }
    return;
  }
  if (intermediates.size() != 1) return;
  const char i = intermediates[0];
  if (i == '(' || i == ')') {
    // Final '0' selects line drawing for the slot; other finals put it back to plain characters.
    cursor_.graphics[i == '(' ? 0 : 1] = final == '0';
  } else if (i == '#' && final == '8') {
    for (std::size_t y = 0; y < rows_; ++y) {
      Line& line = buf().row(y);
      // The clear comes first, so that the loop only has to replace the character of each cell.
      line.clear(cols_, Style{});
      for (Cell& c : line.cells) c.ch = U'E';
    }
    moveTo(0, 0);
    markAll();
  }
}

// Sorts by intermediates, then by leader, and last by the final byte. Combinations that are not
// listed are ignored without an answer.
void Terminal::csiDispatch(char leader, const CsiParams& p, std::string_view intermediates, char final) {
  if (!intermediates.empty()) {
    if (leader == 0 && intermediates == "!" && final == 'p') {
      // Soft reset: modes and margins, not the screen.
      modes_.insert = false;
      modes_.autowrap = true;
      modes_.cursorVisible = true;
      modes_.appCursorKeys = false;
      cursor_.originMode = false;
      cursor_.style = Style{};
      cursor_.graphics[0] = cursor_.graphics[1] = false;
      cursor_.g1Active = false;
      top_ = 0;
      bottom_ = rows_ - 1;
      // A later restore thus gives a default cursor, while the current position is left as it is.
      saved_main_ = saved_alt_ = Cursor{};
    }
    return;
  }
  if (leader == '?') {
    if (final == 'h' || final == 'l') setMode(leader, p, final == 'h');
    else if (final == 'J') eraseInDisplay(p.value_or(0, 0));
    else if (final == 'K') eraseInLine(p.value_or(0, 0));
    return;
  }
  if (leader == '>') {
    if (final == 'c' && p.value_or(0, 0) == 0) reply("\x1b[>0;10;0c");
    return;
  }
  if (leader != 0) return;
  const std::size_t n = p.count_or(0, 1);
  switch (final) {
    case '@': insertChars(n); break;
    case 'A': {
      // Movement stops at the top margin only when it starts at or below it. With the margin at
      // row 5, going up 10 from row 8 ends at 5, but from row 3 at 0. Moving down treats the
      // bottom margin the same way.
      const std::size_t stop = cursor_.y >= top_ ? top_ : 0;
      cursor_.y = cursor_.y - std::min(n, cursor_.y - stop);
      cursor_.pendingWrap = false;
      break;
    }
    case 'B':
    case 'e': {
      const std::size_t stop = cursor_.y <= bottom_ ? bottom_ : rows_ - 1;
      cursor_.y = std::min(cursor_.y + n, stop);
      cursor_.pendingWrap = false;
      break;
    }
    case 'C':
    case 'a':
      cursor_.x = std::min(cursor_.x + n, cols_ - 1);
      cursor_.pendingWrap = false;
      break;
    case 'D':
      cursor_.x -= std::min(n, cursor_.x);
      cursor_.pendingWrap = false;
      break;
    case 'E':
    case 'F': {
      if (final == 'E') {
        const std::size_t stop = cursor_.y <= bottom_ ? bottom_ : rows_ - 1;
        cursor_.y = std::min(cursor_.y + n, stop);
      } else {
        const std::size_t stop = cursor_.y >= top_ ? top_ : 0;
        cursor_.y = cursor_.y - std::min(n, cursor_.y - stop);
      }
      carriageReturn();
      break;
    }
    case 'G':
    case '`':
      cursor_.x = std::min(n - 1, cols_ - 1);
      cursor_.pendingWrap = false;
      break;
    case 'H':
    case 'f':
      // The parameters are row first and column second, counted from 1; moveTo takes x first,
      // counted from 0.
      moveTo(p.count_or(1, 1) - 1, p.count_or(0, 1) - 1);
      break;
    case 'I':
      for (std::size_t i = 0; i < n && cursor_.x + 1 < cols_; ++i) execute(0x09);
      break;
    case 'Z':
      for (std::size_t i = 0; i < n && cursor_.x > 0; ++i) {
        // Steps at least once, so a stop under the cursor does not count; column 0 ends the search
        // even without a stop.
        do --cursor_.x; while (cursor_.x > 0 && !tabs_[cursor_.x]);
      }
      cursor_.pendingWrap = false;
      break;
    case 'J': eraseInDisplay(p.value_or(0, 0)); break;
    case 'K': eraseInLine(p.value_or(0, 0)); break;
    case 'L': insertLines(n); break;
    case 'M': deleteLines(n); break;
    case 'P': deleteChars(n); break;
    case 'S':
      buf().scrollUp(top_, bottom_, n, blankStyle(), !alt_active_);
      markAll();
      break;
    case 'T':
      buf().scrollDown(top_, bottom_, n, blankStyle());
      markAll();
      break;
    case 'X':
      currentLine().erase(cursor_.x, cursor_.x + n, blankStyle());
      cursor_.pendingWrap = false;
      markRow(cursor_.y);
      break;
    case 'b':
      if (last_printed_ != 0) {
        // A huge count is limited to one screen's worth of cells, 1920 on 80 by 24.
        const std::size_t times = std::min(n, rows_ * cols_);
        for (std::size_t i = 0; i < times; ++i) print(last_printed_);
      }
      break;
    case 'c':
      if (p.value_or(0, 0) == 0) reply("\x1b[?1;2c");
      break;
    case 'd':
      moveTo(cursor_.x, n - 1);
      break;
    case 'g':
      if (p.value_or(0, 0) == 0) tabs_[cursor_.x] = false;
      else if (p.value_or(0, 0) == 3) std::fill(tabs_.begin(), tabs_.end(), false);
      break;
    case 'h':
    case 'l':
      setMode(0, p, final == 'h');
      break;
    case 'm':
      selectGraphicRendition(p);
      break;
    case 'n': {
      const uint32_t what = p.value_or(0, 0);
      if (what == 5) {
        reply("\x1b[0n");
      } else if (what == 6) {
        // In origin mode the row is reported relative to the top margin, matching moveTo: with the
        // margin at row 4, row 6 is reported as 3.
        const std::size_t row = cursor_.originMode ? cursor_.y - std::min(cursor_.y, top_) : cursor_.y;
        reply("\x1b[" + std::to_string(row + 1) + ";" + std::to_string(cursor_.x + 1) + "R");
      }
      break;
    }
    case 'r': {
      // Turns the one-based margins into zero-based inclusive ones: "5;30" on 24 rows gives 4 and
      // 23. A region needs at least two rows; otherwise the old margins stay and the cursor does
      // not move.
      const std::size_t top = p.count_or(0, 1) - 1;
      const std::size_t bottom = std::min<std::size_t>(p.count_or(1, static_cast<uint32_t>(rows_)), rows_) - 1;
      if (top < bottom) {
        top_ = top;
        bottom_ = bottom;
        moveTo(0, 0);
      }
      break;
    }
    case 's':
      if (p.count == 0) saveCursor();
      break;
    case 'u':
      if (p.count == 0) restoreCursor();
      break;
    default:
      break;  // window operations ('t') and the rest are not acted on
  }
}

// One sequence may carry several modes, applied in order. An empty list runs once with mode 0,
// which changes nothing.
void Terminal::setMode(char leader, const CsiParams& p, bool on) {
  for (std::size_t i = 0; i < std::max<std::size_t>(p.count, 1); ++i) {
    const uint32_t mode = p.value_or(i, 0);
    if (leader == '?') {
      setPrivateMode(mode, on);
    } else if (mode == 4) {
      modes_.insert = on;
    } else if (mode == 20) {
      modes_.newline = on;
    }
  }
}

void Terminal::setPrivateMode(uint32_t mode, bool on) {
  switch (mode) {
    case 1: modes_.appCursorKeys = on; break;
    case 5:
      modes_.reverseVideo = on;
      // The flag concerns the look of the whole screen, so all rows are redrawn although no cell
      // changes.
      markAll();
      break;
    case 6:
      // Must be set before moveTo, which reads it to decide whether home is the top margin or row
      // 0.
      cursor_.originMode = on;
      moveTo(0, 0);
      break;
    case 7: modes_.autowrap = on; if (!on) cursor_.pendingWrap = false; break;
    case 9: modes_.mouse = on ? MouseMode::clickOnly : MouseMode::none; break;
    case 25: modes_.cursorVisible = on; markRow(cursor_.y); break;
    case 47: switchScreen(on, false, false); break;
    case 1047:
      if (on) {
        switchScreen(true, false, false);
      } else {
        // Clears the alternate screen on the way out, whereas 1049 clears it on the way in and
        // also saves and restores the cursor.
        if (alt_active_) {
          for (std::size_t y = 0; y < rows_; ++y) alt_.row(y).clear(cols_, blankStyle());
        }
        switchScreen(false, false, false);
      }
      break;
    case 1048:
      if (on) saveCursor(); else restoreCursor();
      break;
    case 1049: switchScreen(on, true, true); break;
    // The mouse modes share one field: switching one on replaces another, and switching one off
    // ends mouse reporting whichever was set.
    case 1000: modes_.mouse = on ? MouseMode::upDownScroll : MouseMode::none; break;
    case 1002: modes_.mouse = on ? MouseMode::upDownScrollDrag : MouseMode::none; break;
    case 1003: modes_.mouse = on ? MouseMode::upDownScrollMove : MouseMode::none; break;
    case 1005:
    case 1006:
    case 1015: {
      const MouseReportMode form = mode == 1005 ? MouseReportMode::utf8
                                   : mode == 1006 ? MouseReportMode::sgr
                                                  : MouseReportMode::urxvt;
      if (on) modes_.mouseReport = form;
      else if (modes_.mouseReport == form) modes_.mouseReport = MouseReportMode::normal;
      break;
    }
    case 2004: modes_.bracketedPaste = on; break;
    default: break;
  }
}

// Applies the parameters from left to right to the cursor's style, so later ones build on earlier
// ones; "1;0;3" ends as italic only. Cells already printed are not changed.
void Terminal::selectGraphicRendition(const CsiParams& p) {
  Style& s = cursor_.style;
  if (p.count == 0) {
    s = Style{};
    return;
  }
  for (std::size_t i = 0; i < p.count; ++i) {
    if (p.isSub(i)) continue;  // sub-parameters are read with the parameter they belong to
    const uint32_t v = p.value_or(i, 0);
    std::size_t subs = 0;
    while (p.isSub(i + 1 + subs)) ++subs;
    switch (v) {
      case 0: s = Style{}; break;
      case 1: s.attrs |= attr::kBold; break;
      case 2: s.attrs |= attr::kFaint; break;
      case 3: s.attrs |= attr::kItalic; break;
      case 4:
        // "4:0" switches the underline off; "4" alone or with another sub-parameter, such as
        // "4:3", switches it on.
        if (subs > 0 && p.value_or(i + 1, 1) == 0) s.attrs &= static_cast<uint16_t>(~attr::kUnderline);
        else s.attrs |= attr::kUnderline;
        break;
      case 5:
      case 6: s.attrs |= attr::kBlink; break;
      case 7: s.attrs |= attr::kReverse; break;
      case 8: s.attrs |= attr::kConceal; break;
      case 9: s.attrs |= attr::kStrike; break;
      case 21: s.attrs |= attr::kUnderline; break;
      case 22: s.attrs &= static_cast<uint16_t>(~(attr::kBold | attr::kFaint)); break;
      case 23: s.attrs &= static_cast<uint16_t>(~attr::kItalic); break;
      case 24: s.attrs &= static_cast<uint16_t>(~attr::kUnderline); break;
      case 25: s.attrs &= static_cast<uint16_t>(~attr::kBlink); break;
      case 27: s.attrs &= static_cast<uint16_t>(~attr::kReverse); break;
      case 28: s.attrs &= static_cast<uint16_t>(~attr::kConceal); break;
      case 29: s.attrs &= static_cast<uint16_t>(~attr::kStrike); break;
      case 39: s.fg = Color{}; break;
      case 49: s.bg = Color{}; break;
      case 38:
      case 48: {
        Color& target = v == 38 ? s.fg : s.bg;
        if (subs > 0) {
          // 38:5:n, 38:2:r:g:b or 38:2:space:r:g:b
          const uint32_t kind = p.value_or(i + 1, 0);
          if (kind == 5 && subs >= 2) {
            // Limited before the cast, as 256 would otherwise become 0.
            target = Color::palette(static_cast<uint8_t>(std::min<uint32_t>(p.value_or(i + 2, 0), 255)));
          } else if (kind == 2 && subs >= 4) {
            // With five or more sub-parameters a colour space comes before red and is skipped:
            // "38:2:r:g:b" has four and starts at i + 2, the longer form at i + 3.
            const std::size_t at = i + 2 + (subs >= 5 ? 1 : 0);
            target = Color::rgb(static_cast<uint8_t>(std::min<uint32_t>(p.value_or(at, 0), 255)),
                                static_cast<uint8_t>(std::min<uint32_t>(p.value_or(at + 1, 0), 255)),
                                static_cast<uint8_t>(std::min<uint32_t>(p.value_or(at + 2, 0), 255)));
          }
          i += subs;
          break;
        }
        const uint32_t kind = p.value_or(i + 1, 0);
        // The semicolon form takes its values from the following parameters, so they must exist
        // and be stepped over; in "38;5;1" the 1 is a palette index and not bold.
        if (kind == 5 && i + 2 < p.count) {
          target = Color::palette(static_cast<uint8_t>(std::min<uint32_t>(p.value_or(i + 2, 0), 255)));
          i += 2;
        } else if (kind == 2 && i + 4 < p.count) {
          target = Color::rgb(static_cast<uint8_t>(std::min<uint32_t>(p.value_or(i + 2, 0), 255)),
                              static_cast<uint8_t>(std::min<uint32_t>(p.value_or(i + 3, 0), 255)),
                              static_cast<uint8_t>(std::min<uint32_t>(p.value_or(i + 4, 0), 255)));
          i += 4;
        } else {
          i = p.count;  // an extended colour without its values ends the list
        }
        break;
      }
      default:
        // The basic codes map to palette entries 0 to 7 and the bright ones to 8 to 15, so 31
        // gives 1 and 91 gives 9.
        if (v >= 30 && v <= 37) s.fg = Color::palette(static_cast<uint8_t>(v - 30));
        else if (v >= 40 && v <= 47) s.bg = Color::palette(static_cast<uint8_t>(v - 40));
        else if (v >= 90 && v <= 97) s.fg = Color::palette(static_cast<uint8_t>(v - 90 + 8));
        else if (v >= 100 && v <= 107) s.bg = Color::palette(static_cast<uint8_t>(v - 100 + 8));
        break;
    }
    i += subs;
  }
}

// Splits the string at semicolons into a code and its arguments. A code alone gives no arguments,
// while a code followed by a bare semicolon gives one empty argument.
void Terminal::oscDispatch(std::string_view text) {
  const std::size_t semi = text.find(';');
  const std::string_view code = text.substr(0, semi);
  // Titles are the view's own business and nothing is reported back; the rest goes to the hook.
  if (code == "0" || code == "1" || code == "2" || !onPrivateOsc) return;
  std::vector<std::string> arguments;
  if (semi != std::string_view::npos) {
    std::string_view rest = text.substr(semi + 1);
    while (true) {
      // Once 15 arguments are stored, the sixteenth takes the whole rest, semicolons included, so
      // the list stays bounded and no text is lost.
      const std::size_t next = arguments.size() + 1 == kMaxOscArguments ? std::string_view::npos : rest.find(';');
      arguments.emplace_back(rest.substr(0, next));
      if (next == std::string_view::npos) break;
      rest.remove_prefix(next + 1);
    }
  }
  onPrivateOsc(code, arguments);
}

// Collects the text between two positions of the active buffer as UTF-8. The first and last lines
// are cut at the given columns and those between are taken whole. A start beyond the last line
// gives an empty string.
std::string Terminal::text(std::size_t fromLine, std::size_t fromCol, std::size_t toLine, std::size_t toCol) const {
  const Buffer& b = buffer();
  std::string out;
  if (b.lineCount() == 0) return out;
  toLine = std::min(toLine, b.lineCount() - 1);
  for (std::size_t i = fromLine; i <= toLine; ++i) {
    const Line& line = b.line(i);
    const std::size_t from = i == fromLine ? fromCol : 0;
    const std::size_t to = i == toLine ? toCol : line.cells.size();
    const bool last = i == toLine;
    for (char32_t ch : line.text(from, to, !line.wrapped || last)) velmora::append_utf8(out, ch);
    // A row that wrapped runs on into the next without a break, so a long line shown on two rows
    // comes back as one.
    if (!last && !line.wrapped) out.push_back('\n');
  }
  return out;
}

}  // namespace velmora::ui::terminal_emulator
