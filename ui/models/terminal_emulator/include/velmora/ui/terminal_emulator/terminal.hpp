#pragma once
// A terminal emulator: reads a remote program's output (DEC/ANSI control sequences in UTF-8) into a main screen
// with its history (a ring of lines, 10,000 by default) and an alternate screen without history, and keeps the
// modes a view and an input side need (cursor, mouse tracking and report form, bracketed paste, cursor keys).
//
// Remote output is outside input: the terminal answers only status queries of a fixed form (device status,
// cursor position, device attributes), never echoes remote text back (no title or setting reports, no window
// operations), and bounds what it keeps (see Parser). Private OSC sequences go to a hook whole.

#include <bitset>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "velmora/ui/terminal_emulator/buffer.hpp"
#include "velmora/ui/terminal_emulator/mouse.hpp"
#include "velmora/ui/terminal_emulator/parser.hpp"

namespace velmora::ui::terminal_emulator {

class Terminal final : private ParserHandler {
 public:
  static constexpr std::size_t kDefaultMaxLines = 10000;
  static constexpr std::size_t kMaxRows = 1000;
  static constexpr std::size_t kMaxCols = 1000;

  explicit Terminal(std::size_t maxLines = kDefaultMaxLines, std::size_t rows = 24, std::size_t cols = 80);
  Terminal(const Terminal&) = delete;
  Terminal& operator=(const Terminal&) = delete;

  // What the terminal sends back to the remote program: answers to status queries (and, through the view, typed
  // keys, pastes and mouse reports).
  std::function<void(std::string_view)> onOutput;
  // An OSC sequence other than the ones the terminal handles itself: its code and the arguments after it, split at
  // ";" (OSC 52 "c;payload" arrives as code "52" and arguments {"c", "payload"}).
  std::function<void(std::string_view code, const std::vector<std::string>& arguments)> onPrivateOsc;
  std::function<void()> onBell;

  // Remote output, in any pieces.
  void write(std::string_view bytes);
  // A new size in cells (1..kMaxRows x 1..kMaxCols); both screens follow, the cursor stays on its line.
  void resize(std::size_t rows, std::size_t cols);
  // Removes the history of the current screen (the erase-saved-lines control), the screen itself unchanged.
  void eraseScrollbackOnly();

  std::size_t rows() const { return rows_; }
  std::size_t cols() const { return cols_; }
  const Buffer& buffer() const { return alt_active_ ? alt_ : main_; }
  const Buffer& mainBuffer() const { return main_; }
  bool altScreenActive() const { return alt_active_; }
  std::size_t cursorX() const { return cursor_.x; }
  std::size_t cursorY() const { return cursor_.y; }
  // The cursor stands past the last column: the next character wraps first.
  bool pendingWrap() const { return cursor_.pendingWrap; }
  bool cursorVisible() const { return modes_.cursorVisible; }
  bool bracketedPaste() const { return modes_.bracketedPaste; }
  bool applicationCursorKeys() const { return modes_.appCursorKeys; }
  bool reverseVideo() const { return modes_.reverseVideo; }
  MouseMode mouseMode() const { return modes_.mouse; }
  MouseReportMode mouseReportMode() const { return modes_.mouseReport; }
  const Style& currentStyle() const { return cursor_.style; }

  // Rows of the screen changed since the last take (a scroll marks them all), and the lines the history grew by.
  std::vector<bool> takeDamage();
  bool damaged() const { return damage_any_; }
  // The text of kept lines [fromLine, toLine] (indices of buffer().line), from column fromCol of the first to
  // column toCol (exclusive) of the last, lines joined by "\n" unless wrapped.
  std::string text(std::size_t fromLine, std::size_t fromCol, std::size_t toLine, std::size_t toCol) const;

 private:
  struct Cursor {
    std::size_t x = 0, y = 0;
    bool pendingWrap = false;
    Style style;
    bool originMode = false;
    bool g1Active = false;          // SO selected G1
    bool graphics[2] = {false, false};  // G0/G1 is the line-drawing set
  };
  struct Modes {
    bool autowrap = true, insert = false, newline = false, cursorVisible = true, bracketedPaste = false,
         appCursorKeys = false, reverseVideo = false;
    MouseMode mouse = MouseMode::none;
    MouseReportMode mouseReport = MouseReportMode::normal;
  };

  // ParserHandler
  void printAscii(std::string_view run) override;
  void print(char32_t ch) override;
  void execute(uint8_t control) override;
  void escDispatch(std::string_view intermediates, char final) override;
  void csiDispatch(char leader, const CsiParams& params, std::string_view intermediates, char final) override;
  void oscDispatch(std::string_view text) override;

  Buffer& buf() { return alt_active_ ? alt_ : main_; }
  Line& currentLine() { return buf().row(cursor_.y); }
  void putChar(char32_t ch, int width);
  void addMark(char32_t ch);
  void lineFeed();
  void reverseIndex();
  void carriageReturn() { cursor_.x = 0; cursor_.pendingWrap = false; }
  void moveTo(std::size_t x, std::size_t y);  // y relative to the origin in origin mode
  void clampCursor();
  void eraseInDisplay(uint32_t mode);
  void eraseInLine(uint32_t mode);
  void insertChars(std::size_t n);
  void deleteChars(std::size_t n);
  void insertLines(std::size_t n);
  void deleteLines(std::size_t n);
  void setMode(char leader, const CsiParams& params, bool on);
  void setPrivateMode(uint32_t mode, bool on);
  void selectGraphicRendition(const CsiParams& params);
  void switchScreen(bool alt, bool clearAlt, bool saveCursor);
  void saveCursor();
  void restoreCursor();
  void fullReset();
  void reply(std::string_view text);
  void markRow(std::size_t y) {
    if (y < damage_.size()) damage_[y] = true;
    damage_any_ = true;
  }
  void markAll();
  Style blankStyle() const { return Style{Color{}, cursor_.style.bg, 0}; }

  Parser parser_;
  std::size_t rows_, cols_;
  Buffer main_;
  Buffer alt_;
  bool alt_active_ = false;
  Cursor cursor_;
  Cursor saved_main_, saved_alt_;
  Modes modes_;
  std::size_t top_ = 0, bottom_;  // scroll region, inclusive
  std::vector<bool> tabs_;
  char32_t last_printed_ = 0;  // for REP
  std::vector<bool> damage_;
  bool damage_any_ = true;
};

}  // namespace velmora::ui::terminal_emulator
