#pragma once
// Motion of the product home on the window's scheduler: an eased value from 0 to 1 whose frames are timers of the
// runtime clock (so a manual clock drives it in tests), a fold region that shows its child clipped to that value,
// and the window's in-memory state storage that keeps small view state for as long as the window lives. UI thread
// only.

#include <QEasingCurve>
#include <QPixmap>
#include <QPointer>
#include <QVariant>
#include <QWidget>
#include <chrono>
#include <functional>

#include "velmora/ui/runtime/scheduler.hpp"

namespace velmora::ui::desktop::pages {

// An animation value on the runtime clock. The progress runs linearly over the duration; the value is the curve at
// that progress. Without a scheduler or with no duration every run jumps to its end at once.
class VelmoraClockAnimation {
 public:
  static constexpr std::chrono::milliseconds kFrame{16};
  VelmoraClockAnimation(runtime::Scheduler* scheduler, std::chrono::milliseconds duration, QEasingCurve curve,
                        std::function<void(double)> onValue);
  VelmoraClockAnimation(const VelmoraClockAnimation&) = delete;
  VelmoraClockAnimation& operator=(const VelmoraClockAnimation&) = delete;

  void setDuration(std::chrono::milliseconds duration) { duration_ = duration; }
  std::chrono::milliseconds duration() const { return duration_; }
  const QEasingCurve& curve() const { return curve_; }
  // Stops and stands at `progress` (0..1).
  void jumpTo(double progress);
  // Runs from where it stands to 1 (forward) or to 0 (backward).
  void forward() { run(Mode::kForward); }
  void backward() { run(Mode::kBackward); }
  // Runs to 1 and back to 0 again and again, one duration each way.
  void repeatBackAndForth() { run(Mode::kRepeat); }
  void stop() { frame_.cancel(); mode_ = Mode::kStill; }
  bool running() const { return mode_ != Mode::kStill; }
  double progress() const { return progress_; }
  double value() const { return curve_.valueForProgress(progress_); }

 private:
  enum class Mode { kStill, kForward, kBackward, kRepeat };
  void run(Mode mode);
  void step();
  void set(double progress);

  runtime::Scheduler* scheduler_;
  std::chrono::milliseconds duration_;
  QEasingCurve curve_;
  std::function<void(double)> on_value_;
  Mode mode_ = Mode::kStill;
  double progress_ = 0;
  double start_progress_ = 0;
  runtime::TimePoint started_{};
  runtime::ScopedTimer frame_;
};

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
