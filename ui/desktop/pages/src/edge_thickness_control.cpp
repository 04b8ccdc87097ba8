// The edge-scroll thickness slider with its value drawn above the thumb.
#include "velmora/ui/desktop/pages/edge_thickness_control.hpp"

#include <QPainter>
#include <QStyleOptionSlider>
#include <charconv>
#include <cmath>

namespace velmora::ui::desktop::pages {

int stored_edge_thickness(const std::string& text) {
  double value = 0;
  const char* end = text.data() + text.size();
  auto [ptr, ec] = std::from_chars(text.data(), end, value);
  if (text.empty() || ec != std::errc() || ptr != end || !std::isfinite(value)) return kEdgeThicknessDefault;
  const long rounded = std::lround(value);
  if (rounded < kEdgeThicknessMin || rounded > kEdgeThicknessMax) return kEdgeThicknessDefault;
  return static_cast<int>(rounded);
}

EdgeThicknessControl::EdgeThicknessControl(double value, std::function<void(double)> onChanged, QWidget* parent)
    : QSlider(Qt::Horizontal, parent), on_changed_(std::move(onChanged)) {
  setObjectName(QStringLiteral("edgeThicknessControl"));
  setRange(kEdgeThicknessMin, kEdgeThicknessMax);
  setSingleStep(1);
  setPageStep(10);
  setValue(static_cast<int>(std::lround(std::isfinite(value) ? value : kEdgeThicknessDefault)));
  setEnabled(static_cast<bool>(on_changed_));
  setAccessibleName(thumbText());
  QObject::connect(this, &QSlider::valueChanged, this, [this](int now) {
    setAccessibleName(thumbText());
    update();
    if (on_changed_) on_changed_(static_cast<double>(now));
  });
}

QString EdgeThicknessControl::thumbText() const { return QString::number(value()) + QStringLiteral("px"); }

QSize EdgeThicknessControl::sizeHint() const {
  QSize size = QSlider::sizeHint();
  size.setHeight(size.height() + fontMetrics().height() + 4);
  return size;
}

QSize EdgeThicknessControl::minimumSizeHint() const {
  QSize size = QSlider::minimumSizeHint();
  size.setHeight(size.height() + fontMetrics().height() + 4);
  return size;
}

void EdgeThicknessControl::paintEvent(QPaintEvent* event) {
  // The groove and thumb sit in the lower part; the value stands over the thumb.
  QSlider::paintEvent(event);
  QStyleOptionSlider option;
  initStyleOption(&option);
  const QRect handle = style()->subControlRect(QStyle::CC_Slider, &option, QStyle::SC_SliderHandle, this);
  QPainter painter(this);
  const QString text = thumbText();
  const int text_width = fontMetrics().horizontalAdvance(text) + 4;
  QRect label(handle.center().x() - text_width / 2, 0, text_width, fontMetrics().height());
  if (label.left() < 0) label.moveLeft(0);
  if (label.right() > width() - 1) label.moveRight(width() - 1);
  painter.setPen(palette().color(isEnabled() ? QPalette::Active : QPalette::Disabled, QPalette::WindowText));
  painter.drawText(label, Qt::AlignCenter, text);
}

}  // namespace velmora::ui::desktop::pages
