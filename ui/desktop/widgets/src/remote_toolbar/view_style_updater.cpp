#include "velmora/ui/desktop/widgets/remote_toolbar/view_style_updater.hpp"

#include <QEvent>
#include <cmath>

namespace velmora::ui::desktop::widgets {

ViewStyleUpdater::ViewStyleUpdater(runtime::Scheduler& scheduler, std::function<void(QSize)> apply, QWidget* area)
    : QObject(area), scheduler_(scheduler), apply_(std::move(apply)), area_(area) {
  if (area != nullptr) area->installEventFilter(this);
}

ViewStyleUpdater::~ViewStyleUpdater() { *alive_ = false; }

void ViewStyleUpdater::layout(double maxWidth, double maxHeight, double pixelRatio) {
  if (!std::isfinite(maxWidth) || !std::isfinite(maxHeight)) return;
  const QSize size(static_cast<int>(maxWidth), static_cast<int>(maxHeight));
  if (last_size_ == size && last_ratio_ == pixelRatio) return;
  last_size_ = size;
  last_ratio_ = pixelRatio;
  if (scheduled_) return;
  scheduled_ = true;
  const std::weak_ptr<bool> alive = alive_;
  scheduler_.post([this, alive] {
    if (alive.expired()) return;
    run();
  });
}

void ViewStyleUpdater::run() {
  scheduled_ = false;
  if (!last_size_ || !apply_) return;
  apply_(*last_size_);
}

bool ViewStyleUpdater::eventFilter(QObject* watched, QEvent* event) {
  if (watched == area_ && (event->type() == QEvent::Resize || event->type() == QEvent::ScreenChangeInternal)) {
    layout(area_->width(), area_->height(), area_->devicePixelRatioF());
  }
  return QObject::eventFilter(watched, event);
}

}  // namespace velmora::ui::desktop::widgets
