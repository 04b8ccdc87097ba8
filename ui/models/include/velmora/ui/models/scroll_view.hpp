#pragma once
// One scroll view of a session page (the horizontal or the vertical one in which an overflowing remote image sits),
// as the canvas reads and moves it. The page owns its scroll views and hands them to the canvas while they exist.
// UI thread only.

namespace velmora::ui::models {

class ScrollView {
 public:
  virtual ~ScrollView() = default;
  // Pixels scrolled from the start (the extent before the visible part).
  virtual double offset() const = 0;
  // The largest offset (0 when the content fits).
  virtual double maxExtent() const = 0;
  // The visible part's extent.
  virtual double viewportExtent() const = 0;
  // Moves the view to `offset` at once, without animation.
  virtual void jumpTo(double offset) = 0;
};

}  // namespace velmora::ui::models
