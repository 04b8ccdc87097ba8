#pragma once
// The product toolbar's change between expanded and collapsed, on the session's clock: the content that goes fades
// out where it was (cubic ease-in) and ignores the pointer; the content that comes fades in (cubic ease-out) while
// it slides to its place from 8 % of its height above it; the collapse arrow turns its half turn on a cubic
// ease-out meanwhile. The transition is a layer of the page over the toolbar that the pointer goes through, so the
// toolbar in its new state takes the pointer from the start. UI thread only.

#include <QPixmap>
#include <QRect>
#include <QWidget>
#include <chrono>
#include <functional>
#include <utility>

#include "velmora/ui/runtime/scheduler.hpp"

namespace velmora::ui::desktop::widgets {

// Where the transition stands at `progress` (0 to 1 of its time).
struct CollapseFrame {
  double outgoingOpacity = 1;
  double incomingOpacity = 0;
  double incomingOffset = -0.08;  // of the incoming content's height; negative is above its place
  double turn = 0;                // of the arrow's half turn
};
CollapseFrame collapseFrameAt(double progress);

class CollapseTransition final : public QWidget {
 public:
  static constexpr std::chrono::milliseconds kDuration{220};
  static constexpr std::chrono::milliseconds kFrame{16};

  CollapseTransition(runtime::Scheduler& scheduler, QWidget* page);

  // `outgoing` as it was shown at `outgoingPlace` (page coordinates); `incoming` answers the toolbar's picture and
  // place now. `onStep` is told the arrow's share of its turn at each frame; `onFinished` once it is over.
  void start(QPixmap outgoing, QRect outgoingPlace, std::function<std::pair<QPixmap, QRect>()> incoming,
             std::chrono::milliseconds duration, std::function<void(double)> onStep, std::function<void()> onFinished);
  // Ends a running transition at once, as if its time were up.
  void finish();
  bool running() const { return running_; }
  double progress() const;
  CollapseFrame frame() const { return collapseFrameAt(progress()); }

 protected:
  void paintEvent(QPaintEvent* event) override;

 private:
  void step();

  runtime::Scheduler& scheduler_;
  QPixmap outgoing_;
  QRect outgoing_place_;
  std::function<std::pair<QPixmap, QRect>()> incoming_;
  std::function<void(double)> on_step_;
  std::function<void()> on_finished_;
  runtime::TimePoint started_{};
  std::chrono::milliseconds duration_{0};
  runtime::ScopedTimer timer_;
  bool running_ = false;
};

}  // namespace velmora::ui::desktop::widgets
