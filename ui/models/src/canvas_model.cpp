#include "velmora_ui/models/canvas_model.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>

#include "velmora_ui/models/session_ffi.hpp"

namespace velmora::ui::models {

namespace {

// A hundredth of a pixel, rounded half away from zero.
int64_t hundredths(double value) { return static_cast<int64_t>(std::llround(value * 100)); }

}  // namespace

double ViewStyle::scale() const {
  if (style != "adaptive" || width == 0 || height == 0 || displayWidth == 0 || displayHeight == 0) return 1.0;
  const double by_width = width / displayWidth;
  const double by_height = height / displayHeight;
  return by_width < by_height ? by_width : by_height;
}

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

int clampCustomScalePercent(int64_t percent) { return static_cast<int>(std::clamp<int64_t>(percent, 5, 1000)); }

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

runtime::Task<void> setCanvasConfig(SessionContext& context, bridge::SessionId sessionId, int currentDisplay,
                                    double xCursor, double yCursor, double xCanvas, double yCanvas, double scale) {
  bridge::ParlaneImpl* core = context.core();
  if (core == nullptr) co_return;
  const std::string text = canvasConfigRecord(currentDisplay, xCursor, yCursor, xCanvas, yCanvas, scale).dump();
  auto stored = co_await core->sessionSetUiOption(sessionId, "canvas", text);
  if (!stored) context.debug("setCanvasConfig failed: " + stored.error().message);
}

CanvasModel::CanvasModel(SessionContext& context, std::weak_ptr<FFI> session)
    : context_(context), session_(std::move(session)) {}

runtime::Subscription CanvasModel::listen(std::function<void()> listener) {
  return changes_.listen([listener = std::move(listener)](const uint64_t&) { listener(); });
}

void CanvasModel::setArea(double width, double height, double devicePixelRatio) {
  width_ = std::max(width, 0.0);
  height_ = std::max(height, 0.0);
  area_device_pixel_ratio_ = devicePixelRatio > 0 ? devicePixelRatio : 1.0;
}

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

runtime::Task<void> CanvasModel::updateViewStyle() {
  auto session = session_.lock();
  bridge::ParlaneImpl* core = context_.core();
  if (!session || core == nullptr) co_return;
  const bridge::SessionId sessionId = session->sessionId();
  session.reset();
  auto read = co_await core->sessionGetViewStyle(sessionId);
  if (!read || !read->has_value()) co_return;
  ViewStyle style;
  style.style = **read;
  style.width = width_;
  style.height = height_;
  style.displayWidth = getDisplayWidth();
  style.displayHeight = getDisplayHeight();
  if (style == last_view_style_ && device_pixel_ratio_ == area_device_pixel_ratio_ && style.style != "custom") {
    co_return;
  }
  if (style.style != last_view_style_.style) scroll_x_ = scroll_y_ = 0;
  last_view_style_ = style;
  scale_ = style.scale();
  if (style.style == "custom") {
    auto option = co_await core->sessionGetUiOption(sessionId, "custom_scale_percent");
    if (option) {
      scale_ = percentToScale(parseCustomScalePercent(*option));
    } else {
      log("Error in getSessionCustomScale: " + option.error().message);
      scale_ = 1;
    }
  }
  device_pixel_ratio_ = area_device_pixel_ratio_;
  if (style.style == "original") {
    scale_ = 1 / device_pixel_ratio_;
  } else if (style.style == "custom" && scale_ != 0) {
    scale_ = scale_ / device_pixel_ratio_;
  }
  resetCanvasOffset();
  image_overflow_ = x_ < 0 || y_ < 0;
  notify();
}

void CanvasModel::resetCanvasOffset() {
  x_ = (width_ - getDisplayWidth() * scale_) / 2;
  y_ = (height_ - getDisplayHeight() * scale_) / 2;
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
  auto read = co_await core->sessionGetScrollStyle(sessionId);
  ScrollStyle style = ScrollStyle::scrollauto;
  if (read && read->has_value()) {
    auto parsed = scrollStyleFromString(**read);
    if (!parsed) {
      log(parsed.error());
      co_return;
    }
    style = *parsed;
  }
  scroll_style_ = style;
  notify();
}

runtime::Task<void> CanvasModel::initializeEdgeScrollEdgeThickness() {
  auto session = session_.lock();
  bridge::ParlaneImpl* core = context_.core();
  if (!session || core == nullptr) co_return;
  const bridge::SessionId sessionId = session->sessionId();
  session.reset();
  auto read = co_await core->sessionGetEdgeScrollEdgeThickness(sessionId);
  if (read && read->has_value()) edge_thickness_ = **read;
}

void CanvasModel::updateEdgeScrollEdgeThickness(int value) {
  edge_thickness_ = value;
  notify();
}

void CanvasModel::moveDesktopMouse(double x, double y) {
  if (width_ == 0 || height_ == 0) return;
  const double dw = getDisplayWidth() * scale_;
  const double dh = getDisplayHeight() * scale_;
  const double dx = dw > width_ ? std::trunc(x - dw * (x / width_) - x_) : 0;
  const double dy = dh > height_ ? std::trunc(y - dh * (y / height_) - y_) : 0;
  if (!std::isfinite(dx) || !std::isfinite(dy)) {
    log("(x,y) (" + std::to_string(x) + "," + std::to_string(y) + "), (_x,_y) (" + std::to_string(x_) + "," +
        std::to_string(y_) + "), _scale " + std::to_string(scale_) + ", not a finite offset");
    return;
  }
  x_ += dx;
  y_ += dy;
  if (dx != 0 || dy != 0) notify();
}

void CanvasModel::update(double x, double y, double scale) {
  x_ = x;
  y_ = y;
  scale_ = scale;
  notify();
}

void CanvasModel::panX(double dx) {
  x_ += dx;
  notify();
}

void CanvasModel::panY(double dy) {
  y_ += dy;
  notify();
}

void CanvasModel::clear() {
  x_ = 0;
  y_ = 0;
  scale_ = 1;
  last_view_style_ = ViewStyle();
}

}  // namespace velmora::ui::models
