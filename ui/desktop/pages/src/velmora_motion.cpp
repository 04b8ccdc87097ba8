/*
 * Folds a child widget open and shut by scaling the region's height, and keeps small values on a
 * window for the widgets inside it. The child is shown while expanded; after a collapse, a picture
 * of it is painted as the region shrinks. The caller sets the expanded state and supplies the fold
 * value for each step.
 */
#include "velmora/ui/desktop/pages/velmora_motion.hpp"

#include <QEvent>
#include <QPainter>
#include <QResizeEvent>
#include <algorithm>
#include <cmath>

namespace velmora::ui::desktop::pages {

// The child must not be null, as it is used at once. The size policy makes layouts ask for
// heightForWidth().
VelmoraFoldRegion::VelmoraFoldRegion(QWidget* child, QWidget* parent) : QWidget(parent), child_(child) {
  child_->setParent(this);
  child_->installEventFilter(this);
  QSizePolicy policy(QSizePolicy::Preferred, QSizePolicy::Fixed);
  policy.setHeightForWidth(true);
  setSizePolicy(policy);
}

int VelmoraFoldRegion::childHeight(int width) const {
  // The hidden child is no longer measured; its last height is kept for the closing fold.
  if (!expanded_) return folding_height_;
  if (child_ == nullptr) return 0;
  return child_->hasHeightForWidth() ? child_->heightForWidth(width) : child_->sizeHint().height();
}

int VelmoraFoldRegion::heightForWidth(int width) const {
  // Rounds up: height 121 at value 0.5 gives 61.
  return static_cast<int>(std::ceil(childHeight(width) * value_));
}

QSize VelmoraFoldRegion::sizeHint() const {
  const int width = child_ != nullptr ? child_->sizeHint().width() : 0;
  return {width, heightForWidth(this->width() > 0 ? this->width() : width)};
}

QSize VelmoraFoldRegion::minimumSizeHint() const { return {0, sizeHint().height()}; }

void VelmoraFoldRegion::setExpanded(bool expanded) {
  if (expanded == expanded_) return;
  if (!expanded && child_ != nullptr) {
    // The picture of what folds away is taken before the child leaves.
    folding_height_ = child_->height();
    folding_picture_ = child_->isVisible() ? child_->grab() : QPixmap();
  }
  expanded_ = expanded;
  if (child_ != nullptr) child_->setVisible(expanded);
  if (expanded) folding_picture_ = QPixmap();
  updateGeometry();
  update();
}

void VelmoraFoldRegion::setFoldValue(double value) {
  value_ = std::clamp(value, 0.0, 1.0);
  // At 0 the region takes no space at all, not even its layout's spacing.
  setVisible(value_ > 0);
  updateGeometry();
  update();
}

void VelmoraFoldRegion::placeChild() {
  if (child_ != nullptr && expanded_) child_->setGeometry(0, 0, width(), childHeight(width()));
}

void VelmoraFoldRegion::resizeEvent(QResizeEvent* event) {
  QWidget::resizeEvent(event);
  placeChild();
}

bool VelmoraFoldRegion::eventFilter(QObject* watched, QEvent* event) {
  // The region has no layout of its own, so it must watch for the child's content changing size.
  if (watched == child_ && event->type() == QEvent::LayoutRequest) {
    updateGeometry();
    placeChild();
  }
  return QWidget::eventFilter(watched, event);
}

void VelmoraFoldRegion::paintEvent(QPaintEvent*) {
  if (expanded_ || folding_picture_.isNull()) return;
  QPainter p(this);
  p.setClipRect(rect());
  p.drawPixmap(0, 0, folding_picture_);
}

QVariant velmoraWindowState(const QWidget* inside, const char* identifier) {
  // The value sits on the top-level window, so widgets in one window share it by identifier. An
  // unset one reads as an invalid QVariant.
  return inside->window()->property(identifier);
}

void setVelmoraWindowState(QWidget* inside, const char* identifier, const QVariant& value) {
  inside->window()->setProperty(identifier, value);
}

}  // namespace velmora::ui::desktop::pages
