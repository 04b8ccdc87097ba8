/*
 * Turns stored texts into two sliders and turns their moves back into stored texts.
 * custom_image_quality_setting reads both options, gives a setter to each one that is not fixed,
 * and builds the widget from that spec. Each slider move refreshes the captions and passes through
 * feed, which waits one second without a further change before it calls the setter. The setter
 * spawns a task that writes the number as text. Quality and frame rate keep separate Settle
 * states, so a move of one does not delay the other.
 */
#include "velmora/ui/common/setting_widgets/custom_image_quality.hpp"

#include <QCheckBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QSlider>
#include <QVBoxLayout>
#include <charconv>
#include <cmath>
#include <cstdio>

#include "velmora/ui/bridge/parlane_impl.hpp"
#include "velmora/ui/common/options.hpp"

namespace velmora::ui::common::setting_widgets {
namespace {

QLabel* caption(const std::string& text, QWidget* parent) {
  auto* label = new QLabel(QString::fromStdString(text), parent);
  label->setTextFormat(Qt::PlainText);
  QFont font = label->font();
  font.setPixelSize(15);
  label->setFont(font);
  return label;
}

}  // namespace

// The whole text has to be a number: "50" gives 50, while "", "50%" and " 50" give none.
// from_chars also accepts "inf" and "nan", which is why the result is tested for being finite.
std::optional<double> parse_stored_number(const std::string& text) {
  double value = 0;
  const char* end = text.data() + text.size();
  auto [ptr, ec] = std::from_chars(text.data(), end, value);
  if (text.empty() || ec != std::errc() || ptr != end || !std::isfinite(value)) return std::nullopt;
  return value;
}

// One decimal is written even for whole values: 75 becomes "75.0", which parse_stored_number reads
// back as 75.
std::string settled_number_text(double value) {
  char text[48];
  std::snprintf(text, sizeof(text), "%.1f", value);
  return text;
}

// A value out of range falls back to 50 and is not clamped to the nearer end: 150 stays 150 with
// showMoreQuality but becomes 50 without it, and 9 becomes 50 either way.
double starting_quality(double quality, bool showMoreQuality) {
  const double top = showMoreQuality ? 2000 : 100;
  return quality < 10 || quality > top ? 50 : quality;
}

double starting_fps(double fps) { return fps < 5 || fps > 120 ? 30 : fps; }

CustomImageQualityWidget::CustomImageQualityWidget(runtime::Scheduler* scheduler, CustomImageQualitySpec spec,
                                                   QWidget* parent)
    : QWidget(parent), scheduler_(scheduler), spec_(std::move(spec)) {
  setObjectName(QStringLiteral("customQuality"));
  auto tr = [this](const std::string& key) { return spec_.translate ? spec_.translate(key) : key; };
  const double q = starting_quality(spec_.quality, spec_.showMoreQuality);
  const double f = starting_fps(spec_.fps);
  // A start above 100 needs the wide range from the outset, or set_range would cut it to 100.
  // Without the box, starting_quality has already kept q at 100 or less, so this is false.
  more_ = q > 100;
  quality_settle_.last = q;
  fps_settle_.last = f;
  auto* column = new QVBoxLayout(this);
  column->setContentsMargins(48, 0, 0, 0);
  auto* quality_row = new QHBoxLayout();
  quality_ = new QSlider(Qt::Horizontal, this);
  quality_->setObjectName(QStringLiteral("qualitySlider"));
  quality_value_ = caption("", this);
  quality_row->addWidget(quality_, 3);
  quality_row->addWidget(quality_value_, 1);
  quality_row->addWidget(caption(tr("Bitrate"), this), 1);
  if (spec_.showMoreQuality) {
    more_box_ = new QCheckBox(QString::fromStdString(tr("More")), this);
    more_box_->setObjectName(QStringLiteral("moreQuality"));
    more_box_->setChecked(more_);
    quality_row->addWidget(more_box_, 1);
  }
  column->addLayout(quality_row);
  if (spec_.showFps) {
    auto* fps_row = new QHBoxLayout();
    fps_ = new QSlider(Qt::Horizontal, this);
    fps_->setObjectName(QStringLiteral("fpsSlider"));
    fps_->setRange(5, 120);
    fps_->setSingleStep(5);
    fps_->setPageStep(5);
    fps_->setEnabled(static_cast<bool>(spec_.onFpsSettled));
    fps_value_ = caption("", this);
    fps_row->addWidget(fps_, 3);
    fps_row->addWidget(fps_value_, 1);
    fps_row->addWidget(caption(tr("FPS"), this), 2);
    column->addLayout(fps_row);
    // The range has to be set first, since a new QSlider ends at 99 and would cut 120 down. The
    // signal is connected afterwards, so showing the starting value does not count as a move by
    // the user.
    fps_->setValue(static_cast<int>(std::lround(f)));
    QObject::connect(fps_, &QSlider::valueChanged, this, [this](int value) {
      show_values();
      feed(fps_settle_, value, spec_.onFpsSettled);
    });
  }
  quality_->setEnabled(static_cast<bool>(spec_.onQualitySettled));
  set_range();
  quality_->setValue(static_cast<int>(std::lround(q)));
  show_values();
  QObject::connect(quality_, &QSlider::valueChanged, this, [this](int value) {
    show_values();
    feed(quality_settle_, value, spec_.onQualitySettled);
  });
  if (more_box_ != nullptr) {
    // The box works without a quality setter too; nothing is stored then.
    QObject::connect(more_box_, &QCheckBox::toggled, this, [this](bool on) {
      more_ = on;
      // Narrowing from 800 moves the slider to 100. With its signal held back, that change is
      // shown and fed once, by the lines below.
      const QSignalBlocker quiet(quality_);
      set_range();
      show_values();
      feed(quality_settle_, quality_->value(), spec_.onQualitySettled);
    });
  }
}

CustomImageQualityWidget::~CustomImageQualityWidget() {
  // The user's last move is not lost because the tab was rebuilt or closed inside the pause.
  if (quality_settle_.pending && quality_settle_.timer.cancel() && spec_.onQualitySettled) {
    spec_.onQualitySettled(*quality_settle_.pending);
  }
  // The timer's callback empties pending, so a value it has already delivered is not sent a second
  // time here.
  if (fps_settle_.pending && fps_settle_.timer.cancel() && spec_.onFpsSettled) spec_.onFpsSettled(*fps_settle_.pending);
}

void CustomImageQualityWidget::set_range() {
  // Narrowing the range clamps a quality above 100 to 100.
  quality_->setRange(10, more_ ? 2000 : 100);
  quality_->setSingleStep(more_ ? 10 : 5);
  quality_->setPageStep(more_ ? 10 : 5);
}

void CustomImageQualityWidget::show_values() {
  quality_value_->setText(QString::number(quality_->value()) + QStringLiteral("%"));
  if (fps_ != nullptr) fps_value_->setText(QString::number(fps_->value()));
}

// Moves from 50 to 55 to 60 within the pause overwrite pending and replace the timer, so the
// setter runs once, with 60. Going back to 50 in time counts as a change too, because last is then
// 60.
void CustomImageQualityWidget::feed(Settle& settle, double value, const std::function<void(double)>& setter) {
  // Only a change restarts the pause.
  if (settle.last && *settle.last == value) return;
  settle.last = value;
  if (!setter || scheduler_ == nullptr) return;
  settle.pending = value;
  // The callback keeps a bare pointer to a Settle that is a member of the widget, next to the
  // timer that uses it; the two must keep the same lifetime.
  Settle* target = &settle;
  settle.timer = runtime::ScopedTimer(scheduler_->post_after(std::chrono::seconds(1), [target, setter] {
    const std::optional<double> settled = target->pending;
    // Emptied before the setter runs, so nothing that happens during or after that call finds the
    // old value still waiting.
    target->pending.reset();
    if (settled) setter(*settled);
  }));
}

// Without a core both texts are empty and the sliders start at 50 and 30. Values that parse but
// lie out of range are replaced later, in the widget's constructor.
CustomImageQualityWidget* custom_image_quality_setting(const ImageQualityBinding& binding, QWidget* parent) {
  bridge::ParlaneImpl* core = binding.core ? binding.core() : nullptr;
  auto stored = [core](const char* key) {
    return core != nullptr ? core->mainGetUserDefaultOption(key).value_or("") : std::string();
  };
  auto fixed = [&binding](const char* key) {
    return binding.common != nullptr && binding.common->isOptionFixed(key).value_or(false);
  };
  CustomImageQualitySpec spec;
  spec.quality = parse_stored_number(stored("custom_image_quality")).value_or(50);
  spec.fps = parse_stored_number(stored("custom-fps")).value_or(30);
  spec.showFps = true;
  spec.showMoreQuality = true;
  spec.translate = binding.translate;
  // The setter copies the binding because it is called long after this function has returned; the
  // two lambdas above are used only during the call and can refer to it.
  auto setter = [binding](std::string key) {
    return [binding, key](double value) {
      if (!binding.spawn) return;
      // The coroutine takes its data as parameters, which are copied into its frame. Captures
      // would be lost with the temporary lambda at the first suspension.
      binding.spawn([](ImageQualityBinding b, std::string k, std::string v) -> runtime::Task<void> {
        bridge::ParlaneImpl* c = b.core ? b.core() : nullptr;
        if (c == nullptr) co_return;
        auto set = c->mainSetUserDefaultOption(k, v);
        auto written = co_await std::move(set);
        if (!written && b.log) b.log(k + " not stored: " + written.error().message);
      }(binding, key, settled_number_text(value)));
    };
  };
  // A fixed option gets no setter, and the widget disables a slider that has none.
  if (!fixed("custom_image_quality")) spec.onQualitySettled = setter("custom_image_quality");
  if (!fixed("custom-fps")) spec.onFpsSettled = setter("custom-fps");
  return new CustomImageQualityWidget(binding.scheduler, std::move(spec), parent);
}

}  // namespace velmora::ui::common::setting_widgets
