#pragma once
// Where and how large a session's remote image is drawn: the canvas area the view leaves for it, the view style
// ("original", "adaptive", "custom") and the scale that follows from it, the image's offset (centred, or following
// the pointer when the image is larger than the area), the scroll style and the scroll position of the page's
// scroll views when the image overflows, and edge scrolling, in which the views scroll while the pointer rests
// near an edge. One per session object; UI thread only.

#include <array>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "velmora/base/result.hpp"
#include "velmora/ui/models/peer_info.hpp"
#include "velmora/ui/models/scroll_view.hpp"
#include "velmora/ui/models/session_context.hpp"
#include "velmora/ui/runtime/observable.hpp"
#include "velmora/ui/runtime/scheduler.hpp"
#include "velmora/ui/runtime/task.hpp"
#include "velmora/ui/runtime/task_util.hpp"

namespace velmora::ui::models {

class FFI;

// The inputs the scale was computed from; the default one stands for "not computed yet".
struct ViewStyle {
  std::string style;
  double width = 1080.0;
  double height = 720.0;
  int displayWidth = 1080;
  int displayHeight = 720;

  // "adaptive" fits the display into the area; every other style starts from 1.
  double scale() const;
  // Equal to a hundredth of a pixel of the area.
  friend bool operator==(const ViewStyle& a, const ViewStyle& b);
};

enum class ScrollStyle { scrollauto, scrollbar, scrolledge };
// inactive: the pointer is outside the view; armed: it entered, and edge scrolling waits until it has been in the
// inner area; active: it scrolls.
enum class EdgeScrollState { inactive, armed, active };
velmora::Result<ScrollStyle, std::string> scrollStyleFromString(const std::string& text);
const char* scrollStyleName(ScrollStyle style);

// The per-session custom scale: the option text as a percentage (100 when it is none), kept within 5 ... 1000.
int parseCustomScalePercent(const std::optional<std::string>& text);
int clampCustomScalePercent(int64_t percent);
double percentToScale(int64_t percent);

// The canvas record a closing session keeps for its peer (session UI option "canvas"): the cursor relative to the
// display origin, the canvas offset and scale, and the current display.
Json canvasConfigRecord(int currentDisplay, double xCursor, double yCursor, double xCanvas, double yCanvas,
                        double scale);
runtime::Task<void> setCanvasConfig(SessionContext& context, bridge::SessionId sessionId, int currentDisplay,
                                    double xCursor, double yCursor, double xCanvas, double yCanvas, double scale);

class CanvasModel;
// The canvas's steps of a session's first image: the view style, then the scroll style, then the edge-zone width.
runtime::Task<void> fitCanvas(CanvasModel& canvas);

// Drives edge scrolling frame by frame when the system pointer cannot be pushed back: every frame the views move by
// a tenth of the overshoot per 60 Hz frame, scaled to the real frame time.
class EdgeScrollFallbackState {
 public:
  static constexpr std::chrono::milliseconds kFrame{16};

  EdgeScrollFallbackState(CanvasModel& canvas, runtime::Scheduler& scheduler);
  // Nothing while it runs; otherwise the next tick is a first one.
  void start();
  void stop();
  bool running() const { return running_; }
  // One frame, `elapsed` after the ticker started: the first only records the time.
  void emitTick(std::chrono::microseconds elapsed);
  std::array<double, 2> scrollVector{0, 0};

 private:
  void schedule();

  CanvasModel& canvas_;
  runtime::Scheduler& scheduler_;
  runtime::ScopedTimer timer_;
  runtime::TimePoint started_{};
  std::chrono::microseconds last_elapsed_{0};
  bool first_tick_ = true;
  bool running_ = false;
};

// The scroll views' offsets and their maximum extents, horizontal first; 0 for an axis without a view.
struct ScrollInfo {
  std::array<double, 2> offsets{0, 0};
  std::array<double, 2> maxExtents{0, 0};
};

class CanvasModel {
 public:
  CanvasModel(SessionContext& context, std::weak_ptr<FFI> session);
  CanvasModel(const CanvasModel&) = delete;
  CanvasModel& operator=(const CanvasModel&) = delete;

  double x() const { return x_; }
  double y() const { return y_; }
  double scale() const { return scale_; }
  double width() const { return width_; }
  double height() const { return height_; }
  ScrollStyle scrollStyle() const { return scroll_style_; }
  int edgeScrollEdgeThickness() const { return edge_thickness_; }
  bool imageOverflow() const { return image_overflow_.get(); }
  runtime::Observable<bool>& imageOverflowState() { return image_overflow_; }
  const ViewStyle& lastViewStyle() const { return last_view_style_; }
  // Whether the last view style was worked out for the area the view has now (size and pixel ratio).
  bool fittedToArea() const {
    return last_view_style_.width == width_ && last_view_style_.height == height_ &&
           device_pixel_ratio_ == area_device_pixel_ratio_;
  }
  double devicePixelRatio() const { return device_pixel_ratio_; }
  double scrollX() const { return scroll_x_; }
  double scrollY() const { return scroll_y_; }
  EdgeScrollState edgeScrollState() const { return edge_scroll_state_; }
  bool bumpMouseUsable() const { return bump_mouse_usable_; }
  EdgeScrollFallbackState* edgeScrollFallback() { return fallback_.get(); }

  void setPeerId(std::string id) { id_ = std::move(id); }
  // The canvas area in logical pixels (the session view's size) and the window's device-pixel ratio.
  void setArea(double width, double height, double devicePixelRatio = 1.0);
  // The shown displays' size: the session state's last displays rectangle, 1080 x 720 without one.
  int getDisplayWidth() const;
  int getDisplayHeight() const;

  // The session page's scroll views while it shows the image in them (null: that axis has none). Not owned.
  void setScrollViews(ScrollView* horizontal, ScrollView* vertical);
  // Asked after a view-style change to re-send the pointer position to the remote side; empty: nothing is sent.
  std::function<void()> refreshMousePos;

  // Recomputes scale and offset from the core's view style for the session; nothing when the core has none or
  // nothing changed.
  runtime::Task<void> updateViewStyle(bool refreshMousePosition = true);
  runtime::Task<void> updateScrollStyle();
  // With a scroll style other than scrollauto and the view style "original" or "custom" (`style`, or the core's
  // when none is given): the scroll position goes back to the start and is read again from the views after
  // `delay` and the next frame.
  runtime::Task<void> tryUpdateScrollStyle(std::chrono::milliseconds delay, std::optional<std::string> style);
  // The scroll fractions read from the views (0 for an axis without one).
  void updateScrollPercent();
  // Stores the fractions, an infinite or undefined one as 0.
  void setScrollPercent(double x, double y);
  ScrollInfo getScrollInfo() const;
  // Jumps each view that exists to the offset.
  void pushScrollPositionToUI(double x, double y);

  // Edge scrolling: the page creates the frame ticker when it starts; the pointer entering the view arms it,
  // leaving the view disables it.
  void initializeEdgeScrollFallback();
  void rearmEdgeScroll() { edge_scroll_state_ = EdgeScrollState::armed; }
  void disableEdgeScroll();
  void cancelEdgeScroll();
  // A pointer move at (x, y) of the area with the scrolledge style.
  runtime::Task<void> edgeScrollMouse(double x, double y);
  // Scrolls the views by `delta` pixels, kept within their extents.
  void performEdgeScroll(std::array<double, 2> delta);

  // The local pointer shows again (the peer's remote cursor stops counting as moved): on pointer moves while the
  // session takes input, and at the first image.
  void updateLocalCursor();
  void activateLocalCursor();
  // The cursor model's vertical correction: nothing blocks part of the view in this system, so 0.
  double getAdjustY() const { return 0; }
  // True when the peer draws its cursor into the frames.
  bool cursorEmbedded() const;
  runtime::Task<void> initializeEdgeScrollEdgeThickness();
  void updateEdgeScrollEdgeThickness(int value);
  // Centres the image in the area for the current display size.
  void resetOffset();
  // The image follows a pointer at (x, y) of the area when it is larger than the area.
  void moveDesktopMouse(double x, double y);
  void update(double x, double y, double scale);
  void panX(double dx);
  void panY(double dy);
  // Session close: offset 0, scale 1, and the view style forgotten.
  void clear();

  [[nodiscard]] runtime::Subscription listen(std::function<void()> listener);

 private:
  void resetCanvasOffset();
  void setImageOverflow(bool overflow);
  runtime::Task<void> scrollPercentAfterFrame(std::chrono::milliseconds delay);
  std::optional<bridge::SessionId> sessionId() const;
  void notify() { changes_.set(changes_.get() + 1); }
  void log(const std::string& line) const { context_.debug(line); }

  SessionContext& context_;
  std::weak_ptr<FFI> session_;
  std::string id_;
  double x_ = 0;
  double y_ = 0;
  double scale_ = 1;
  double device_pixel_ratio_ = 1;
  double width_ = 0;
  double height_ = 0;
  double area_device_pixel_ratio_ = 1;
  // The area and display size the offset was last centred for; none once it was placed otherwise (`update`,
  // `clear`). Without a view style nothing else keeps a centred picture centred when either changes.
  struct CentredFor {
    double width = 0;
    double height = 0;
    int displayWidth = 0;
    int displayHeight = 0;
  };
  std::optional<CentredFor> centred_for_;
  bool centredWithoutArea() const { return centred_for_ && (centred_for_->width <= 0 || centred_for_->height <= 0); }
  double scroll_x_ = 0;
  double scroll_y_ = 0;
  ScrollStyle scroll_style_ = ScrollStyle::scrollauto;
  int edge_thickness_ = 100;
  runtime::Observable<bool> image_overflow_{false};
  ViewStyle last_view_style_;
  ScrollView* horizontal_ = nullptr;
  ScrollView* vertical_ = nullptr;
  EdgeScrollState edge_scroll_state_ = EdgeScrollState::inactive;
  bool bump_mouse_usable_ = true;
  std::unique_ptr<EdgeScrollFallbackState> fallback_;
  runtime::Observable<uint64_t> changes_{0};
  runtime::TaskSet scroll_reads_;
};

}  // namespace velmora::ui::models
