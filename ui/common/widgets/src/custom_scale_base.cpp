#include "velmora/ui/common/widgets/custom_scale_base.hpp"

#include <algorithm>
#include <cmath>

#include "velmora/ui/models/canvas_model.hpp"
#include "velmora/ui/models/session_ffi.hpp"
#include "velmora/ui/models/session_menu_actions.hpp"

namespace velmora::ui::common::widgets {

namespace {

constexpr double kThird = 1.0 / 3.0;
constexpr double kSnap = 0.006;

runtime::Task<void> apply_scale(std::shared_ptr<models::FFI> ffi, int percent, std::function<void(int)> onChanged,
                                std::weak_ptr<bool> alive) {
  runtime::Task<bool> applying = models::applyCustomScale(*ffi, percent);
  const bool applied = co_await applying;
  if (applied && onChanged && !alive.expired()) onChanged(percent);
}

}  // namespace

double mapPercentToPos(int64_t percent) {
  const int p = models::clampCustomScalePercent(percent);
  if (p > 100) return kThird + (p - 100) / 900.0 * (2.0 / 3.0);
  return (p - 5) / 95.0 * kThird;
}

int mapPosToPercent(double x) {
  if (std::isnan(x) || x <= 0) return 5;
  if (x >= 1) return 1000;
  const double p = x > kThird ? 100 + (x - kThird) / (2.0 / 3.0) * 900 : 5 + x / kThird * 95;
  return models::clampCustomScalePercent(static_cast<int64_t>(std::llround(p)));
}

double snapNormalizedPos(double x) {
  if (std::isnan(x)) return 0.0;
  if (std::fabs(x - kThird) <= kSnap) return kThird;
  return std::clamp(x, 0.0, 1.0);
}

CustomScaleControls::CustomScaleControls(std::shared_ptr<models::FFI> ffi, std::function<void(int)> onChanged)
    : ffi_(std::move(ffi)),
      on_changed_(std::move(onChanged)),
      debouncer_(ffi_->context().scheduler, kQuiet, 100, [this](int p) { apply(p); }) {}

CustomScaleControls::~CustomScaleControls() {
  *alive_ = false;
  // The change the slider shows is applied rather than lost; the task holds the session, not this control.
  if (debouncer_.pending()) {
    const int percent = debouncer_.value();
    ffi_->context().run(apply_scale(ffi_, percent, nullptr, alive_));
    debouncer_.cancel();
  }
}

runtime::Task<void> CustomScaleControls::load() {
  const std::weak_ptr<bool> alive = alive_;
  std::shared_ptr<models::FFI> ffi = ffi_;
  bridge::ParlaneImpl* core = ffi->context().core();
  if (core == nullptr) co_return;
  bridge::CoreFuture<std::optional<std::string>> reading = core->sessionGetUiOption(ffi->sessionId(), "custom_scale_percent");
  bridge::CoreResult<std::optional<std::string>> stored = co_await std::move(reading);
  if (alive.expired()) co_return;
  if (!stored) {
    ffi->context().debug("[CustomScale] Failed to get initial value: " + stored.error().message);
    co_return;
  }
  const int percent = models::parseCustomScalePercent(*stored);
  debouncer_.seed(percent);
  show(percent, mapPercentToPos(percent));
}

void CustomScaleControls::show(int percent, double position) {
  percent_ = percent;
  position_ = position;
  if (onRedraw) onRedraw();
}

void CustomScaleControls::onSliderChanged(double x) {
  const double snapped = snapNormalizedPos(x);
  const int percent = mapPosToPercent(snapped);
  if (percent == percent_ && snapped == position_) return;
  show(percent, snapped);
  if (on_changed_) on_changed_(percent);
  debouncer_.set(percent);
}

void CustomScaleControls::nudgeScale(int delta) {
  const int percent = models::clampCustomScalePercent(static_cast<int64_t>(percent_) + delta);
  show(percent, mapPercentToPos(percent));
  if (on_changed_) on_changed_(percent);
  debouncer_.set(percent);
}

void CustomScaleControls::apply(int percent) {
  const int clamped = models::clampCustomScalePercent(percent);
  percent_ = clamped;
  if (onRedraw) onRedraw();
  ffi_->context().run(apply_scale(ffi_, clamped, on_changed_, alive_));
}

}  // namespace velmora::ui::common::widgets
