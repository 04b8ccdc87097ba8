#include "velmora/ui/terminal_emulator/buffer.hpp"

#include <algorithm>

namespace velmora::ui::terminal_emulator {

void Line::clear(std::size_t cols, const Style& blank) {
  cells.assign(cols, Cell{U' ', blank, 1});
  marks.clear();
  wrapped = false;
}

void Line::dropMarks(std::size_t from, std::size_t to) {
  if (marks.empty()) return;
  std::erase_if(marks, [&](const auto& m) { return m.first >= from && m.first < to; });
}

void Line::erase(std::size_t from, std::size_t to, const Style& blank) {
  to = std::min(to, cells.size());
  if (from >= to) return;
  // A wide character cut in half leaves no half behind.
  if (from > 0 && cells[from].width == 0) cells[from - 1] = Cell{U' ', cells[from - 1].style, 1};
  if (to < cells.size() && cells[to].width == 0) cells[to] = Cell{U' ', cells[to].style, 1};
  std::fill(cells.begin() + static_cast<std::ptrdiff_t>(from), cells.begin() + static_cast<std::ptrdiff_t>(to),
            Cell{U' ', blank, 1});
  dropMarks(from, to);
}

const std::u32string* Line::marksOf(std::size_t col) const {
  for (const auto& m : marks) {
    if (m.first == col) return &m.second;
  }
  return nullptr;
}

std::u32string Line::text(std::size_t from, std::size_t to, bool trimRight) const {
  std::u32string out;
  to = std::min(to, cells.size());
  for (std::size_t x = from; x < to; ++x) {
    if (cells[x].width == 0) continue;
    out.push_back(cells[x].ch);
    if (const std::u32string* m = marksOf(x)) out += *m;
  }
  if (trimRight) {
    while (!out.empty() && out.back() == U' ') out.pop_back();
  }
  return out;
}

Buffer::Buffer(std::size_t maxLines, std::size_t rows, std::size_t cols)
    : lines_(std::max(maxLines, rows)), count_(rows), rows_(rows), cols_(cols) {
  for (std::size_t i = 0; i < rows; ++i) lines_[i].clear(cols, Style{});
}

void Buffer::scrollUp(std::size_t top, std::size_t bottom, std::size_t n, const Style& blank, bool toHistory) {
  if (top > bottom || bottom >= rows_ || n == 0) return;
  n = std::min(n, bottom - top + 1);
  if (toHistory && top == 0 && bottom == rows_ - 1) {
    for (std::size_t i = 0; i < n; ++i) {
      if (count_ < lines_.size()) {
        ++count_;
      } else {
        first_ = (first_ + 1) % lines_.size();
        ++dropped_;
      }
      row(rows_ - 1).clear(cols_, blank);
    }
    return;
  }
  for (std::size_t y = top; y + n <= bottom; ++y) std::swap(row(y), row(y + n));
  for (std::size_t y = bottom + 1 - n; y <= bottom; ++y) row(y).clear(cols_, blank);
}

void Buffer::scrollDown(std::size_t top, std::size_t bottom, std::size_t n, const Style& blank) {
  if (top > bottom || bottom >= rows_ || n == 0) return;
  n = std::min(n, bottom - top + 1);
  for (std::size_t y = bottom; y >= top + n; --y) std::swap(row(y), row(y - n));
  for (std::size_t y = top; y < top + n; ++y) row(y).clear(cols_, blank);
}

void Buffer::eraseHistory() {
  const std::size_t history = historySize();
  first_ = (first_ + history) % lines_.size();
  dropped_ += history;
  count_ = rows_;
}

void Buffer::resize(std::size_t rows, std::size_t cols, std::size_t& cursorRow, const Style& blank) {
  rows = std::max<std::size_t>(rows, 1);
  cols = std::max<std::size_t>(cols, 1);
  std::vector<Line> kept;
  kept.reserve(count_);
  for (std::size_t i = 0; i < count_; ++i) kept.push_back(std::move(line(i)));
  if (rows < rows_) {
    // Blank rows below the cursor go first; the rest of the top rows join the history.
    std::size_t less = rows_ - rows;
    const std::size_t below = rows_ - 1 - std::min(cursorRow, rows_ - 1);
    const std::size_t cut = std::min(less, below);
    kept.resize(kept.size() - cut);
    less -= cut;
    cursorRow -= std::min(cursorRow, less);
  } else if (rows > rows_) {
    std::size_t more = rows - rows_;
    const std::size_t back = std::min(more, kept.size() - rows_);
    cursorRow += back;
    for (std::size_t i = back; i < more; ++i) {
      Line blankLine;
      blankLine.clear(cols, blank);
      kept.push_back(std::move(blankLine));
    }
  }
  for (Line& l : kept) {
    if (l.cells.size() == cols) continue;
    if (l.cells.size() > cols) {
      if (cols > 0 && l.cells[cols - 1].width == 2) l.cells[cols - 1] = Cell{U' ', l.cells[cols - 1].style, 1};
      l.cells.resize(cols);
      l.dropMarks(cols, SIZE_MAX);
      l.wrapped = false;
    } else {
      l.cells.resize(cols, Cell{U' ', blank, 1});
    }
  }
  const std::size_t capacity = std::max(lines_.size() == rows_ ? rows : lines_.size(), rows);
  const bool noHistory = lines_.size() == rows_;
  std::size_t start = 0;
  if (kept.size() > capacity || noHistory) start = kept.size() - std::min(kept.size(), noHistory ? rows : capacity);
  dropped_ += start;
  lines_.clear();
  lines_.resize(capacity);
  count_ = kept.size() - start;
  for (std::size_t i = 0; i < count_; ++i) lines_[i] = std::move(kept[start + i]);
  first_ = 0;
  rows_ = rows;
  cols_ = cols;
  cursorRow = std::min(cursorRow, rows_ - 1);
}

}  // namespace velmora::ui::terminal_emulator
