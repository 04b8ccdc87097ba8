#pragma once
// The edge-scroll thickness control: a slider from 20 to 150 pixels in whole steps whose thumb carries its value
// ("100px"). Every new value goes to the change handler; without one the slider cannot be moved. UI thread only.

#include <QSlider>
#include <functional>
#include <string>

namespace velmora::ui::desktop::pages {

inline constexpr int kEdgeThicknessMin = 20;
inline constexpr int kEdgeThicknessMax = 150;
inline constexpr int kEdgeThicknessDefault = 100;

// A stored thickness: a finite decimal number within 20..150, rounded to the nearest whole pixel; anything else
// (empty, not a number, out of range) is 100.
int stored_edge_thickness(const std::string& text);

class EdgeThicknessControl : public QSlider {
 public:
  EdgeThicknessControl(double value, std::function<void(double)> onChanged, QWidget* parent = nullptr);
  // What the thumb shows.
  QString thumbText() const;
  QSize sizeHint() const override;
  QSize minimumSizeHint() const override;

 protected:
  void paintEvent(QPaintEvent* event) override;

 private:
  std::function<void(double)> on_changed_;
};

}  // namespace velmora::ui::desktop::pages
