/*
 * Keeps the scale, offset and scroll position with which the remote picture is drawn in the local
 * view, and tells listeners when they change. The view reports its size through setArea;
 * updateViewStyle then asks the core for the view style, derives the scale, centres the picture
 * and refreshes the scroll state. When the pointer nears an edge, edgeScrollMouse scrolls by
 * pushing the pointer back, or by a timer where that does not work. Many methods suspend while the
 * core answers, so the session is held weakly and sizes may have changed on return.
 */
#include "velmora/ui/models/canvas_model.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>

#include "velmora/ui/models/session_ffi.hpp"
#include "velmora/ui/models/shared_states.hpp"

namespace velmora::ui::models {

namespace {

// A hundredth of a pixel, rounded half away from zero.
int64_t hundredths(double value) { return static_cast<int64_t>(std::llround(value * 100)); }

// Scroll fractions can come out as 0/0 when a view has no extent yet; this turns the NaN into 0.
double finite_or_zero(double value) { return std::isfinite(value) ? value : 0; }

// How far (x) lies in the edge zone of width t of an axis of `extent`: negative before it, positive after it.
double overshoot(double x, double t, double extent) {
  // With an extent of 800 and t 100, x 30 gives -70, x 750 gives 50, and 100 to 700 gives 0.
  if (x < t) return x - t;
  if (x >= extent - t) return x - (extent - t);
  return 0;
}

// Keeps the offset plus v within 0 ... maximum.
double clamp_to_extent(double v, double offset, double maximum) {
  // At offset 20 a v of -70 is cut to -20; at offset 480 of 500 a v of 50 is cut to 20.
  if (offset + v < 0) return -offset;
  if (offset + v > maximum) return maximum - offset;
  return v;
}

// The pointer's push-back for one component: the negated overshoot, half a pixel further away from zero, rounded
// half away from zero.
int64_t push_back(double v) {
  // An overshoot of -70 gives 71 and one of 50 gives -51. The extra half pixel means that even a
  // tiny overshoot moves the pointer by at least one pixel.
  if (v == 0) return 0;
  const double away = -v + (v > 0 ? -0.5 : 0.5);
  return static_cast<int64_t>(std::llround(away));
}

}  // namespace

// Adaptive takes the smaller ratio so the whole display fits: a 960x600 area for a 1920x1080
// display gives 0.5 and about 0.56, so 0.5. Other styles get 1.0 here and updateViewStyle adjusts
// them. The zero checks also keep the divisions valid.
double ViewStyle::scale() const {
  if (style != "adaptive" || width == 0 || height == 0 || displayWidth == 0 || displayHeight == 0) return 1.0;
  const double by_width = width / displayWidth;
  const double by_height = height / displayHeight;
  return by_width < by_height ? by_width : by_height;
}

// Area sizes are compared in hundredths of a pixel, so layout noise such as 800.001 against
// 800.004 does not count as a new style and force a refit.
bool operator==(const ViewStyle& a, const ViewStyle& b) {
  return a.style == b.style && hundredths(a.width) == hundredths(b.width) &&
         hundredths(a.height) == hundredths(b.height) && a.displayWidth == b.displayWidth &&
         a.displayHeight == b.displayHeight;
}

velmora::Result<ScrollStyle, std::string> scrollStyleFromString(const std::string& text) {
  if (text == "scrollauto") return ScrollStyle::scrollauto;
  if (text == "scrollbar") return ScrollStyle::scrollbar;
  if (text == "scrolledge") return ScrollStyle::scrolledge;
  return velmora::err("Unknown ScrollStyle string value: '" + text + "'");
}

const char* scrollStyleName(ScrollStyle style) {
  switch (style) {
    case ScrollStyle::scrollbar: return "scrollbar";
    case ScrollStyle::scrolledge: return "scrolledge";
    case ScrollStyle::scrollauto: break;
  }
  return "scrollauto";
}

// The clamp is done in 64 bits before narrowing, so a huge percent ends at 1000 and does not wrap.
int clampCustomScalePercent(int64_t percent) { return static_cast<int>(std::clamp<int64_t>(percent, 5, 1000)); }

// The whole text must be a number that fits 64 bits, otherwise 100 is used: "150" gives 150,
// "150%" and no text give 100. Numbers out of range are clamped, so "3" gives 5 and "2000" gives
// 1000.
int parseCustomScalePercent(const std::optional<std::string>& text) {
  const std::string value = text.value_or("");
  int64_t percent = 0;
  auto [end, ec] = std::from_chars(value.data(), value.data() + value.size(), percent);
  if (value.empty() || ec != std::errc() || end != value.data() + value.size()) percent = 100;
  return clampCustomScalePercent(percent);
}

double percentToScale(int64_t percent) { return clampCustomScalePercent(percent) / 100.0; }

Json canvasConfigRecord(int currentDisplay, double xCursor, double yCursor, double xCanvas, double yCanvas,
                        double scale) {
  Json record = Json::object();
  record["xCursor"] = xCursor;
  record["yCursor"] = yCursor;
  record["xCanvas"] = xCanvas;
  record["yCanvas"] = yCanvas;
  record["scale"] = scale;
  record["currentDisplay"] = currentDisplay;
  return record;
}

// The context is held by reference across the wait and must outlive this task. A failed store is
// only logged; the caller gets no error.
runtime::Task<void> setCanvasConfig(SessionContext& context, bridge::SessionId sessionId, int currentDisplay,
                                    double xCursor, double yCursor, double xCanvas, double yCanvas, double scale) {
  bridge::ParlaneImpl* core = context.core();
  if (core == nullptr) co_return;
  const std::string text = canvasConfigRecord(currentDisplay, xCursor, yCursor, xCanvas, yCanvas, scale).dump();
  const std::string key = "canvas";
  auto storing = core->sessionSetUiOption(sessionId, key, text);
  auto stored = co_await storing;
  if (!stored) context.debug("setCanvasConfig failed: " + stored.error().message);
}

EdgeScrollFallbackState::EdgeScrollFallbackState(CanvasModel& canvas, runtime::Scheduler& scheduler)
    : canvas_(canvas), scheduler_(scheduler) {}

// Calling this while running changes nothing, so edgeScrollMouse can call it on each pointer move
// without restarting the clock. Only scrollVector changes then.
void EdgeScrollFallbackState::start() {
  if (running_) return;
  running_ = true;
  first_tick_ = true;
  started_ = scheduler_.now();
  schedule();
}

void EdgeScrollFallbackState::stop() {
  running_ = false;
  timer_.cancel();
}

// Each run posts the next one. The flag is tested again after the tick because the tick notifies
// listeners, and one of them may call stop.
void EdgeScrollFallbackState::schedule() {
  timer_ = runtime::ScopedTimer(scheduler_.post_after(kFrame, [this] {
    if (!running_) return;
    emitTick(std::chrono::duration_cast<std::chrono::microseconds>(scheduler_.now() - started_));
    if (running_) schedule();
  }));
}

// The first tick only records the time, as there is no earlier one to measure from. Later ticks
// scale the vector by the whole milliseconds passed: 16 ms gives a factor of 0.096, so a vector of
// 50 scrolls 4.8 pixels. Late ticks thus scroll further instead of slowing down.
void EdgeScrollFallbackState::emitTick(std::chrono::microseconds elapsed) {
  if (first_tick_) {
    last_elapsed_ = elapsed;
    first_tick_ = false;
    return;
  }
  const int64_t ms = (elapsed - last_elapsed_).count() / 1000;
  const double factor = static_cast<double>(ms) * 0.1 / 16.666666666666668;
  canvas_.performEdgeScroll({scrollVector[0] * factor, scrollVector[1] * factor});
  last_elapsed_ = elapsed;
}

// The session is held weakly, so the canvas does not keep it alive; methods that need it lock it
// and cope with its absence.
CanvasModel::CanvasModel(SessionContext& context, std::weak_ptr<FFI> session)
    : context_(context), session_(std::move(session)) {}

std::optional<bridge::SessionId> CanvasModel::sessionId() const {
  auto session = session_.lock();
  if (!session) return std::nullopt;
  return session->sessionId();
}

// The views are not owned. Null means that axis has no scroll view; pass null before a view is
// destroyed, because the raw pointers are used on later calls.
void CanvasModel::setScrollViews(ScrollView* horizontal, ScrollView* vertical) {
  horizontal_ = horizontal;
  vertical_ = vertical;
}

bool CanvasModel::cursorEmbedded() const {
  auto session = session_.lock();
  return session && session->ffiModel().pi.cursorEmbedded();
}

runtime::Subscription CanvasModel::listen(std::function<void()> listener) {
  return changes_.listen([listener = std::move(listener)](const uint64_t&) { listener(); });
}

// The new pixel ratio is kept apart from device_pixel_ratio_ until updateViewStyle adopts it,
// which is how that method notices a change of ratio.
void CanvasModel::setArea(double width, double height, double devicePixelRatio) {
  width_ = std::max(width, 0.0);
  height_ = std::max(height, 0.0);
  area_device_pixel_ratio_ = devicePixelRatio > 0 ? devicePixelRatio : 1.0;
  // A picture centred before the view had an area (its page out of sight when the first frame came) lies half a
  // display up and to the left, three quarters of it outside the view; while the core keeps no view style nothing
  // else centres it again until the pointer moves over it.
  if (centredWithoutArea() && width_ > 0 && height_ > 0) {
    resetCanvasOffset();
    notify();
  }
}

// Without a session or a known displays rectangle the width is taken as 1080, and the height below
// as 720, so scale and centring can still be computed.
int CanvasModel::getDisplayWidth() const {
  auto session = session_.lock();
  if (!session || !session->ffiModel().lastDisplaysRect) return 1080;
  return static_cast<int>(session->ffiModel().lastDisplaysRect->width);
}

int CanvasModel::getDisplayHeight() const {
  auto session = session_.lock();
  if (!session || !session->ffiModel().lastDisplaysRect) return 720;
  return static_cast<int>(session->ffiModel().lastDisplaysRect->height);
}

// Order matters here: the scale is settled first, then the offset that depends on it, then the
// overflow flag that depends on the offset, and only then are listeners told.
runtime::Task<void> CanvasModel::updateViewStyle(bool refreshMousePosition) {
  auto session = session_.lock();
  bridge::ParlaneImpl* core = context_.core();
  if (!session || core == nullptr) co_return;
  const bridge::SessionId sessionId = session->sessionId();
  // The strong reference is dropped before the wait so that this task does not prolong the
  // session's life.
  session.reset();
  auto reading = core->sessionGetViewStyle(sessionId);
  auto read = co_await reading;
  if (!read || !read->has_value()) {
    // The scale stays as it was. A picture centred for another area or display size (the view laid out anew, or
    // the peer's displays known only after the first centring) is centred for the ones it has now, as a view
    // style's refit would centre it: left where it was, it shows a corner of itself.
    if (centred_for_ && (centred_for_->width != width_ || centred_for_->height != height_ ||
                         centred_for_->displayWidth != getDisplayWidth() ||
                         centred_for_->displayHeight != getDisplayHeight())) {
      resetCanvasOffset();
      setImageOverflow(x_ < 0 || y_ < 0);
      notify();
    }
    co_return;
  }
  ViewStyle style;
  style.style = **read;
  style.width = width_;
  style.height = height_;
  style.displayWidth = getDisplayWidth();
  style.displayHeight = getDisplayHeight();
  // Custom is never skipped, because its percent is a separate option that the comparison cannot
  // see.
  if (style == last_view_style_ && device_pixel_ratio_ == area_device_pixel_ratio_ && style.style != "custom") {
    co_return;
  }
  if (style.style != last_view_style_.style) scroll_x_ = scroll_y_ = 0;
  last_view_style_ = style;
  scale_ = style.scale();
  if (style.style == "custom") {
    const std::string key = "custom_scale_percent";
    auto reading_scale = core->sessionGetUiOption(sessionId, key);
    auto option = co_await reading_scale;
    if (option) {
      scale_ = percentToScale(parseCustomScalePercent(*option));
    } else {
      log("Error in getSessionCustomScale: " + option.error().message);
      scale_ = 1;
    }
  }
  device_pixel_ratio_ = area_device_pixel_ratio_;
  // Sizes here are in logical pixels, so original divides by the pixel ratio: at ratio 2 the scale
  // is 0.5, one remote pixel per device pixel. A custom 150 percent becomes 0.75. Adaptive already
  // follows from the area and is left alone.
  if (style.style == "original") {
    scale_ = 1 / device_pixel_ratio_;
  } else if (style.style == "custom" && scale_ != 0) {
    scale_ = scale_ / device_pixel_ratio_;
  }
  resetCanvasOffset();
  // A negative offset means that the centred picture is larger than the area on that axis.
  setImageOverflow(x_ < 0 || y_ < 0);
  notify();
  if (refreshMousePosition && !session_.expired() && refreshMousePos) refreshMousePos();
  runtime::Task<void> scrolling = tryUpdateScrollStyle(std::chrono::milliseconds(0), style.style);
  co_await scrolling;
  // The view may have been laid out anew while the core was asked. The first picture's fit runs before the view has
  // a picture, and the view refits on a resize only once it shows one, so nothing else would place the picture for
  // the area it has now.
  if (width_ != style.width || height_ != style.height) {
    // The size used for this pass was copied before the waits; the repeat ends with the first pass
    // during which the area stays the same.
    runtime::Task<void> again = updateViewStyle(refreshMousePosition);
    co_await again;
  }
}

void CanvasModel::setImageOverflow(bool overflow) { image_overflow_.set(overflow); }

// Centres by splitting the spare room: area 1000 and display 1920 at scale 0.5 give x 20, at scale
// 1 they give -460. The sizes used are recorded so that a later change can be recognised.
// Listeners are not told, which leaves the caller to notify once after its other changes.
void CanvasModel::resetCanvasOffset() {
  const int display_width = getDisplayWidth();
  const int display_height = getDisplayHeight();
  x_ = (width_ - display_width * scale_) / 2;
  y_ = (height_ - display_height * scale_) / 2;
  centred_for_ = CentredFor{width_, height_, display_width, display_height};
}

void CanvasModel::resetOffset() {
  resetCanvasOffset();
  notify();
}

runtime::Task<void> CanvasModel::updateScrollStyle() {
  auto session = session_.lock();
  bridge::ParlaneImpl* core = context_.core();
  if (!session || core == nullptr) co_return;
  const bridge::SessionId sessionId = session->sessionId();
  session.reset();
  auto reading = core->sessionGetScrollStyle(sessionId);
  auto read = co_await reading;
  ScrollStyle style = ScrollStyle::scrollauto;
  // A failed read or an unset option means scrollauto, while an unknown text leaves the current
  // style in place.
  if (read && read->has_value()) {
    auto parsed = scrollStyleFromString(**read);
    if (!parsed) {
      log(parsed.error());
      co_return;
    }
    style = *parsed;
  }
  scroll_style_ = style;
  if (style != ScrollStyle::scrollauto) updateScrollPercent();
  notify();
}

runtime::Task<void> CanvasModel::tryUpdateScrollStyle(std::chrono::milliseconds delay,
                                                      std::optional<std::string> style) {
  // Only original and custom go on to reset the scroll position; scrollauto and the other view
  // styles return early. Without a given style the core is asked for it.
  if (scroll_style_ == ScrollStyle::scrollauto) co_return;
  if (!style) {
    auto id = sessionId();
    bridge::ParlaneImpl* core = context_.core();
    if (!id || core == nullptr) co_return;
    auto reading = core->sessionGetViewStyle(*id);
    auto read = co_await reading;
    if (!read || !read->has_value()) co_return;
    style = **read;
  }
  if (*style != "original" && *style != "custom") co_return;
  scroll_x_ = scroll_y_ = 0;
  // Read again once the views have laid out the new image size: after the delay and the next turn of the loop,
  // which comes after the frame the delay's turn drew.
  scroll_reads_.add(scrollPercentAfterFrame(delay));
}

runtime::Task<void> CanvasModel::scrollPercentAfterFrame(std::chrono::milliseconds delay) {
  co_await runtime::sleep_for(context_.scheduler, delay);
  co_await runtime::sleep_for(context_.scheduler, std::chrono::milliseconds(0));
  updateScrollPercent();
}

// The fraction is the part of the whole content that lies before the view: offset 300, viewport
// 400 and maximum 600 give 300/1000, or 0.3. An absent view gives 0.
void CanvasModel::updateScrollPercent() {
  auto fraction = [](const ScrollView* view) {
    if (view == nullptr) return 0.0;
    const double before = view->offset();
    const double after = view->maxExtent() - view->offset();
    return before / (before + view->viewportExtent() + after);
  };
  setScrollPercent(fraction(horizontal_), fraction(vertical_));
}

void CanvasModel::setScrollPercent(double x, double y) {
  scroll_x_ = finite_or_zero(x);
  scroll_y_ = finite_or_zero(y);
}

ScrollInfo CanvasModel::getScrollInfo() const {
  ScrollInfo info;
  if (horizontal_ != nullptr) {
    info.offsets[0] = horizontal_->offset();
    info.maxExtents[0] = horizontal_->maxExtent();
  }
  if (vertical_ != nullptr) {
    info.offsets[1] = vertical_->offset();
    info.maxExtents[1] = vertical_->maxExtent();
  }
  return info;
}

// Takes offsets in pixels, not the fractions that setScrollPercent stores.
void CanvasModel::pushScrollPositionToUI(double x, double y) {
  if (horizontal_ != nullptr) horizontal_->jumpTo(x);
  if (vertical_ != nullptr) vertical_->jumpTo(y);
}

// Creates the fallback only once, so a repeated call keeps one that is already running.
void CanvasModel::initializeEdgeScrollFallback() {
  if (!fallback_) fallback_ = std::make_unique<EdgeScrollFallbackState>(*this, context_.scheduler);
}

// Besides stopping the timer this makes edgeScrollMouse ignore the pointer; cancelEdgeScroll alone
// leaves the state as it is, and the next move in the edge zone can scroll again.
void CanvasModel::disableEdgeScroll() {
  edge_scroll_state_ = EdgeScrollState::inactive;
  cancelEdgeScroll();
}

void CanvasModel::cancelEdgeScroll() {
  if (fallback_) fallback_->stop();
}

runtime::Task<void> CanvasModel::edgeScrollMouse(double x, double y) {
  if (edge_scroll_state_ == EdgeScrollState::inactive || width_ == 0 || height_ == 0) co_return;
  if (horizontal_ == nullptr && vertical_ == nullptr) co_return;
  const double t = edge_thickness_;
  // Armed waits until the pointer has been inside the inner area once, so entering the view across
  // its edge does not scroll at once.
  if (edge_scroll_state_ == EdgeScrollState::armed) {
    const bool inner = t <= x && x < width_ - t && t <= y && y < height_ - t;
    if (!inner) co_return;
    edge_scroll_state_ = EdgeScrollState::active;
  }
  const ScrollInfo info = getScrollInfo();
  // The overshoot is cut to the room left on each axis, so a view already at its end yields zero
  // and the timer is stopped below.
  const std::array<double, 2> vector{clamp_to_extent(overshoot(x, t, width_), info.offsets[0], info.maxExtents[0]),
                                     clamp_to_extent(overshoot(y, t, height_), info.offsets[1], info.maxExtents[1])};
  // The fallback is made when the page starts; one made here keeps a page that did not from failing.
  initializeEdgeScrollFallback();
  if (vector[0] == 0 && vector[1] == 0) {
    fallback_->stop();
    co_return;
  }
  if (bump_mouse_usable_ && context_.window.bumpMouse) {
    // The weak copy lives in this task, not in the model, so it can still be asked after the wait;
    // no member may be touched before that check.
    std::weak_ptr<FFI> alive = session_;
    auto bumping = context_.window.bumpMouse(push_back(vector[0]), push_back(vector[1]));
    const bool bumped = co_await bumping;
    if (alive.expired()) co_return;
    if (bumped) {
      performEdgeScroll(vector);
      co_return;
    }
  }
  // Once a push-back is refused or unavailable, later calls go straight to the timer. The vector
  // is set before start so that a running timer picks it up too.
  bump_mouse_usable_ = false;
  fallback_->scrollVector = vector;
  fallback_->start();
}

void CanvasModel::performEdgeScroll(std::array<double, 2> delta) {
  const ScrollInfo info = getScrollInfo();
  std::array<double, 2> moved{};
  std::array<double, 2> fractions{};
  for (std::size_t axis = 0; axis < 2; ++axis) {
    // The upper bound is kept at 0 or more because std::clamp needs its bounds in order. Offset
    // 480 plus 50 with a maximum of 500 stops at 500, and an axis without room gets fraction 0
    // instead of a division by zero.
    moved[axis] = std::clamp(info.offsets[axis] + delta[axis], 0.0, std::max(info.maxExtents[axis], 0.0));
    fractions[axis] = info.maxExtents[axis] == 0 ? 0 : moved[axis] / info.maxExtents[axis];
  }
  setScrollPercent(fractions[0], fractions[1]);
  pushScrollPositionToUI(moved[0], moved[1]);
  notify();
}

// Does nothing in a view-only session or without keyboard permission, whereas activateLocalCursor
// sets the state unconditionally.
void CanvasModel::updateLocalCursor() {
  auto session = session_.lock();
  if (!session || session->ffiModel().viewOnly || !session->ffiModel().keyboard()) return;
  (void)RemoteCursorMovedState::set(context_.registry, id_, false);
}

void CanvasModel::activateLocalCursor() { (void)RemoteCursorMovedState::set(context_.registry, id_, false); }

// When the core fails or has no value, the present thickness stays.
runtime::Task<void> CanvasModel::initializeEdgeScrollEdgeThickness() {
  auto session = session_.lock();
  bridge::ParlaneImpl* core = context_.core();
  if (!session || core == nullptr) co_return;
  const bridge::SessionId sessionId = session->sessionId();
  session.reset();
  auto reading = core->sessionGetEdgeScrollEdgeThickness(sessionId);
  auto read = co_await reading;
  if (read && read->has_value()) edge_thickness_ = **read;
}

void CanvasModel::updateEdgeScrollEdgeThickness(int value) {
  edge_thickness_ = value;
  notify();
}

// On an axis where the picture is larger than the area, it slides so that the pointer's relative
// place is the same in both. With area 1000 and picture 1600, x 250 puts the offset at -150 and x
// 1000 puts it at -600, the far edge. Steps are cut to whole pixels, and listeners hear only of a
// real move.
void CanvasModel::moveDesktopMouse(double x, double y) {
  if (width_ == 0 || height_ == 0) return;
  const double dw = getDisplayWidth() * scale_;
  const double dh = getDisplayHeight() * scale_;
  const double dx = dw > width_ ? std::trunc(x - dw * (x / width_) - x_) : 0;
  const double dy = dh > height_ ? std::trunc(y - dh * (y / height_) - y_) : 0;
  if (!std::isfinite(dx) || !std::isfinite(dy)) {
    log("(x,y) (" + std::to_string(x) + "," + std::to_string(y) + "), (_x,_y) (" + std::to_string(x_) + "," +
        std::to_string(y_) + "), _scale " + std::to_string(scale_) + ", display size (" +
        std::to_string(getDisplayWidth()) + "," + std::to_string(getDisplayHeight()) + "), size " +
        std::to_string(width_) + "x" + std::to_string(height_) + ", , not a finite offset");
    return;
  }
  x_ += dx;
  y_ += dy;
  if (dx != 0 || dy != 0) notify();
}

// The caller's position replaces any centring, so the record is dropped and updateViewStyle will
// not recentre the picture when the core has no view style.
void CanvasModel::update(double x, double y, double scale) {
  x_ = x;
  y_ = y;
  scale_ = scale;
  centred_for_.reset();
  notify();
}

// Panning keeps the centring record, so a later change of area or display size may still centre
// the picture again.
void CanvasModel::panX(double dx) {
  x_ += dx;
  notify();
}

void CanvasModel::panY(double dy) {
  y_ += dy;
  notify();
}

// Forgetting the last style makes the next updateViewStyle compare against a blank one. Listeners
// are not told, so a caller that needs a redraw must see to it.
void CanvasModel::clear() {
  x_ = 0;
  y_ = 0;
  centred_for_.reset();
  scale_ = 1;
  last_view_style_ = ViewStyle();
}

}  // namespace velmora::ui::models
