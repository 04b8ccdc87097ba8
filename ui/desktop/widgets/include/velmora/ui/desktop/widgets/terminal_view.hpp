#pragma once
// The view of one terminal: paints the emulator's screen (or, scrolled back, its history) in the terminal's dark
// palette, the rows that changed being repainted when Qt next paints; turns keys into the bytes a terminal sends,
// pastes into pastes, pointer presses, drags and wheel turns into mouse reports while the remote program asked for
// them, and local selections otherwise. Its size in cells follows its own size; the emulator and the view's
// listeners are told of every change.

#include <QAbstractScrollArea>
#include <QColor>
#include <QFont>
#include <QTimer>
#include <functional>
#include <optional>
#include <string>

#include "velmora/ui/terminal_emulator/terminal.hpp"

namespace velmora::ui::desktop::widgets {

// The bytes a key sends to the remote program; empty when the key sends nothing.
std::string terminalKeyInput(int key, Qt::KeyboardModifiers modifiers, const QString& text, bool applicationCursorKeys);

// The padding around the rows: 5 on the sides; above and below half of what is left under the whole rows, or 2
// each while no row height is known (or no whole row fits).
struct TerminalPadding {
  double left = 5, top = 2, right = 5, bottom = 2;
};
TerminalPadding terminalPadding(double height, std::optional<double> cellHeight);

// The colour of a cell's foreground or background in the terminal palette.
QColor terminalColor(terminal_emulator::Color color, bool foreground);

class TerminalView final : public QAbstractScrollArea {
  Q_OBJECT
 public:
  explicit TerminalView(terminal_emulator::Terminal& terminal, QWidget* parent = nullptr);

  // What the user sends: typed keys and mouse reports, and pastes (the page decides the paste's form).
  std::function<void(const std::string& bytes)> onInput;
  std::function<void(const QString& text)> onPaste;
  // The size in cells changed (columns, rows, cell width, cell height in pixels).
  std::function<void(int columns, int rows, int cellWidth, int cellHeight)> onResize;
  // The right button: the page copies the selection or pastes.
  std::function<void()> onRightClick;

  // After output reached the emulator: what changed is repainted at the next frame (at most one repaint per
  // kFrame, however often output comes), following the newest line unless scrolled back.
  static constexpr int kFrameMs = 16;
  // A selection dragged past the top or bottom edge scrolls one row per tick until the pointer comes back or the
  // history ends.
  static constexpr int kEdgeScrollMs = 50;
  bool edgeScrolling() const { return edge_.isActive(); }
  void outputWritten();
  int cellWidth() const { return cell_width_; }
  int cellHeight() const { return cell_height_; }
  // The first kept line shown at the top (the history scrolled to).
  std::size_t topLine() const;
  // The cell under a point of the viewport: column, row of the screen (clamped).
  std::pair<int, int> cellAt(QPoint point) const;

  // The selected text, and whether there is a selection; clearing it.
  bool hasSelection() const { return selection_.has_value() && selection_->anchor != selection_->head; }
  std::string selectedText() const;
  void clearSelection();
  // Copies the selection to the clipboard, or pastes the clipboard's text.
  void copyOrPaste();

 protected:
  void paintEvent(QPaintEvent* event) override;
  void resizeEvent(QResizeEvent* event) override;
  void keyPressEvent(QKeyEvent* event) override;
  void mousePressEvent(QMouseEvent* event) override;
  void mouseMoveEvent(QMouseEvent* event) override;
  void mouseReleaseEvent(QMouseEvent* event) override;
  void wheelEvent(QWheelEvent* event) override;
  bool focusNextPrevChild(bool) override { return false; }  // Tab goes to the terminal
  void scrollContentsBy(int, int) override { viewport()->update(); }

 private:
  struct Point {
    std::size_t line = 0;  // kept line (0 the oldest)
    std::size_t col = 0;
    friend bool operator==(const Point&, const Point&) = default;
  };
  struct Selection {
    Point anchor, head;
    const terminal_emulator::Buffer* buffer = nullptr;
    uint64_t dropped = 0;  // the buffer's dropped count when the anchor was taken
  };
  void relayout();
  void paintChanges();
  void setEdgeDirection(int direction);
  void edgeStep();
  void extendSelection();
  void updateScrollRange();
  Point pointAt(QPoint p) const;
  bool mouseReported(Qt::KeyboardModifiers modifiers) const;
  void report(int button, QPoint at, Qt::KeyboardModifiers modifiers, bool release);

  terminal_emulator::Terminal& terminal_;
  QFont font_;
  int cell_width_ = 8;
  int cell_height_ = 16;
  int ascent_ = 12;
  int pad_left_ = 5, pad_top_ = 2, pad_bottom_ = 2;
  std::optional<Selection> selection_;
  bool selecting_ = false;
  std::optional<Qt::MouseButton> reported_button_;
  std::pair<int, int> last_reported_cell_{-1, -1};
  std::size_t last_history_ = 0;
  uint64_t last_dropped_ = 0;
  QTimer frame_;
  QTimer edge_;
  int edge_direction_ = 0;
  QPoint selection_pointer_;
};

}  // namespace velmora::ui::desktop::widgets
