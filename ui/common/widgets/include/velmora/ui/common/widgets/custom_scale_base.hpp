#pragma once
// The custom-scale control's state: a percentage between 5 and 1000 and the slider position that shows it. The track
// is not linear: its left third covers 5 % to 100 %, its right two thirds 100 % to 1000 %, and the thumb snaps to
// 100 % near that point. A change is stored after 300 ms without another one. UI thread only.

#include <chrono>
#include <functional>
#include <memory>
#include <string>

#include "velmora/ui/runtime/debouncer.hpp"
#include "velmora/ui/runtime/task.hpp"

namespace velmora::ui::models {
class FFI;
}

namespace velmora::ui::common::widgets {

double mapPercentToPos(int64_t percent);
int mapPosToPercent(double position);
double snapNormalizedPos(double position);

class CustomScaleControls {
 public:
  static constexpr std::chrono::milliseconds kQuiet{300};

  // `onChanged` (may be empty) hears every shown change and every applied value.
  CustomScaleControls(std::shared_ptr<models::FFI> ffi, std::function<void(int)> onChanged);
  CustomScaleControls(const CustomScaleControls&) = delete;
  CustomScaleControls& operator=(const CustomScaleControls&) = delete;
  // Closing applies a change still waiting for its quiet time: the slider already shows it.
  ~CustomScaleControls();

  int percent() const { return percent_; }
  double position() const { return position_; }

  // Reads the session's stored percentage and shows it; the debouncer starts from it, so that a first choice of
  // 100 % after a stored 250 % is not taken for "no change".
  runtime::Task<void> load();
  void onSliderChanged(double position);
  void nudgeScale(int delta);
  // Where the control redraws (may be empty).
  std::function<void()> onRedraw;

 private:
  void show(int percent, double position);
  void apply(int percent);

  std::shared_ptr<models::FFI> ffi_;
  std::function<void(int)> on_changed_;
  int percent_ = 100;
  double position_ = 0.0;
  runtime::Debouncer<int> debouncer_;
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

}  // namespace velmora::ui::common::widgets
