#pragma once
// The custom image quality control: a quality slider (10 to 100 in steps of 5, or 10 to 2000 in steps of 10 with
// "More"), an optional frame-rate slider (5 to 120 in steps of 5), each value settled for one second before it goes
// to its setter; and its binding to the session defaults "custom_image_quality" and "custom-fps", stored as decimal
// texts with one fractional digit ("55.0"). UI thread only.

#include <QWidget>
#include <functional>
#include <optional>
#include <string>

#include "velmora/ui/runtime/scheduler.hpp"
#include "velmora/ui/runtime/task_util.hpp"

class QCheckBox;
class QLabel;
class QSlider;

namespace velmora::ui::bridge {
class ParlaneImpl;
}
namespace velmora::ui::common {
class CommonHelpers;
}

namespace velmora::ui::common::setting_widgets {

// A stored number ("55.0", or a whole number); none when the text is no finite number.
std::optional<double> parse_stored_number(const std::string& text);
// The decimal text a settled value is stored as: one fractional digit.
std::string settled_number_text(double value);
// The starting values: a quality below 10, or above 2000 (100 without the wider range), is 50; a frame rate
// outside 5..120 is 30.
double starting_quality(double quality, bool showMoreQuality);
double starting_fps(double fps);

struct CustomImageQualitySpec {
  // None: that slider cannot be moved.
  std::function<void(double)> onQualitySettled;
  std::function<void(double)> onFpsSettled;
  bool showFps = true;
  bool showMoreQuality = true;
  double quality = 50;
  double fps = 30;
  std::function<std::string(const std::string&)> translate;
};

class CustomImageQualityWidget : public QWidget {
 public:
  CustomImageQualityWidget(runtime::Scheduler* scheduler, CustomImageQualitySpec spec, QWidget* parent = nullptr);
  // A value still inside its pause goes to its setter as the control ends.
  ~CustomImageQualityWidget() override;
  QSlider* qualitySlider() const { return quality_; }
  QSlider* fpsSlider() const { return fps_; }
  QCheckBox* moreBox() const { return more_box_; }
  bool more() const { return more_; }

 private:
  struct Settle {
    runtime::ScopedTimer timer;
    std::optional<double> pending;
    std::optional<double> last;
  };
  void set_range();
  void show_values();
  void feed(Settle& settle, double value, const std::function<void(double)>& setter);

  runtime::Scheduler* scheduler_;
  CustomImageQualitySpec spec_;
  QSlider* quality_ = nullptr;
  QSlider* fps_ = nullptr;
  QLabel* quality_value_ = nullptr;
  QLabel* fps_value_ = nullptr;
  QCheckBox* more_box_ = nullptr;
  bool more_ = false;
  Settle quality_settle_;
  Settle fps_settle_;
};

// What the bound control reaches: the core, the option helpers (which values are fixed), the scheduler of the
// pauses, translation, and where the writes run (not waited for) and their failures are told.
struct ImageQualityBinding {
  std::function<bridge::ParlaneImpl*()> core;
  CommonHelpers* common = nullptr;
  runtime::Scheduler* scheduler = nullptr;
  std::function<std::string(const std::string&)> translate;
  std::function<void(runtime::Task<void>)> spawn;
  std::function<void(const std::string&)> log;
};
// The control bound to the session defaults, with the frame rate and the wider range offered; a fixed value has
// no setter.
CustomImageQualityWidget* custom_image_quality_setting(const ImageQualityBinding& binding, QWidget* parent = nullptr);

}  // namespace velmora::ui::common::setting_widgets
