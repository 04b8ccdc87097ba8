#pragma once
// The hover icon button of the tool rows (the file manager's): its icon in a box with 8-pixel corners, filled with
// the hover colour while the pointer is over it and with its colour otherwise, a plain tooltip after 300 ms of rest,
// and the padding around. Without a press action it is disabled.

#include <QAbstractButton>
#include <QIcon>
#include <QMargins>
#include <functional>

namespace velmora::ui::desktop::widgets {

class MenuButton final : public QAbstractButton {
 public:
  MenuButton(std::function<void()> onPressed, QColor colour, QColor hoverColour, QIcon icon, QSize iconSize,
             QString tooltip, QMargins padding, QWidget* parent = nullptr);

  bool hovered() const { return hovered_; }
  // The box's fill as drawn now.
  QColor fill() const { return hovered_ ? hover_colour_ : colour_; }
  QSize sizeHint() const override;

 protected:
  void paintEvent(QPaintEvent* event) override;
  void enterEvent(QEnterEvent* event) override;
  void leaveEvent(QEvent* event) override;
  bool event(QEvent* event) override;

 private:
  QColor colour_;
  QColor hover_colour_;
  QMargins padding_;
  QString plain_tooltip_;
  bool hovered_ = false;
};

}  // namespace velmora::ui::desktop::widgets
