#pragma once
// Keeps the remote picture's view style in step with the space it is given: every size or pixel-ratio change of
// the image area is recorded, and one update runs after the current pass of events with the last size and ratio
// seen, however many layouts came before it. Dropping the updater (the area going away) cancels a pending update.
// UI thread only.

#include <QObject>
#include <QPointer>
#include <QSize>
#include <QWidget>
#include <functional>
#include <memory>
#include <optional>

#include "velmora/ui/runtime/scheduler.hpp"

namespace velmora::ui::desktop::widgets {

class ViewStyleUpdater final : public QObject {
 public:
  // `apply` recomputes the view style for the area's new size (the canvas's view style and the input model's
  // image size). With `area` given, its resizes and screen changes are watched.
  ViewStyleUpdater(runtime::Scheduler& scheduler, std::function<void(QSize)> apply, QWidget* area = nullptr);
  ~ViewStyleUpdater() override;

  // One layout pass with the space offered to the image area; a size that is no finite number does nothing.
  void layout(double maxWidth, double maxHeight, double pixelRatio);
  bool updateScheduled() const { return scheduled_; }

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override;

 private:
  void run();

  runtime::Scheduler& scheduler_;
  std::function<void(QSize)> apply_;
  QPointer<QWidget> area_;
  std::optional<QSize> last_size_;
  std::optional<double> last_ratio_;
  bool scheduled_ = false;
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

}  // namespace velmora::ui::desktop::widgets
