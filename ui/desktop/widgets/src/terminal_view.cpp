/*
 * Draws a terminal's buffer as a grid of fixed-size cells in a scroll area, and turns keys, mouse
 * and wheel into bytes for the program or into local scrolling, selection, copy and paste. New
 * output is announced through outputWritten, which starts a one-shot timer; its timeout runs
 * paintChanges, which updates the scroll bar and requests a repaint of the damaged rows. The
 * scroll bar's value is the index of the first kept line in view, and painting, hit testing and
 * selection all start from it. Selection ends keep the line numbers they had at the press, so they
 * are corrected by the count of lines dropped since before being used. Bytes leave through
 * onInput, pasted text through onPaste and a new grid size through onResize.
 */
#include "velmora/ui/desktop/widgets/terminal_view.hpp"

#include <QApplication>
#include <QClipboard>
#include <QFontMetricsF>
#include <QGuiApplication>
#include <QKeyEvent>
#include <QMouseEvent>
#include <QPaintEvent>
#include <QPainter>
#include <QScrollBar>
#include <QWheelEvent>
#include <cmath>

#include "velmora/base/utf8.hpp"

namespace velmora::ui::desktop::widgets {

namespace te = terminal_emulator;

namespace {

// Colours are 0xAARRGGBB. The cursor and the selection carry an alpha of 0xAA, so what was painted
// before them shows through.
constexpr QRgb kForeground = 0xFFCCCCCC;
constexpr QRgb kBackground = 0xFF1E1E1E;
constexpr QRgb kCursor = 0xAAAEAFAD;
constexpr QRgb kSelection = 0xAAAEAFAD;
constexpr QRgb kAnsi[16] = {
    0xFF000000, 0xFFCD3131, 0xFF0DBC79, 0xFFE5E510, 0xFF2472C8, 0xFFBC3FBC, 0xFF11A8CD, 0xFFE5E5E5,
    0xFF666666, 0xFFF14C4C, 0xFF23D18B, 0xFFF5F543, 0xFF3B8EEA, 0xFFD670D6, 0xFF29B8DB, 0xFFFFFFFF,
};

// Indices 16 to 231 form a 6x6x6 colour cube and 232 to 255 a grey ramp. Index 208 gives i = 192,
// so the steps are 5, 2 and 0 and the colour is (255, 135, 0).
QRgb palette256(uint32_t index) {
  if (index < 16) return kAnsi[index];
  if (index < 232) {
    const uint32_t i = index - 16;
    auto level = [](uint32_t v) { return v == 0 ? 0u : 55 + v * 40; };
    return qRgb(static_cast<int>(level(i / 36)), static_cast<int>(level(i / 6 % 6)), static_cast<int>(level(i % 6)));
  }
  // The ramp runs from 8 at index 232 to 238 at index 255.
  const int grey = static_cast<int>(8 + (index - 232) * 10);
  return qRgb(grey, grey, grey);
}

// These bits are added to a mouse button code; keyModifierParam numbers the same modifiers
// differently for key sequences, so the two can't be exchanged. Ctrl with the right button gives 2
// + 16 = 18.
int modifierBits(Qt::KeyboardModifiers m) {
  return ((m & Qt::ShiftModifier) ? 4 : 0) + ((m & Qt::AltModifier) ? 8 : 0) + ((m & Qt::ControlModifier) ? 16 : 0);
}

// xterm's modifier parameter: 1 + Shift 1 + Alt 2 + Control 4.
int keyModifierParam(Qt::KeyboardModifiers m) {
  return 1 + ((m & Qt::ShiftModifier) ? 1 : 0) + ((m & Qt::AltModifier) ? 2 : 0) + ((m & Qt::ControlModifier) ? 4 : 0);
}

}  // namespace

// Splits the height left over by whole rows evenly above and below the grid. A height of 410 with
// 16-pixel cells holds 25 rows and leaves 10, so top and bottom get 5 each. An unusable height or
// cell size, or a height below one row, returns the default padding.
TerminalPadding terminalPadding(double height, std::optional<double> cellHeight) {
  TerminalPadding out;
  if (!std::isfinite(height) || height <= 0 || !cellHeight || !std::isfinite(*cellHeight) || *cellHeight <= 0) return out;
  const double rows = std::floor(height / *cellHeight);
  const double leftover = height - rows * *cellHeight;
  if (rows <= 0 || !std::isfinite(leftover) || leftover < 0) return out;
  out.top = out.bottom = leftover / 2;
  return out;
}

// The foreground flag matters for the default colour alone, which stands for a different colour in
// each role.
QColor terminalColor(te::Color color, bool foreground) {
  switch (color.kind()) {
    case te::Color::kDefault: return QColor::fromRgba(foreground ? kForeground : kBackground);
    case te::Color::kPalette: return QColor::fromRgba(palette256(color.value()));
    case te::Color::kRgb: return QColor::fromRgb(static_cast<QRgb>(0xff000000u | color.value()));
  }
  return QColor::fromRgba(kForeground);
}

// Returns the bytes a key sends, or an empty string when it sends none, which keyPressEvent takes
// as a cue to hand the event to the base class. Named keys are matched first, then Ctrl
// combinations, and the event's text comes last.
std::string terminalKeyInput(int key, Qt::KeyboardModifiers modifiers, const QString& text, bool applicationCursorKeys) {
  const bool ctrl = modifiers & Qt::ControlModifier;
  const bool alt = modifiers & Qt::AltModifier;
  const bool plain = !(modifiers & (Qt::ShiftModifier | Qt::AltModifier | Qt::ControlModifier));
  const int param = keyModifierParam(modifiers);
  // Application cursor mode changes the unmodified form only: Left is ESC [ D or ESC O D, while
  // Ctrl+Left is ESC [ 1 ; 5 D in both modes.
  auto cursorKey = [&](char final) -> std::string {
    if (!plain) return "\x1b[1;" + std::to_string(param) + final;
    return std::string(applicationCursorKeys ? "\x1bO" : "\x1b[") + final;
  };
  // Delete becomes ESC [ 3 ~ and Shift+Delete ESC [ 3 ; 2 ~.
  auto tilde = [&](int code) -> std::string {
    if (!plain) return "\x1b[" + std::to_string(code) + ";" + std::to_string(param) + "~";
    return "\x1b[" + std::to_string(code) + "~";
  };
  switch (key) {
    case Qt::Key_Return:
    case Qt::Key_Enter: return alt ? "\x1b\r" : "\r";
    // Ctrl is tested before Alt, so Ctrl+Alt+Backspace sends 0x08 without an ESC prefix.
    case Qt::Key_Backspace: return ctrl ? "\x08" : (alt ? "\x1b\x7f" : "\x7f");
    case Qt::Key_Tab: return "\t";
    case Qt::Key_Backtab: return "\x1b[Z";
    case Qt::Key_Escape: return "\x1b";
    case Qt::Key_Up: return cursorKey('A');
    case Qt::Key_Down: return cursorKey('B');
    case Qt::Key_Right: return cursorKey('C');
    case Qt::Key_Left: return cursorKey('D');
    case Qt::Key_Home: return cursorKey('H');
    case Qt::Key_End: return cursorKey('F');
    case Qt::Key_Insert: return tilde(2);
    case Qt::Key_Delete: return tilde(3);
    case Qt::Key_PageUp: return tilde(5);
    case Qt::Key_PageDown: return tilde(6);
    // F1 to F4 end in a letter and have an ESC O form when unmodified; from F5 on the keys use the
    // numbered tilde form.
    case Qt::Key_F1: return plain ? "\x1bOP" : "\x1b[1;" + std::to_string(param) + "P";
    case Qt::Key_F2: return plain ? "\x1bOQ" : "\x1b[1;" + std::to_string(param) + "Q";
    case Qt::Key_F3: return plain ? "\x1bOR" : "\x1b[1;" + std::to_string(param) + "R";
    case Qt::Key_F4: return plain ? "\x1bOS" : "\x1b[1;" + std::to_string(param) + "S";
    case Qt::Key_F5: return tilde(15);
    case Qt::Key_F6: return tilde(17);
    case Qt::Key_F7: return tilde(18);
    case Qt::Key_F8: return tilde(19);
    case Qt::Key_F9: return tilde(20);
    case Qt::Key_F10: return tilde(21);
    case Qt::Key_F11: return tilde(23);
    case Qt::Key_F12: return tilde(24);
    default: break;
  }
  if (ctrl) {
    char control = 0;
    // Letters map to 1 through 26, so Ctrl+C is 3. Shift makes no difference here, because the key
    // code is the same with or without it.
    if (key >= Qt::Key_A && key <= Qt::Key_Z) control = static_cast<char>(key - Qt::Key_A + 1);
    else if (key == Qt::Key_Space || key == Qt::Key_At || key == Qt::Key_2) control = 0;
    else if (key == Qt::Key_BracketLeft) control = 27;
    else if (key == Qt::Key_Backslash) control = 28;
    else if (key == Qt::Key_BracketRight) control = 29;
    else if (key == Qt::Key_AsciiCircum) control = 30;
    else if (key == Qt::Key_Underscore || key == Qt::Key_Minus) control = 31;
    else return {};
    // The byte is appended with push_back because it may be 0: Ctrl+Space must yield a string of
    // length one, which the caller's empty check still lets through.
    std::string out = alt ? "\x1b" : "";
    out.push_back(control);
    return out;
  }
  // Keys that produce no text, such as a modifier pressed alone, send nothing.
  if (text.isEmpty()) return {};
  // Characters a keyboard gives as text; a control character in it is taken as it is.
  std::string out = text.toStdString();
  // Alt is sent as an ESC prefix, so Alt+x becomes ESC x.
  return alt ? "\x1b" + out : out;
}

// The cell size is fixed here from the font, and relayout, cellAt and paintEvent all divide or
// multiply by it. It is kept in whole pixels and at least 1, so neighbouring cells meet exactly
// and no division is by zero.
TerminalView::TerminalView(te::Terminal& terminal, QWidget* parent) : QAbstractScrollArea(parent), terminal_(terminal) {
  QStringList families;
  // Qt tries the families in order, so the later entries supply glyphs that the monospace fonts
  // before them lack.
  for (const char* name : {"monospace", "Menlo", "Monaco", "Consolas", "Liberation Mono", "Courier New", "Noto Sans Mono CJK SC", "Noto Sans Mono CJK TC", "Noto Sans Mono CJK KR", "Noto Sans Mono CJK JP", "Noto Sans Mono CJK HK", "Noto Color Emoji", "Noto Sans Symbols", "monospace", "sans-serif"}) {
    families.append(QString::fromLatin1(name));
  }
  font_.setFamilies(families);
  font_.setStyleHint(QFont::Monospace);
  font_.setPixelSize(13);
  const QFontMetricsF metrics(font_);
  cell_width_ = std::max(1, static_cast<int>(std::lround(metrics.horizontalAdvance(QLatin1Char('M')))));
  // 13 * 1.2 is 15.6, which rounds up to 16 pixels.
  cell_height_ = std::max(1, static_cast<int>(std::ceil(13 * 1.2)));
  // The baseline offset centres the font's own line height in the cell. With a metrics height of
  // 15 and an ascent of 12, it is 0.5 + 12, rounded to 13.
  ascent_ = static_cast<int>(std::lround((cell_height_ - metrics.height()) / 2 + metrics.ascent()));
  setFocusPolicy(Qt::StrongFocus);
  setAttribute(Qt::WA_InputMethodEnabled, false);
  viewport()->setCursor(Qt::IBeamCursor);
  // Qt no longer clears the viewport before a paint, so paintEvent has to fill the whole exposed
  // rectangle itself.
  viewport()->setAttribute(Qt::WA_OpaquePaintEvent);
  // Without tracking, Qt sends moves only while a button is held, and the mouse mode that reports
  // plain movement would get nothing.
  viewport()->setMouseTracking(true);
  setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  setVerticalScrollBarPolicy(Qt::ScrollBarAsNeeded);
  setFrameShape(QFrame::NoFrame);
  // One shot per batch of output: outputWritten arms it again when more arrives. The edge timer
  // below repeats until it is stopped.
  frame_.setSingleShot(true);
  frame_.setInterval(kFrameMs);
  QObject::connect(&frame_, &QTimer::timeout, this, [this] { paintChanges(); });
  edge_.setInterval(kEdgeScrollMs);
  QObject::connect(&edge_, &QTimer::timeout, this, [this] { edgeStep(); });
  updateScrollRange();
}

// Index 0 is the oldest line still kept; at the bottom of the scroll range the result equals the
// history size recorded there.
std::size_t TerminalView::topLine() const {
  const int value = verticalScrollBar()->value();
  return value < 0 ? 0 : static_cast<std::size_t>(value);
}

// Fits the scroll bar to the buffer's history. A view at the bottom follows new output, and one
// scrolled back stays on the same text: at value 400, after 30 lines were dropped from the front,
// it moves to 370.
void TerminalView::updateScrollRange() {
  const te::Buffer& buffer = terminal_.buffer();
  const int history = static_cast<int>(buffer.historySize());
  QScrollBar* bar = verticalScrollBar();
  // Read before setRange, which changes the maximum and may clamp the value.
  const bool atBottom = bar->value() >= bar->maximum();
  // Lines that left the full ring since the last look: scrolled back, the same lines stay in sight.
  const uint64_t dropped = buffer.dropped() - std::min(buffer.dropped(), last_dropped_);
  // Taking the smaller count above gives 0 dropped lines when the current buffer's counter is
  // below the remembered one, where a plain unsigned subtraction would wrap.
  last_dropped_ = buffer.dropped();
  // The shift is limited to the current value, so a view whose lines are all gone ends at 0, the
  // oldest line left.
  const int kept = bar->value() - static_cast<int>(std::min<uint64_t>(dropped, static_cast<uint64_t>(bar->value())));
  bar->setRange(0, history);
  bar->setPageStep(static_cast<int>(buffer.rows()));
  bar->setValue(atBottom ? history : kept);
  last_history_ = static_cast<std::size_t>(history);
}

void TerminalView::outputWritten() {
  // A running timer is left alone: restarting it on each write would let steady output put off the
  // repaint indefinitely.
  if (!frame_.isActive()) frame_.start();
}

void TerminalView::paintChanges() {
  updateScrollRange();
  // Line numbers in a selection mean nothing in another buffer, so a switch of screens drops it.
  if (selection_ && selection_->buffer != &terminal_.buffer()) selection_.reset();
  if (!terminal_.damaged()) return;
  const std::vector<bool> damage = terminal_.takeDamage();
  // Damage is counted in screen rows, which match the rows in view only at the bottom of the
  // range. Scrolled back, or with every row damaged, the whole viewport is repainted instead.
  if (verticalScrollBar()->value() != verticalScrollBar()->maximum() ||
      std::count(damage.begin(), damage.end(), true) == static_cast<std::ptrdiff_t>(damage.size())) {
    viewport()->update();
    return;
  }
  for (std::size_t y = 0; y < damage.size(); ++y) {
    if (damage[y]) viewport()->update(0, pad_top_ + static_cast<int>(y) * cell_height_, viewport()->width(), cell_height_);
  }
}

// Works out the padding and the grid size from the viewport, and resizes the terminal only when
// the column or row count changes.
void TerminalView::relayout() {
  const TerminalPadding padding = terminalPadding(viewport()->height(), cell_height_);
  pad_left_ = static_cast<int>(padding.left);
  // Rounding one side down and the other up keeps the sum whole: a leftover of 5 becomes 2 above
  // and 3 below, so the height between them still holds exactly the counted rows.
  pad_top_ = static_cast<int>(std::floor(padding.top));
  pad_bottom_ = static_cast<int>(std::ceil(padding.bottom));
  const int width = viewport()->width() - static_cast<int>(padding.left + padding.right);
  const int height = viewport()->height() - pad_top_ - pad_bottom_;
  const int cols = std::max(1, width / cell_width_);
  const int rows = std::max(1, height / cell_height_);
  // A viewport without room leaves the terminal at its old size instead of shrinking it to one
  // cell.
  if (width <= 0 || height <= 0) return;
  if (static_cast<std::size_t>(cols) != terminal_.cols() || static_cast<std::size_t>(rows) != terminal_.rows()) {
    // The callback runs before the terminal's own resize, so during the call the terminal still
    // has its old dimensions.
    if (onResize) onResize(cols, rows, cell_width_, cell_height_);
    terminal_.resize(static_cast<std::size_t>(rows), static_cast<std::size_t>(cols));
    // The selected lines and columns belong to the old grid.
    selection_.reset();
  }
  updateScrollRange();
  viewport()->update();
}

void TerminalView::resizeEvent(QResizeEvent* event) {
  QAbstractScrollArea::resizeEvent(event);
  relayout();
}

// Gives a zero-based screen cell. Points in the padding or outside the viewport clamp to the
// nearest edge cell, which a drag leaving the widget relies on.
std::pair<int, int> TerminalView::cellAt(QPoint point) const {
  const int col = std::clamp((point.x() - pad_left_) / cell_width_, 0, static_cast<int>(terminal_.cols()) - 1);
  const int row = std::clamp((point.y() - pad_top_) / cell_height_, 0, static_cast<int>(terminal_.rows()) - 1);
  return {col, row};
}

// The column is a boundary between cells, from 0 to the column count, and the line is an index
// into the kept lines.
TerminalView::Point TerminalView::pointAt(QPoint p) const {
  const auto [col, row] = cellAt(p);
  const std::size_t line = std::min(topLine() + static_cast<std::size_t>(row), terminal_.buffer().lineCount() - 1);
  // A point past the middle of a cell selects up to its right edge.
  const int within = (p.x() - pad_left_) - col * cell_width_;
  // With 8-pixel cells, 21 pixels past the padding is cell 2 with 5 inside it, giving boundary 3;
  // at 19 pixels the result is 2.
  const std::size_t c = static_cast<std::size_t>(col) + (within * 2 >= cell_width_ ? 1 : 0);
  return Point{line, std::min(c, terminal_.cols())};
}

void TerminalView::paintEvent(QPaintEvent* event) {
  QPainter painter(viewport());
  painter.fillRect(event->rect(), QColor::fromRgba(kBackground));
  painter.setFont(font_);
  const te::Buffer& buffer = terminal_.buffer();
  // The bar may lag behind the buffer until the next paintChanges, so the first line is capped at
  // the start of the live screen.
  const std::size_t top = std::min(topLine(), buffer.historySize());
  const bool reverseScreen = terminal_.reverseVideo();
  // The selection in kept-line terms, first point first.
  std::optional<std::pair<Point, Point>> selected;
  if (hasSelection() && selection_->buffer == &buffer) {
    const uint64_t shift = buffer.dropped() - selection_->dropped;
    // If either end has left the history nothing is highlighted, and the subtraction below can't
    // wrap.
    if (selection_->anchor.line >= shift && selection_->head.line >= shift) {
      Point a{selection_->anchor.line - shift, selection_->anchor.col};
      Point b{selection_->head.line - shift, selection_->head.col};
      if (b.line < a.line || (b.line == a.line && b.col < a.col)) std::swap(a, b);
      selected = std::make_pair(a, b);
    }
  }
  // Only rows touching the exposed rectangle are drawn, which is what makes the per-row updates
  // from paintChanges cheap.
  const int firstRow = std::max(0, (event->rect().top() - pad_top_) / cell_height_);
  const int lastRow = std::min(static_cast<int>(buffer.rows()) - 1, (event->rect().bottom() - pad_top_) / cell_height_);
  std::u32string one;
  for (int r = firstRow; r <= lastRow; ++r) {
    const std::size_t index = top + static_cast<std::size_t>(r);
    if (index >= buffer.lineCount()) break;
    const te::Line& line = buffer.line(index);
    const int y = pad_top_ + r * cell_height_;
    for (std::size_t x = 0; x < line.cells.size(); ++x) {
      const te::Cell& cell = line.cells[x];
      // A zero-width cell draws nothing of its own; a cell of width 2 paints two columns through w
      // below.
      if (cell.width == 0) continue;
      // Reverse on the cell and reverse on the whole screen cancel each other out.
      bool reverse = ((cell.style.attrs & te::attr::kReverse) != 0) != reverseScreen;
      QColor fg = terminalColor(cell.style.fg, true);
      // Bold text in palette colours 0 to 7 takes the bright counterpart, so colour 1 is drawn as
      // colour 9. RGB and default colours stay as they are.
      if ((cell.style.attrs & te::attr::kBold) && cell.style.fg.kind() == te::Color::kPalette && cell.style.fg.value() < 8) {
        fg = terminalColor(te::Color::palette(static_cast<uint8_t>(cell.style.fg.value() + 8)), true);
      }
      QColor bg = terminalColor(cell.style.bg, false);
      if (reverse) std::swap(fg, bg);
      // Applied after the swap, so that it fades the colour the glyph is really drawn in.
      if (cell.style.attrs & te::attr::kFaint) fg.setAlphaF(0.6f);
      const int px = pad_left_ + static_cast<int>(x) * cell_width_;
      const int w = cell_width_ * cell.width;
      if (bg.rgba() != kBackground) painter.fillRect(px, y, w, cell_height_, bg);
      if (selected) {
        const auto& [a, b] = *selected;
        // The end column is exclusive, in line with pointAt's boundaries: columns 3 to 6 on one
        // line cover cells 3, 4 and 5. Lines between the two ends are covered whole.
        const bool inside = (index > a.line || (index == a.line && x >= a.col)) && (index < b.line || (index == b.line && x < b.col));
        // Laid over the cell's background but before its glyph, so the text is not tinted.
        if (inside) painter.fillRect(px, y, w, cell_height_, QColor::fromRgba(kSelection));
      }
      // Blank cells stop here, once background and selection are done, unless an underline or
      // strike has to show across them.
      if (cell.ch == U' ' && !(cell.style.attrs & (te::attr::kUnderline | te::attr::kStrike))) continue;
      if (cell.style.attrs & te::attr::kConceal) continue;
      one.assign(1, cell.ch);
      // Marks are drawn in one string with their base character so that Qt can combine them into
      // one glyph cluster.
      if (const std::u32string* marks = line.marksOf(x)) one += *marks;
      QFont f = font_;
      if (cell.style.attrs & (te::attr::kBold | te::attr::kItalic | te::attr::kUnderline | te::attr::kStrike)) {
        f.setBold(cell.style.attrs & te::attr::kBold);
        f.setItalic(cell.style.attrs & te::attr::kItalic);
        f.setUnderline(cell.style.attrs & te::attr::kUnderline);
        f.setStrikeOut(cell.style.attrs & te::attr::kStrike);
        painter.setFont(f);
      }
      painter.setPen(fg);
      painter.drawText(px, y + ascent_, QString::fromUcs4(one.data(), static_cast<qsizetype>(one.size())));
      // The styled font is undone here, since cells without style attributes draw with whatever
      // font the painter holds.
      if (f != font_) painter.setFont(font_);
    }
  }
  // The cursor, a block, on the screen's lines only.
  if (terminal_.cursorVisible()) {
    // In kept-line terms the cursor lies below the history, so scrolling far enough back moves it
    // out of view.
    const std::size_t cursorLine = buffer.historySize() + terminal_.cursorY();
    if (cursorLine >= top && cursorLine < top + buffer.rows()) {
      const int y = pad_top_ + static_cast<int>(cursorLine - top) * cell_height_;
      const int x = pad_left_ + static_cast<int>(terminal_.cursorX()) * cell_width_;
      if (hasFocus()) {
        painter.fillRect(x, y, cell_width_, cell_height_, QColor::fromRgba(kCursor));
      } else {
        painter.setPen(QColor::fromRgba(kCursor));
        // A one-pixel outline extends one pixel beyond the given size, hence the minus one to stay
        // within the cell.
        painter.drawRect(x, y, cell_width_ - 1, cell_height_ - 1);
      }
    }
  }
}

// The view's shortcuts must be tested before terminalKeyInput, which would turn Ctrl+Shift+C into
// byte 3. That shortcut is consumed even when nothing is selected.
void TerminalView::keyPressEvent(QKeyEvent* event) {
  const Qt::KeyboardModifiers m = event->modifiers();
  // The view's own copy and paste.
  if ((m & Qt::ControlModifier) && (m & Qt::ShiftModifier) && event->key() == Qt::Key_C) {
    if (hasSelection()) {
      QGuiApplication::clipboard()->setText(QString::fromStdString(selectedText()));
    }
    return;
  }
  if (((m & Qt::ControlModifier) && (m & Qt::ShiftModifier) && event->key() == Qt::Key_V) ||
      ((m & Qt::ShiftModifier) && event->key() == Qt::Key_Insert)) {
    const QString text = QGuiApplication::clipboard()->text();
    if (!text.isEmpty() && onPaste) onPaste(text);
    return;
  }
  if ((m & Qt::ShiftModifier) && (event->key() == Qt::Key_PageUp || event->key() == Qt::Key_PageDown)) {
    QScrollBar* bar = verticalScrollBar();
    // The page step is the screen's row count, so one press moves a full screen; setValue stops at
    // the ends of the range.
    bar->setValue(bar->value() + (event->key() == Qt::Key_PageUp ? -1 : 1) * bar->pageStep());
    return;
  }
  const std::string bytes = terminalKeyInput(event->key(), m, event->text(), terminal_.applicationCursorKeys());
  if (bytes.empty()) {
    QAbstractScrollArea::keyPressEvent(event);
    return;
  }
  // Typing brings the newest lines back into sight.
  verticalScrollBar()->setValue(verticalScrollBar()->maximum());
  if (onInput) onInput(bytes);
}

bool TerminalView::mouseReported(Qt::KeyboardModifiers modifiers) const {
  // Shift keeps the pointer local (selection) while a program tracks the mouse.
  return terminal_.mouseMode() != te::MouseMode::none && !(modifiers & Qt::ShiftModifier);
}

// Sends one mouse report and remembers its cell, which lets plain movement within that cell go
// unreported. Callers have already added the modifier bits to the button code.
void TerminalView::report(int button, QPoint at, Qt::KeyboardModifiers modifiers, bool release) {
  const auto [col, row] = cellAt(at);
  last_reported_cell_ = {col, row};
  if (onInput) onInput(te::encodeTerminalMouseReport(terminal_.mouseReportMode(), button, col, row, release));
  (void)modifiers;
}

void TerminalView::mousePressEvent(QMouseEvent* event) {
  setFocus(Qt::MouseFocusReason);
  const Qt::KeyboardModifiers m = event->modifiers();
  if (mouseReported(m)) {
    int button = -1;
    if (event->button() == Qt::LeftButton) button = 0;
    else if (event->button() == Qt::MiddleButton) button = 1;
    else if (event->button() == Qt::RightButton) button = 2;
    if (button < 0) return;
    const bool clickOnly = terminal_.mouseMode() == te::MouseMode::clickOnly;
    // Remembered so that later moves and the release of this button are treated as part of the
    // reported press, even if Shift goes down in between.
    reported_button_ = event->button();
    clearSelection();
    report(button + (clickOnly ? 0 : modifierBits(m)), event->position().toPoint(), m, false);
    return;
  }
  if (event->button() == Qt::RightButton) {
    if (onRightClick) onRightClick();
    else copyOrPaste();
    return;
  }
  if (event->button() != Qt::LeftButton) return;
  const Point p = pointAt(event->position().toPoint());
  // Both ends start at the press. The buffer's address and dropped count are stored with them, as
  // later readers need both to tell whether and where the lines still exist.
  selection_ = Selection{p, p, &terminal_.buffer(), terminal_.buffer().dropped()};
  selecting_ = true;
  viewport()->update();
}

void TerminalView::mouseMoveEvent(QMouseEvent* event) {
  const Qt::KeyboardModifiers m = event->modifiers();
  if (reported_button_) {
    if (te::reportsDrag(terminal_.mouseMode())) {
      const int button = *reported_button_ == Qt::LeftButton ? 0 : *reported_button_ == Qt::MiddleButton ? 1 : 2;
      // 32 marks motion, so a left drag is reported as 32 plus the modifier bits.
      report(button + 32 + modifierBits(m), event->position().toPoint(), m, false);
    }
    return;
  }
  if (event->buttons() == Qt::NoButton && terminal_.mouseMode() == te::MouseMode::upDownScrollMove &&
      !(m & Qt::ShiftModifier)) {
    const auto cell = cellAt(event->position().toPoint());
    // Movement without a button uses code 3, giving 35 before modifiers, and is sent only on
    // entering another cell.
    if (cell != last_reported_cell_) report(3 + 32 + modifierBits(m), event->position().toPoint(), m, false);
    return;
  }
  if (!selecting_ || !selection_) return;
  selection_pointer_ = event->position().toPoint();
  const int y = selection_pointer_.y();
  // A pointer above the viewport scrolls towards older lines and one below it towards newer; back
  // inside, the scrolling stops.
  setEdgeDirection(y < 0 ? -1 : (y >= viewport()->height() ? 1 : 0));
  extendSelection();
}

void TerminalView::extendSelection() {
  if (!selection_) return;
  const uint64_t shift = terminal_.buffer().dropped() - selection_->dropped;
  Point head = pointAt(selection_pointer_);
  head.line += shift;
  selection_->head = head;
  viewport()->update();
}

// The first step is taken at once and the timer does the rest. Repeated moves in the same
// direction return early, so they don't restart the interval.
void TerminalView::setEdgeDirection(int direction) {
  if (direction == edge_direction_) return;
  edge_.stop();
  edge_direction_ = direction;
  if (direction == 0) return;
  edgeStep();
  // edgeStep clears the direction when there is no selection left to extend, and the timer must
  // then stay off.
  if (edge_direction_ != 0) edge_.start();
}

void TerminalView::edgeStep() {
  // The program switched screens, or the selection went: nothing is left to scroll for.
  if (!selecting_ || !selection_ || selection_->buffer != &terminal_.buffer()) {
    edge_.stop();
    edge_direction_ = 0;
    return;
  }
  QScrollBar* bar = verticalScrollBar();
  const int target = std::clamp(bar->value() + edge_direction_, bar->minimum(), bar->maximum());
  if (target == bar->value()) {
    edge_.stop();  // an end of the history is reached
    return;
  }
  // The bar moves first because extendSelection finds the line under the resting pointer from the
  // new top line.
  bar->setValue(target);
  extendSelection();
}

void TerminalView::mouseReleaseEvent(QMouseEvent* event) {
  if (reported_button_ && event->button() == *reported_button_) {
    reported_button_.reset();
    // No release is sent in click-only mode, nor when the program turned tracking off while the
    // button was held.
    if (terminal_.mouseMode() != te::MouseMode::clickOnly && terminal_.mouseMode() != te::MouseMode::none) {
      const int button = event->button() == Qt::LeftButton ? 0 : event->button() == Qt::MiddleButton ? 1 : 2;
      report(button + modifierBits(event->modifiers()), event->position().toPoint(), event->modifiers(), true);
    }
    return;
  }
  if (event->button() == Qt::LeftButton) {
    selecting_ = false;
    setEdgeDirection(0);
  }
}

void TerminalView::wheelEvent(QWheelEvent* event) {
  const int delta = event->angleDelta().y();
  if (delta == 0) return;
  if (mouseReported(event->modifiers())) {
    if (te::reportsWheel(terminal_.mouseMode())) {
      report(delta > 0 ? 64 : 65, event->position().toPoint(), event->modifiers(), false);
    }
    return;
  }
  // The alternate screen has no history to scroll.
  if (terminal_.altScreenActive()) return;
  QScrollBar* bar = verticalScrollBar();
  // A usual wheel notch of 120 scrolls 3 lines. Deltas under 40 divide to 0 and move one line by
  // their sign, so fine-grained devices still scroll.
  bar->setValue(bar->value() - (delta / 40 == 0 ? (delta > 0 ? 1 : -1) : delta / 40));
}

// Returns nothing when the selection belongs to the other buffer or either end has left the
// history, the same conditions under which paintEvent shows no highlight.
std::string TerminalView::selectedText() const {
  if (!hasSelection() || selection_->buffer != &terminal_.buffer()) return {};
  const uint64_t shift = terminal_.buffer().dropped() - selection_->dropped;
  if (selection_->anchor.line < shift || selection_->head.line < shift) return {};
  Point a{selection_->anchor.line - shift, selection_->anchor.col};
  Point b{selection_->head.line - shift, selection_->head.col};
  if (b.line < a.line || (b.line == a.line && b.col < a.col)) std::swap(a, b);
  return terminal_.text(a.line, a.col, b.line, b.col);
}

// Also ends a drag in progress and its edge scrolling, which would otherwise go on without a
// selection.
void TerminalView::clearSelection() {
  if (!selection_) return;
  selection_.reset();
  selecting_ = false;
  setEdgeDirection(0);
  viewport()->update();
}

void TerminalView::copyOrPaste() {
  if (hasSelection()) {
    // The text is taken before clearing, after which selectedText would return nothing.
    const std::string text = selectedText();
    clearSelection();
    QGuiApplication::clipboard()->setText(QString::fromStdString(text));
    return;
  }
  // With nothing selected the same action pastes; an empty clipboard or an unset onPaste makes it
  // do nothing.
  const QString text = QGuiApplication::clipboard()->text();
  if (!text.isEmpty() && onPaste) onPaste(text);
}

}  // namespace velmora::ui::desktop::widgets
