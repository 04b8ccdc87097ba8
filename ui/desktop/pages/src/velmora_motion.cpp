#include "velmora/ui/desktop/pages/velmora_motion.hpp"

#include <QEvent>
#include <QPainter>
#include <QResizeEvent>
#include <algorithm>
#include <cmath>

namespace velmora::ui::desktop::pages {

VelmoraClockAnimation::VelmoraClockAnimation(runtime::Scheduler* scheduler, std::chrono::milliseconds duration,
                                             QEasingCurve curve, std::function<void(double)> onValue)
    : scheduler_(scheduler), duration_(duration), curve_(std::move(curve)), on_value_(std::move(onValue)) {}

void VelmoraClockAnimation::set(double progress) {
  const double clamped = std::clamp(progress, 0.0, 1.0);
  if (clamped == progress_) return;
  progress_ = clamped;
  if (on_value_) on_value_(value());
}

void VelmoraClockAnimation::jumpTo(double progress) {
  stop();
  set(progress);
}

void VelmoraClockAnimation::run(Mode mode) {
  frame_.cancel();
  if (scheduler_ == nullptr || duration_.count() <= 0) {
    mode_ = Mode::kStill;
    if (mode != Mode::kRepeat) set(mode == Mode::kForward ? 1.0 : 0.0);
    return;
  }
  mode_ = mode;
  start_progress_ = progress_;
  started_ = scheduler_->now();
  frame_ = runtime::ScopedTimer(scheduler_->post_after(kFrame, [this] { step(); }));
}

void VelmoraClockAnimation::step() {
  const double elapsed = std::chrono::duration<double, std::milli>(scheduler_->now() - started_).count() /
                         static_cast<double>(duration_.count());
  double next = progress_;
  bool done = false;
  switch (mode_) {
    case Mode::kForward:
      next = start_progress_ + elapsed;
      done = next >= 1;
      break;
    case Mode::kBackward:
      next = start_progress_ - elapsed;
      done = next <= 0;
      break;
    case Mode::kRepeat: {
      // Up from where it started, then down, one duration each way.
      const double phase = std::fmod(start_progress_ + elapsed, 2.0);
      next = phase <= 1 ? phase : 2 - phase;
      break;
    }
    case Mode::kStill:
      return;
  }
  if (done) mode_ = Mode::kStill;
  set(next);
  if (!done) frame_ = runtime::ScopedTimer(scheduler_->post_after(kFrame, [this] { step(); }));
}

VelmoraFoldRegion::VelmoraFoldRegion(QWidget* child, QWidget* parent) : QWidget(parent), child_(child) {
  child_->setParent(this);
  child_->installEventFilter(this);
  QSizePolicy policy(QSizePolicy::Preferred, QSizePolicy::Fixed);
  policy.setHeightForWidth(true);
  setSizePolicy(policy);
}

int VelmoraFoldRegion::childHeight(int width) const {
  if (!expanded_) return folding_height_;
  if (child_ == nullptr) return 0;
  return child_->hasHeightForWidth() ? child_->heightForWidth(width) : child_->sizeHint().height();
}

int VelmoraFoldRegion::heightForWidth(int width) const {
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
  return inside->window()->property(identifier);
}

void setVelmoraWindowState(QWidget* inside, const char* identifier, const QVariant& value) {
  inside->window()->setProperty(identifier, value);
}

}  // namespace velmora::ui::desktop::pages
