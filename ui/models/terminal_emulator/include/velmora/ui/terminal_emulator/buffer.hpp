#pragma once
// The lines of one screen of the terminal: a ring holding at most `maxLines` lines, the last `rows` of them being
// the screen and the ones before the history. Scrolling the whole screen up moves its top line into the history
// (the oldest line leaves the ring once it is full, its storage reused for the new line); a scroll region that
// does not cover the whole screen only moves the lines inside it.

#include <cstddef>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace velmora::ui::terminal_emulator {

// A colour: the default one, one of the 256 palette entries, or a direct RGB value.
struct Color {
  enum Kind : uint8_t { kDefault = 0, kPalette = 1, kRgb = 2 };
  uint32_t raw = 0;  // kind << 24 | value

  static constexpr Color palette(uint8_t index) { return Color{uint32_t{kPalette} << 24 | index}; }
  static constexpr Color rgb(uint8_t r, uint8_t g, uint8_t b) {
    return Color{uint32_t{kRgb} << 24 | uint32_t{r} << 16 | uint32_t{g} << 8 | b};
  }
  constexpr Kind kind() const { return static_cast<Kind>(raw >> 24); }
  constexpr uint32_t value() const { return raw & 0xffffff; }
  friend constexpr bool operator==(Color, Color) = default;
};

namespace attr {
constexpr uint16_t kBold = 1, kFaint = 2, kItalic = 4, kUnderline = 8, kBlink = 16, kReverse = 32, kConceal = 64,
                   kStrike = 128;
}

struct Style {
  Color fg, bg;
  uint16_t attrs = 0;
  friend bool operator==(const Style&, const Style&) = default;
};

struct Cell {
  char32_t ch = U' ';
  Style style;
  // 1 for a narrow character, 2 for the first cell of a wide one, 0 for the cell a wide character covers.
  uint8_t width = 1;
};

struct Line {
  std::vector<Cell> cells;
  // Combining marks that follow the character of a cell (rare: kept apart so that cells stay small).
  std::vector<std::pair<uint16_t, std::u32string>> marks;
  // The line continues on the next one (the text was wrapped at the right margin).
  bool wrapped = false;

  void clear(std::size_t cols, const Style& blank);
  void erase(std::size_t from, std::size_t to, const Style& blank);  // cells [from, to)
  void dropMarks(std::size_t from, std::size_t to);
  const std::u32string* marksOf(std::size_t col) const;
  // The line's characters (marks after their characters, a wide character once); trailing blanks dropped when asked.
  std::u32string text(std::size_t from, std::size_t to, bool trimRight) const;
};

class Buffer {
 public:
  Buffer(std::size_t maxLines, std::size_t rows, std::size_t cols);

  std::size_t rows() const { return rows_; }
  std::size_t cols() const { return cols_; }
  std::size_t maxLines() const { return lines_.size(); }
  // Lines kept: the history and the screen.
  std::size_t lineCount() const { return count_; }
  std::size_t historySize() const { return count_ - rows_; }
  // Line `i` of the kept ones, 0 the oldest; screen row y is line historySize() + y.
  const Line& line(std::size_t i) const { return lines_[(first_ + i) % lines_.size()]; }
  Line& line(std::size_t i) { return lines_[(first_ + i) % lines_.size()]; }
  Line& row(std::size_t y) { return line(count_ - rows_ + y); }
  const Line& row(std::size_t y) const { return line(count_ - rows_ + y); }
  // Lines that ever left the ring at its start: an index plus this stays the same line while the ring turns.
  uint64_t dropped() const { return dropped_; }

  // Moves lines [top, bottom] up by n. With `toHistory`, lines scrolled off the top of a whole-screen region join
  // the history; otherwise they are gone.
  void scrollUp(std::size_t top, std::size_t bottom, std::size_t n, const Style& blank, bool toHistory);
  void scrollDown(std::size_t top, std::size_t bottom, std::size_t n, const Style& blank);
  // Keeps the screen and drops the history.
  void eraseHistory();
  // A new size: rows taken from the top go to the history (keeping `keepRow` on the screen), rows added come
  // back from the history or blank; columns are cut or filled.
  void resize(std::size_t rows, std::size_t cols, std::size_t& cursorRow, const Style& blank);

 private:
  std::vector<Line> lines_;
  std::size_t first_ = 0;
  std::size_t count_ = 0;
  std::size_t rows_;
  std::size_t cols_;
  uint64_t dropped_ = 0;
};

}  // namespace velmora::ui::terminal_emulator
