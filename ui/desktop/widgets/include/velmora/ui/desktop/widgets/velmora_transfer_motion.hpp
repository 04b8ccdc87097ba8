#pragma once
// Where and how the transfer card shows over the remote screen. The dock keeps its panel 20 from the right and the
// bottom edges, at most 380 wide and as high as the area allows, scrolling vertically when the panel is taller. The
// motion animates a change of what the card shows: the new view grows in from the bottom (fading in and sliding up
// from 18 % of its height below) over 420 ms easing out, the old one leaves over 280 ms easing in and takes no
// input; nothing moves when the platform asks for reduced motion.

#include <QPointer>
#include <QScrollArea>
#include <QVariantAnimation>
#include <functional>

namespace velmora::ui::desktop::widgets {

class VelmoraTransferDock final : public QScrollArea {
 public:
  static constexpr int kMargin = 20;
  static constexpr int kMaxWidth = 380;
  static constexpr int kMaxHeight = 2000;
  // Lies over `area` and follows its size.
  explicit VelmoraTransferDock(QWidget* area);
  // Takes the panel (none: the dock hides).
  void setPanel(QWidget* panel);
  QWidget* panel() const { return panel_; }
  void place();
  // The panel's box for an area of the given size and a panel that asks for `wanted` (pure, for tests).
  static QRect panelBox(QSize area, QSize wanted);

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override;

 private:
  QPointer<QWidget> panel_;
};

struct TransferMotionFrame {
  double opacity = 1;
  double offset = 0;  // downwards, in pixels
  double height = 1;  // the share of the view's height shown, grown from the bottom
  double scale = 1;
};
// The frame of an incoming (`entering`) or outgoing view at a point of its animation (0..1, before easing).
TransferMotionFrame transferMotionFrame(double progress, bool entering, int viewHeight);

class VelmoraTransferMotion final : public QObject {
 public:
  static constexpr int kEnterMs = 420;
  static constexpr int kLeaveMs = 280;
  explicit VelmoraTransferMotion(QObject* parent = nullptr) : QObject(parent) {}
  void setReduceMotion(bool reduce) { reduce_ = reduce; }
  bool reduceMotion() const { return reduce_; }
  // Animates `incoming` in and a picture of `outgoing` (its last look, made now) out; either may be null.
  void change(QWidget* incoming, QWidget* outgoing);
  QVariantAnimation* enterAnimation() const { return enter_; }
  QVariantAnimation* leaveAnimation() const { return leave_; }
  QWidget* leavingPicture() const { return leaving_; }

 private:
  bool reduce_ = false;
  QPointer<QVariantAnimation> enter_;
  QPointer<QVariantAnimation> leave_;
  QPointer<QWidget> leaving_;
};

}  // namespace velmora::ui::desktop::widgets
