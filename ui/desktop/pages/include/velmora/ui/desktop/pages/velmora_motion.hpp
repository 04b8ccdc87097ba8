#pragma once
// Motion of the product home: a fold region that shows its child clipped to a fold value (driven by a
// VelmoraClockAnimation on the window's clock), and the window's in-memory state storage that keeps small view state
// for as long as the window lives. UI thread only.

#include <QEasingCurve>
#include <QPixmap>
#include <QPointer>
#include <QVariant>
#include <QWidget>
#include <chrono>
#include <functional>

#include "velmora/ui/desktop/widgets/velmora_clock_animation.hpp"

namespace velmora::ui::desktop::pages {

using widgets::VelmoraClockAnimation;


// A fold region: its child clipped from the top to the fold value times the child's height; at 0 it takes no
// space. While folded (also during the folding motion) the child itself is hidden, so its content takes neither
// focus nor pointer input and is out of reach of assistive technology; the region paints the picture the child
// showed when the fold began.
class VelmoraFoldRegion : public QWidget {
 public:
  explicit VelmoraFoldRegion(QWidget* child, QWidget* parent = nullptr);
  QWidget* child() const { return child_; }
  void setExpanded(bool expanded);
  bool expanded() const { return expanded_; }
  void setFoldValue(double value);
  double foldValue() const { return value_; }

  bool hasHeightForWidth() const override { return true; }
  int heightForWidth(int width) const override;
  QSize sizeHint() const override;
  QSize minimumSizeHint() const override;

 protected:
  void resizeEvent(QResizeEvent* event) override;
  void paintEvent(QPaintEvent* event) override;
  // A child whose content changed asks for a new layout: the region follows its height.
  bool eventFilter(QObject* watched, QEvent* event) override;

 private:
  int childHeight(int width) const;
  void placeChild();

  QPointer<QWidget> child_;
  bool expanded_ = true;
  double value_ = 1;
  QPixmap folding_picture_;
  int folding_height_ = 0;
};

// The window's in-memory state storage: values kept on the window `inside` belongs to, under an identifier, gone
// with the window. An identifier never stored reads as an invalid QVariant.
QVariant velmoraWindowState(const QWidget* inside, const char* identifier);
void setVelmoraWindowState(QWidget* inside, const char* identifier, const QVariant& value);

}  // namespace velmora::ui::desktop::pages
