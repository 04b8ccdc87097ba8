/*
 * Keeps one speed, held in spec_.speed, in step with a slider and a text field. Slider moves and
 * Enter meet in updateValue, which clamps, rewrites both controls and starts the one-second pause
 * through feed_settle. Typing takes the lighter path of updateTextValue, which moves the slider
 * but leaves the text and the pause alone. The flag quiet_ keeps the control's own slider moves
 * from coming back as user moves.
 */
#include "velmora/ui/common/setting_widgets/trackpad_speed_widget.hpp"

#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPainter>
#include <QSlider>
#include <QVariantAnimation>
#include <algorithm>
#include <charconv>
#include <cmath>

namespace velmora::ui::common::setting_widgets {
namespace {

constexpr int kStep = 10;
constexpr int kFlowPeriodMs = 4200;

// A slider whose track, while flowing, is a thin bar with a band of light moving along it.
class FlowSlider : public QSlider {
 public:
  explicit FlowSlider(QWidget* parent) : QSlider(Qt::Horizontal, parent) {}
  void set_flow(bool animated, bool flowing, double phase) {
    animated_ = animated;
    flowing_ = flowing;
    phase_ = phase;
    update();
  }

 protected:
  void paintEvent(QPaintEvent* event) override {
    if (!animated_) {
      QSlider::paintEvent(event);
      return;
    }
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    const int handle = std::min(height(), 16);
    // Inset by half a handle at each end so that the circle stays inside the widget: at width 216
    // and handle 16 the track runs from 8 to 208.
    const QRectF track(handle / 2.0, height() / 2.0 - 2, width() - handle, 4);
    const QColor accent = palette().color(QPalette::Highlight);
    QColor base = accent;
    base.setAlphaF(0.35f);
    painter.setPen(Qt::NoPen);
    painter.setBrush(base);
    painter.drawRoundedRect(track, 2, 2);
    if (flowing_) {
      const double band = track.width() / 4;
      // The band starts just outside the left end and finishes just outside the right one, so the
      // loop restarts without a visible jump. With a track of 200 the band is 50 wide, and its
      // centre goes from 25 before the track to 25 past it.
      const double centre = track.left() + phase_ * (track.width() + band) - band / 2;
      QLinearGradient light(centre - band / 2, 0, centre + band / 2, 0);
      QColor clear = accent;
      clear.setAlphaF(0);
      light.setColorAt(0, clear);
      light.setColorAt(0.5, accent);
      light.setColorAt(1, clear);
      painter.setBrush(light);
      painter.drawRoundedRect(track, 2, 2);
    }
    // At least 1, so an empty range does not divide by zero. Being a double, it also keeps the
    // division below from dropping the fraction.
    const double span = std::max(1, maximum() - minimum());
    const double x = track.left() + (value() - minimum()) / span * track.width();
    painter.setBrush(accent);
    painter.drawEllipse(QPointF(x, height() / 2.0), handle / 2.0, handle / 2.0);
  }

 private:
  bool animated_ = false;
  bool flowing_ = false;
  double phase_ = 0;
};

}  // namespace

std::optional<int> parse_whole_number(const std::string& text) {
  int value = 0;
  const char* end = text.data() + text.size();
  auto [ptr, ec] = std::from_chars(text.data(), end, value);
  if (text.empty() || ec != std::errc() || ptr != end) return std::nullopt;
  return value;
}

// Out of range means the default, not the nearest limit: "5" gives 100, not 10.
int stored_trackpad_speed(const std::string& text) {
  const std::optional<int> n = parse_whole_number(text);
  if (!n || *n < kTrackpadSpeedMin || *n > kTrackpadSpeedMax) return kTrackpadSpeedDefault;
  return *n;
}

TrackpadSpeedWidget::TrackpadSpeedWidget(runtime::Scheduler* scheduler, TrackpadSpeedSpec spec, QWidget* parent)
    : QWidget(parent), scheduler_(scheduler), spec_(std::move(spec)) {
  setObjectName(QStringLiteral("trackpadSpeed"));
  // value() and the update methods dereference the holder without a check, so a missing one is
  // replaced by a private one.
  if (!spec_.speed) spec_.speed = std::make_shared<int>(kTrackpadSpeedDefault);
  last_fed_ = *spec_.speed;
  auto* row = new QHBoxLayout(this);
  row->setContentsMargins(0, 0, 0, 0);
  auto* slider = new FlowSlider(this);
  slider_ = slider;
  slider_->setObjectName(QStringLiteral("trackpadSpeedSlider"));
  slider_->setRange(kTrackpadSpeedMin, kTrackpadSpeedMax);
  slider_->setSingleStep(kStep);
  slider_->setPageStep(kStep);
  field_ = new QLineEdit(this);
  field_->setObjectName(QStringLiteral("trackpadSpeedField"));
  field_->setAlignment(Qt::AlignCenter);
  // With the themed field's own padding (8 by 4) this makes the inner spacing of 12 by 8: a speed of four digits
  // still fits the compact field.
  field_->setTextMargins(4, 4, 4, 4);
  field_->setInputMethodHints(Qt::ImhDigitsOnly);
  field_->setFixedWidth(spec_.compact ? static_cast<int>(std::lround(64 * spec_.textScale)) : 56);
  field_->setText(QString::number(*spec_.speed));
  auto* percent = new QLabel(QStringLiteral("%"), this);
  auto* field_group = new QHBoxLayout();
  field_group->setSpacing(8);
  field_group->addWidget(field_);
  field_group->addWidget(percent);
  if (spec_.compact) {
    row->addWidget(slider_, 1);
    row->addLayout(field_group, 0);
  } else {
    row->addWidget(slider_, 3);
    row->addLayout(field_group, 1);
  }
  show_speed_on_slider();
  QObject::connect(slider_, &QSlider::valueChanged, this, [this](int v) {
    // Without this stop, typing 123 would move the slider, be snapped to 120 and overwrite the
    // text being typed.
    if (quiet_) return;
    // The track has 99 stops: a drag lands on the nearest one.
    const int snapped = kTrackpadSpeedMin + static_cast<int>(std::lround((v - kTrackpadSpeedMin) / double(kStep))) * kStep;
    // updateValue also puts the handle on the stop: a drag to 126 becomes 130, one to 123 becomes
    // 120.
    updateValue(snapped);
  });
  // textEdited fires for the user's edits only, so the setText in updateValue does not lead back
  // here.
  QObject::connect(field_, &QLineEdit::textEdited, this, [this](const QString& text) { updateTextValue(text); });
  QObject::connect(field_, &QLineEdit::returnPressed, this, [this] { submitTextValue(field_->text()); });

  flow_ = new QVariantAnimation(this);
  flow_->setStartValue(0.0);
  flow_->setEndValue(1.0);
  flow_->setDuration(kFlowPeriodMs);
  flow_->setLoopCount(-1);
  const bool active = spec_.animateTrack && !spec_.reduceMotion;
  QObject::connect(flow_, &QVariantAnimation::valueChanged, this,
                   [slider, this](const QVariant& phase) { slider->set_flow(spec_.animateTrack, true, phase.toDouble()); });
  // With reduced motion the thin track is still drawn, only without the band, as the animation is
  // never started.
  slider->set_flow(spec_.animateTrack, active, 0);
  if (active) flow_->start();
}

TrackpadSpeedWidget::~TrackpadSpeedWidget() {
  // The user's last move must not be lost because the tab was rebuilt or closed inside the pause.
  if (pending_ && settle_timer_.cancel() && spec_.onSettled) spec_.onSettled(*pending_);
}

bool TrackpadSpeedWidget::flowing() const { return flow_->state() == QAbstractAnimation::Running; }
double TrackpadSpeedWidget::flowPhase() const { return flow_->currentValue().toDouble(); }

// valueChanged is emitted inside setValue, so a plain flag around the call is enough to mark the
// move as the control's own.
void TrackpadSpeedWidget::show_speed_on_slider() {
  quiet_ = true;
  slider_->setValue(*spec_.speed);
  quiet_ = false;
}

void TrackpadSpeedWidget::updateValue(int n) {
  *spec_.speed = std::clamp(n, kTrackpadSpeedMin, kTrackpadSpeedMax);
  field_->setText(QString::number(*spec_.speed));
  show_speed_on_slider();
  if (spec_.onSettled) feed_settle(*spec_.speed);
  if (spec_.onTextChanged) spec_.onTextChanged(field_->text().toStdString());
}

// The listener gets every edit, valid or not, before the range is checked. On the way to "50" the
// text "5" is reported but leaves the speed as it was. last_fed_ is not touched, so Enter after
// typing a new speed still counts as a change and starts the pause.
void TrackpadSpeedWidget::updateTextValue(const QString& text) {
  if (spec_.onTextChanged) spec_.onTextChanged(text.toStdString());
  const std::optional<int> n = parse_whole_number(text.toStdString());
  if (!n || *n < kTrackpadSpeedMin || *n > kTrackpadSpeedMax) return;
  *spec_.speed = *n;
  show_speed_on_slider();
}

void TrackpadSpeedWidget::submitTextValue(const QString& text) {
  if (spec_.onTextSubmitted) {
    spec_.onTextSubmitted(text.toStdString());
    return;
  }
  // A caller that follows the text but gave no submit handler gets nothing more from Enter: no
  // clamping and no settling. Without either handler "5000" becomes 1000, while text that is no
  // whole number changes nothing.
  if (spec_.onTextChanged) return;
  if (const std::optional<int> n = parse_whole_number(text.toStdString())) updateValue(*n);
}

void TrackpadSpeedWidget::feed_settle(int speed) {
  // Only a change restarts the pause; the same speed again keeps the running one (or none).
  if (speed == last_fed_) return;
  // Remembers the last speed fed, not the last delivered: going from 100 to 200 and back within
  // the pause restarts it and delivers 100.
  last_fed_ = speed;
  if (scheduler_ == nullptr) return;
  pending_ = speed;
  settle_timer_ = runtime::ScopedTimer(scheduler_->post_after(std::chrono::seconds(1), [this] {
    const std::optional<int> settled = pending_;
    // Cleared before the call, so a speed fed from inside onSettled is kept and the destructor
    // does not deliver this one again.
    pending_.reset();
    if (settled && spec_.onSettled) spec_.onSettled(*settled);
  }));
}

}  // namespace velmora::ui::common::setting_widgets
