#pragma once
// The wide text button of the home page's install card: 150 wide, white text at 20 pixels shrunk in steps of 1 down
// to 12 until it fits on one line, 8 pixels of inner padding, 10-pixel corners. Its border is blue while pressed,
// grey while hovered and white otherwise; it is filled blue only while pressed.

#include <QAbstractButton>
#include <functional>

namespace velmora::ui::desktop::widgets {

class FixedWidthButton final : public QAbstractButton {
 public:
  static constexpr int kWidth = 150;

  // `text` is shown as given (the caller translates it).
  FixedWidthButton(std::function<void()> onTap, QString text, QWidget* parent = nullptr);

  bool hovered() const { return hovered_; }
  QColor borderColour() const;
  QColor fillColour() const;
  // The font size the text is drawn at (20 down to 12).
  int fontPixelSize() const;
  QSize sizeHint() const override;

 protected:
  void paintEvent(QPaintEvent* event) override;
  void enterEvent(QEnterEvent* event) override;
  void leaveEvent(QEvent* event) override;

 private:
  bool hovered_ = false;
};

}  // namespace velmora::ui::desktop::widgets
