#pragma once
// The product's pieces of a connection card in the receiving window: the session header (a computer symbol, the
// name in at most two lines, the status and the connected time), the measuring box that reports the height its
// child needs, and the card layout that puts the header and permission board above the control panel and tells
// its owner which height would let the card stand without scrolling. UI thread only.

#include <QLabel>
#include <QPixmap>
#include <QPointer>
#include <QWidget>
#include <functional>
#include <optional>
#include <string>
#include <utility>

#include "velmora/ui/common/colors.hpp"

class QScrollArea;
class QVBoxLayout;

namespace velmora::ui::desktop::widgets {

// A product symbol as a picture, drawn once per name, size and colour (drawing one renders its SVG; a reload of the
// connection manager's cards draws the same few dozens of times).
QPixmap cachedSymbol(const std::string& name, int size, common::Argb colour);

// Plain text in at most `maxLines` lines of its width, the last one cut with an ellipsis when the text needs more.
class ElidedLinesLabel final : public QLabel {
 public:
  ElidedLinesLabel(const QString& text, int maxLines, QWidget* parent = nullptr);
  void setFullText(const QString& text);
  const QString& fullText() const { return full_; }
  bool hasHeightForWidth() const override { return true; }
  int heightForWidth(int width) const override;
  QSize sizeHint() const override;
  QSize minimumSizeHint() const override;

  // The text broken into lines of `width` (at most `maxLines`, the last elided), joined by line feeds.
  static QString elided(const QString& text, const QFont& font, int width, int maxLines);

 protected:
  void resizeEvent(QResizeEvent* event) override;

 private:
  QString shownAt(int width) const;

  QString full_;
  int max_lines_;
  mutable int cached_width_ = -1;
  mutable QString cached_for_;
  mutable QString cached_text_;
};

// The header card of one client: `name` ("远程电脑" when empty) and below it `status`, then " · " and `time` when
// `time` is not empty. Names come from the other side and are plain text.
class VelmoraSessionHeader final : public QWidget {
 public:
  VelmoraSessionHeader(const std::string& name, const std::string& status, const std::string& time,
                       QWidget* parent = nullptr);
  void setStatus(const std::string& status, const std::string& time);
  QString nameText() const;
  QString statusText() const;

  // The status line as shown.
  static QString statusLine(const std::string& status, const std::string& time);

 protected:
  void paintEvent(QPaintEvent* event) override;

 private:
  QLabel* name_ = nullptr;
  QLabel* status_ = nullptr;
};

// Wraps one child and reports, after the event loop turn of a layout, the height the child needs at the box's width
// (its own constraints, not the room the box was given) whenever it differs from the height last reported (the first
// layout always reports, 0 included). A change of width alone reports nothing; a box taken out of its parent before
// the report drops it.
class ReceivingExtentBox final : public QWidget {
 public:
  using HeightCallback = std::function<void(double)>;
  ReceivingExtentBox(QWidget* child, HeightCallback onHeight, QWidget* parent = nullptr);
  // The callback called at report time is the one held then.
  void setHeightCallback(HeightCallback onHeight) { on_height_ = std::move(onHeight); }
  std::optional<double> lastHeight() const { return last_height_; }
  QWidget* child() const { return child_; }

 protected:
  void resizeEvent(QResizeEvent* event) override;
  bool event(QEvent* event) override;

 private:
  void measure();
  double neededHeight() const;

  QWidget* child_;
  HeightCallback on_height_;
  std::optional<double> last_height_;
};

// The decisions of the card layout, apart from the widgets.
struct ReceivingLayoutState {
  std::optional<double> top;
  std::optional<double> panel;
  double available = 0;
  std::optional<std::pair<double, double>> lastReport;

  // The panel stays at the bottom (only the top part scrolls) with at least 240 available and room for the
  // panel's last height (0 while unknown) plus 28; otherwise everything scrolls as one list.
  static bool pinsPanel(double available, std::optional<double> panel);
  // (wanted, available) once both heights are known and the pair differs from the last one passed; the pair is
  // then remembered. Wanted: top + panel + the 12 between them + 8 above and below.
  std::optional<std::pair<double, double>> takeReport();
};

inline constexpr int kReceivingGap = 12;
inline constexpr int kReceivingBoardGap = 10;
inline constexpr int kReceivingMargin = 8;

// The product card: the header and, when there is a board, a gap of 10 and the board above; the control panel 12
// below, with 8 all round. The height callback gets (wanted height, available height) whenever that pair changes.
class VelmoraConnectionManagerLayout final : public QWidget {
 public:
  using HeightCallback = std::function<void(double wanted, double available)>;
  VelmoraConnectionManagerLayout(QWidget* header, QWidget* board, QWidget* panel, HeightCallback onHeight,
                                 QWidget* parent = nullptr);

  const ReceivingLayoutState& state() const { return state_; }
  bool panelPinned() const { return pinned_; }
  ReceivingExtentBox* topBox() const { return top_box_; }
  ReceivingExtentBox* panelBox() const { return panel_box_; }

 protected:
  void resizeEvent(QResizeEvent* event) override;

 private:
  void arrange(bool pinned);
  void report();

  HeightCallback on_height_;
  ReceivingLayoutState state_;
  bool pinned_ = false;
  bool arranged_ = false;
  QScrollArea* scroll_ = nullptr;
  QWidget* scroll_content_ = nullptr;
  QVBoxLayout* scroll_column_ = nullptr;
  QWidget* panel_holder_ = nullptr;
  ReceivingExtentBox* top_box_ = nullptr;
  ReceivingExtentBox* panel_box_ = nullptr;
};

}  // namespace velmora::ui::desktop::widgets
