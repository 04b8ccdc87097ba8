#include "velmora/ui/desktop/widgets/remote_toolbar/screen_adjustor.hpp"

#include <QScreen>
#include <cmath>

#include "velmora/ui/models/canvas_model.hpp"
#include "velmora/ui/models/ffi_model.hpp"
#include "velmora/ui/models/session_ffi.hpp"
#include "velmora/ui/models/shared_states.hpp"
#include "velmora/ui/runtime/task_util.hpp"

namespace velmora::ui::desktop::widgets {

using common::widgets::Frame;
using common::widgets::Size2;

namespace {

constexpr std::chrono::milliseconds kAfterFullscreen{700};
constexpr std::chrono::milliseconds kAfterUnmaximize{300};
constexpr std::chrono::milliseconds kPoll{250};
constexpr int kPolls = 32;

Frame frame_of(const QRect& r) { return Frame{double(r.x()), double(r.y()), double(r.width()), double(r.height())}; }

// The remote display in logical points: the displays rectangle over the display's scale.
std::optional<Size2> remote_size(models::FFI& ffi) {
  const std::optional<models::Rect> rect = ffi.ffiModel().displaysRect();
  const double scale = ffi.ffiModel().pi.scaleOfDisplay(ffi.ffiModel().pi.currentDisplay);
  if (!rect || !(scale > 0)) return std::nullopt;
  const Size2 size{rect->width / scale, rect->height / scale};
  if (!(size.width > 0) || !(size.height > 0)) return std::nullopt;
  return size;
}

}  // namespace

std::optional<Size2> workAreaFromReply(const runtime::Value& value) {
  const runtime::Value::List* list = value.as_list();
  if (list == nullptr || list->size() != 2) return std::nullopt;
  double numbers[2] = {0, 0};
  for (std::size_t i = 0; i < 2; ++i) {
    if (const double* d = (*list)[i].as_double()) {
      numbers[i] = *d;
    } else if (const int64_t* n = (*list)[i].as_int()) {
      numbers[i] = static_cast<double>(*n);
    } else {
      return std::nullopt;
    }
  }
  return Size2{numbers[0], numbers[1]};
}

ScreenAdjustor::ScreenAdjustor(std::shared_ptr<models::FFI> ffi, QWidget* picture, std::function<void()> exitFullscreen,
                               std::function<runtime::Task<std::optional<Size2>>()> workArea)
    : ffi_(std::move(ffi)), picture_(picture), exit_fullscreen_(std::move(exitFullscreen)), work_area_(std::move(workArea)) {}

runtime::Task<std::optional<Frame>> ScreenAdjustor::fittedFrame() {
  const std::weak_ptr<bool> alive = alive_;
  QPointer<QWidget> picture = picture_;
  if (!picture) co_return std::nullopt;
  QWidget* window = picture->window();
  const std::optional<Size2> remote = remote_size(*ffi_);
  QScreen* screen = window->screen();
  if (!remote || screen == nullptr) co_return std::nullopt;
  // The usable area: the screen's available geometry, or in full screen the work area the host remembered,
  // clipped to it.
  Frame work = frame_of(screen->availableGeometry());
  if (ffi_->context().stateGlobal.fullscreen.get()) {
    if (!work_area_) co_return std::nullopt;
    runtime::Task<std::optional<Size2>> asking = work_area_();
    const std::optional<Size2> remembered = co_await asking;
    if (alive.expired() || !picture || !remembered) co_return std::nullopt;
    work.width = std::min(remembered->width, work.width);
    work.height = std::min(remembered->height, work.height);
  }
  const Frame native = frame_of(window->frameGeometry());
  const QSize view = window->size();
  const double outer_width = native.width - view.width();
  const double outer_height = native.height - view.height();
  if (outer_width < -0.1 || outer_height < -0.1) co_return std::nullopt;
  // The window's own parts around the picture (tab bar, borders, the page's rows), measured from its layout.
  const double inner_width = std::max(0, view.width() - picture->width());
  const double inner_height = std::max(0, view.height() - picture->height());
  const Size2 chrome{std::max(0.0, outer_width) + inner_width, std::max(0.0, outer_height) + inner_height};
  co_return common::widgets::velmoraResolutionFrame(work, chrome, native, *remote);
}

runtime::Task<void> ScreenAdjustor::fitCurrentResolution() {
  const std::weak_ptr<bool> alive = alive_;
  std::shared_ptr<models::FFI> ffi = ffi_;
  models::SessionContext& context = ffi->context();
  if (!picture_ || !remote_size(*ffi)) co_return;
  if (context.stateGlobal.fullscreen.get()) {
    if (exit_fullscreen_) exit_fullscreen_();
    co_await runtime::sleep_for(context.scheduler, kAfterFullscreen);
    if (alive.expired()) co_return;
  }
  if (picture_ && picture_->window()->isMaximized()) {
    picture_->window()->showNormal();
    context.stateGlobal.setMaximized(false);
    co_await runtime::sleep_for(context.scheduler, kAfterUnmaximize);
    if (alive.expired()) co_return;
  }
  if (ffi->closed() || !picture_) co_return;
  runtime::Task<std::optional<Frame>> computing = fittedFrame();
  const std::optional<Frame> fitted = co_await computing;
  if (alive.expired() || !fitted || !picture_) co_return;
  bridge::ParlaneImpl* core = context.core();
  if (core == nullptr) co_return;
  bridge::CoreFuture<void> adaptive = core->sessionSetViewStyle(ffi->sessionId(), "adaptive");
  bridge::CoreResult<void> styled = co_await std::move(adaptive);
  if (!styled) {
    context.debug("Could not fit remote window: " + styled.error().message);
    co_return;
  }
  bridge::CoreFuture<void> scrollbar = core->sessionSetScrollStyle(ffi->sessionId(), "scrollbar");
  bridge::CoreResult<void> scrolled = co_await std::move(scrollbar);
  if (!scrolled) {
    context.debug("Could not fit remote window: " + scrolled.error().message);
    co_return;
  }
  if (alive.expired() || !picture_) co_return;
  QWidget* window = picture_->window();
  // Qt places the client area: the frame's decorations are taken off the fitted frame.
  const QRect outer = window->frameGeometry();
  const QRect inner = window->geometry();
  const int left = static_cast<int>(std::lround(fitted->left)) + (inner.x() - outer.x());
  const int top = static_cast<int>(std::lround(fitted->top)) + (inner.y() - outer.y());
  const int width = static_cast<int>(std::lround(fitted->width)) - (outer.width() - inner.width());
  const int height = static_cast<int>(std::lround(fitted->height)) - (outer.height() - inner.height());
  window->setGeometry(left, top, width, height);
  runtime::Task<void> scrolling = ffi->canvasModel().updateScrollStyle();
  co_await scrolling;
  runtime::Task<void> viewing = ffi->canvasModel().updateViewStyle();
  co_await viewing;
  context.stateGlobal.setMaximized(false);
}

runtime::Task<void> ScreenAdjustor::fitAfterResolution(int width, int height, int display) {
  const std::weak_ptr<bool> alive = alive_;
  std::shared_ptr<models::FFI> ffi = ffi_;
  const int generation = ++fit_generation_;
  for (int attempt = 0; attempt < kPolls; ++attempt) {
    co_await runtime::sleep_for(ffi->context().scheduler, kPoll);
    if (alive.expired() || fit_generation_ != generation || ffi->closed()) co_return;
    if (ffi->ffiModel().pi.currentDisplay != display) co_return;
    const std::optional<models::Rect> rect = ffi->ffiModel().displaysRect();
    if (!rect || static_cast<int>(rect->width) != width || static_cast<int>(rect->height) != height) continue;
    if (ffi->context().stateGlobal.fullscreen.get()) {
      if (bridge::ParlaneImpl* core = ffi->context().core()) {
        bridge::CoreFuture<void> adaptive = core->sessionSetViewStyle(ffi->sessionId(), "adaptive");
        (void)co_await std::move(adaptive);
      }
      runtime::Task<void> viewing = ffi->canvasModel().updateViewStyle();
      co_await viewing;
    } else {
      runtime::Task<void> fitting = fitCurrentResolution();
      co_await fitting;
    }
    co_return;
  }
}

runtime::Task<std::optional<Frame>> ScreenAdjustor::adjustedWindowFrame(bool forMenu) {
  const std::weak_ptr<bool> alive = alive_;
  QPointer<QWidget> picture = picture_;
  if (!picture) co_return std::nullopt;
  QWidget* window = picture->window();
  QScreen* screen = window->screen();
  if (screen == nullptr) co_return std::nullopt;
  const bool fullscreen = ffi_->context().stateGlobal.fullscreen.get();
  const Frame native = frame_of(window->frameGeometry());
  const QSize view = window->size();
  const double outer_width = native.width - view.width();
  const double outer_height = native.height - view.height();
  // The window's own parts around the picture; in full screen, for the menu, the parts it has outside it.
  double chrome_width = std::max(0, view.width() - picture->width());
  double chrome_height = std::max(0, view.height() - picture->height());
  if (forMenu && fullscreen) {
    chrome_width = 2;
    chrome_height = 30;
  }
  const double scale = ffi_->canvasModel().scale();
  const double width = ffi_->canvasModel().getDisplayWidth() * scale + chrome_width + outer_width;
  const double height = ffi_->canvasModel().getDisplayHeight() * scale + chrome_height + outer_height;
  double left = native.left + (native.width - width) / 2;
  double top = native.top + (native.height - height) / 2;
  Frame work = frame_of(screen->availableGeometry());
  if (forMenu && fullscreen) {
    if (!work_area_) co_return std::nullopt;
    runtime::Task<std::optional<Size2>> asking = work_area_();
    const std::optional<Size2> remembered = co_await asking;
    if (alive.expired() || !remembered) co_return std::nullopt;
    work.width = std::min(remembered->width, work.width);
    work.height = std::min(remembered->height, work.height);
  }
  if (outer_width < -0.1 || outer_height < -0.1 || width < 300 || height < 300 || width > work.width ||
      height > work.height) {
    co_return std::nullopt;
  }
  left = std::max(left, work.left);
  top = std::max(top, work.top);
  if (left + width > work.left + work.width) left = work.left + work.width - width;
  if (top + height > work.top + work.height) top = work.top + work.height - height;
  co_return Frame{left, top, width, height};
}

runtime::Task<bool> ScreenAdjustor::isWindowCanBeAdjusted() {
  const std::weak_ptr<bool> alive = alive_;
  std::shared_ptr<models::FFI> ffi = ffi_;
  bridge::ParlaneImpl* core = ffi->context().core();
  if (!picture_ || core == nullptr) co_return false;
  bridge::CoreFuture<std::optional<std::string>> reading = core->sessionGetViewStyle(ffi->sessionId());
  bridge::CoreResult<std::optional<std::string>> style = co_await std::move(reading);
  if (alive.expired() || !style || style->value_or(std::string()) != "original") co_return false;
  auto count = models::RemoteCountState::find(ffi->context().registry);
  if (count == nullptr || count->get() != 1) co_return false;
  runtime::Task<std::optional<Frame>> measuring = adjustedWindowFrame(true);
  const std::optional<Frame> frame = co_await measuring;
  co_return !alive.expired() && frame.has_value();
}

runtime::Task<void> ScreenAdjustor::doAdjustWindow() {
  const std::weak_ptr<bool> alive = alive_;
  std::shared_ptr<models::FFI> ffi = ffi_;
  models::SessionContext& context = ffi->context();
  if (!picture_ || picture_->window()->screen() == nullptr) co_return;
  const bool was_fullscreen = context.stateGlobal.fullscreen.get();
  if (exit_fullscreen_) exit_fullscreen_();
  if (was_fullscreen) {
    co_await runtime::sleep_for(context.scheduler, kAfterFullscreen);
    if (alive.expired() || !picture_) co_return;
  }
  runtime::Task<std::optional<Frame>> measuring = adjustedWindowFrame(false);
  const std::optional<Frame> frame = co_await measuring;
  if (alive.expired() || !frame || !picture_) co_return;
  QWidget* window = picture_->window();
  const QRect outer = window->frameGeometry();
  const QRect inner = window->geometry();
  window->setGeometry(static_cast<int>(std::lround(frame->left)) + (inner.x() - outer.x()),
                      static_cast<int>(std::lround(frame->top)) + (inner.y() - outer.y()),
                      static_cast<int>(std::lround(frame->width)) - (outer.width() - inner.width()),
                      static_cast<int>(std::lround(frame->height)) - (outer.height() - inner.height()));
  context.stateGlobal.setMaximized(false);
}

runtime::Task<void> ScreenAdjustor::adjustAfterResolution(int width, int height) {
  const std::weak_ptr<bool> alive = alive_;
  std::shared_ptr<models::FFI> ffi = ffi_;
  co_await runtime::sleep_for(ffi->context().scheduler, kAdjustAfterResolution);
  if (alive.expired() || ffi->closed() || !picture_) co_return;
  const std::optional<models::Rect> rect = ffi->ffiModel().displaysRect();
  if (!rect || static_cast<int>(rect->width) != width || static_cast<int>(rect->height) != height) co_return;
  runtime::Task<bool> asking = isWindowCanBeAdjusted();
  const bool can = co_await asking;
  if (alive.expired() || !can || !picture_) co_return;
  if (ffi->context().stateGlobal.fullscreen.get() || picture_->window()->isMaximized()) co_return;
  runtime::Task<void> adjusting = doAdjustWindow();
  co_await adjusting;
}

}  // namespace velmora::ui::desktop::widgets
