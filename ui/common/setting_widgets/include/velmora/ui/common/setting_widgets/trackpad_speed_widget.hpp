#pragma once
// The trackpad speed control: a slider (10 to 1000 % in steps of 10) beside a number field with "%". A speed comes
// in three ways: the slider, typing (taken only when it is a whole number in range, and never stored by itself) and
// Enter (limited to the range and written back into the field). A settled speed (unchanged for one second after a
// slider move or Enter) goes to `onSettled`. UI thread only.

#include <QString>
#include <QWidget>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "velmora/ui/runtime/scheduler.hpp"

class QLineEdit;
class QSlider;
class QVariantAnimation;

namespace velmora::ui::common::setting_widgets {

inline constexpr int kTrackpadSpeedMin = 10;
inline constexpr int kTrackpadSpeedMax = 1000;
inline constexpr int kTrackpadSpeedDefault = 100;

// The text as a whole number (decimal digits, an optional leading '-'); none for anything else, including numbers
// that do not fit an int.
std::optional<int> parse_whole_number(const std::string& text);
// A stored speed: a whole number within 10..1000, else (absent, empty, not a number, out of range) 100.
int stored_trackpad_speed(const std::string& text);

struct TrackpadSpeedSpec {
  // The caller's holder: the control writes every new speed into it.
  std::shared_ptr<int> speed;
  bool compact = false;
  double textScale = 1.0;  // the compact field is 64 wide times this
  // Draw the track with the moving highlight (stands still when `reduceMotion`).
  bool animateTrack = false;
  bool reduceMotion = false;
  std::function<void(int)> onSettled;
  std::function<void(const std::string&)> onTextChanged;
  // When given, Enter only hands the field's text here.
  std::function<void(const std::string&)> onTextSubmitted;
};

class TrackpadSpeedWidget : public QWidget {
 public:
  TrackpadSpeedWidget(runtime::Scheduler* scheduler, TrackpadSpeedSpec spec, QWidget* parent = nullptr);
  // A speed still waiting to settle is delivered now.
  ~TrackpadSpeedWidget() override;

  int value() const { return *spec_.speed; }
  void updateValue(int n);
  void updateTextValue(const QString& text);
  void submitTextValue(const QString& text);

  QSlider* slider() const { return slider_; }
  QLineEdit* field() const { return field_; }
  bool flowing() const;
  double flowPhase() const;

 private:
  void show_speed_on_slider();
  void feed_settle(int speed);

  runtime::Scheduler* scheduler_ = nullptr;
  TrackpadSpeedSpec spec_;
  QSlider* slider_ = nullptr;
  QLineEdit* field_ = nullptr;
  QVariantAnimation* flow_ = nullptr;
  bool quiet_ = false;  // set while the control moves its own slider
  int last_fed_ = 0;
  std::optional<int> pending_;
  runtime::ScopedTimer settle_timer_;
};

}  // namespace velmora::ui::common::setting_widgets
