/*
 * Resizes the window so that content reported by layout fits its viewport, within a work area
 * picked from the screens. schedule() stores the reported heights and starts a delayed fit(),
 * refit() sends the stored heights through schedule() again, and dispose() ends both. Each
 * accepted report raises a generation number, so a fit that carries an older number does nothing.
 */
#include "velmora/ui/desktop/pages/receiving_fit.hpp"

#include <algorithm>
#include <cmath>

#include "velmora/ui/desktop/pages/server_page.hpp"
#include "velmora/ui/runtime/scheduler.hpp"

namespace velmora::ui::desktop::pages {

ReceivingHeightFit::ReceivingHeightFit(runtime::Scheduler& scheduler, ReceivingWindowHooks hooks)
    : scheduler_(scheduler), hooks_(std::move(hooks)), alive_(std::make_shared<bool>(true)) {}

ReceivingHeightFit::~ReceivingHeightFit() { dispose(); }

bool ReceivingHeightFit::current(int64_t generation) const {
  return !disposed_ && generation == generation_ && hooks_.shownAndActive && hooks_.shownAndActive();
}

void ReceivingHeightFit::schedule(double content, double viewport) {
  if (disposed_) return;
  content_ = content;
  viewport_ = viewport;
  timer_.cancel();
  const int64_t generation = ++generation_;
  // The heights are already stored here, so refit() can still use them once the window is shown
  // and active.
  if (!hooks_.shownAndActive || !hooks_.shownAndActive()) return;
  // A burst of layout reports makes one fit, with the last report's heights.
  timer_ = runtime::ScopedTimer(scheduler_.post_after(kReceivingFitDelay, [this, generation] { fit(generation); }));
}

void ReceivingHeightFit::refit() {
  if (disposed_ || !content_ || !viewport_) return;
  if (!hooks_.shownAndActive || !hooks_.shownAndActive()) return;
  // After the current turn, so the tab switch has laid the card out.
  std::weak_ptr<bool> alive = alive_;
  // This posted call keeps no handle to cancel it by, so the weak pointer is tested before any
  // member is touched.
  scheduler_.post([this, alive] {
    if (alive.expired() || disposed_ || !content_ || !viewport_) return;
    if (!hooks_.shownAndActive || !hooks_.shownAndActive()) return;
    schedule(*content_, *viewport_);
  });
}

void ReceivingHeightFit::dispose() {
  if (disposed_) return;
  timer_.cancel();
  ++generation_;
  disposed_ = true;
  alive_.reset();
}

void ReceivingHeightFit::fit(int64_t generation) {
  if (!current(generation) || !content_ || !viewport_) return;
  const int inner = hooks_.innerHeight ? hooks_.innerHeight() : 0;
  const std::optional<QRect> bounds = hooks_.bounds ? hooks_.bounds() : std::nullopt;
  const std::vector<QRect> screens = hooks_.screens ? hooks_.screens() : std::vector<QRect>{};
  // The hooks just called may have led to a new report or a dispose, which makes this fit stale.
  if (!current(generation)) return;
  if (!bounds || !bounds->isValid()) {
    if (hooks_.debug) hooks_.debug("Velmora: receiving window size unavailable");
    return;
  }
  if (screens.empty()) return;
  // The window system's frame around the content is measured once, on the card's first fit.
  if (!chrome_) chrome_ = std::clamp(static_cast<double>(bounds->height() - inner), 0.0, double(kReceivingChromeLimit));
  const std::optional<QRect> area = velmoraReceivingWorkArea(*bounds, screens);
  if (!area) return;
  // Inner height outside the viewport is kept: content 500, inner 400, viewport 300 and chrome 30
  // give 630.
  const double wanted = *content_ + inner - *viewport_ + *chrome_;
  const QRect frame = velmoraReceivingFrame(*bounds, *area, wanted);
  if (std::abs(frame.height() - bounds->height()) < 1 && std::abs(frame.top() - bounds->top()) < 1) return;
  if (hooks_.setBounds) hooks_.setBounds(frame);
}

}  // namespace velmora::ui::desktop::pages
