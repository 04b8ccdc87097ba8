#pragma once
// Where and how large a session's remote image is drawn: the canvas area the view leaves for it, the view style
// ("original", "adaptive", "custom") and the scale that follows from it, the image's offset (centred, or following
// the pointer when the image is larger than the area), and the scroll style and edge-zone width the core keeps for
// the session. One per session object; UI thread only.

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "velmora/base/result.hpp"
#include "velmora_ui/models/peer_info.hpp"
#include "velmora_ui/models/session_context.hpp"
#include "velmora_ui/runtime/observable.hpp"
#include "velmora_ui/runtime/task.hpp"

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
  bool imageOverflow() const { return image_overflow_; }
  const ViewStyle& lastViewStyle() const { return last_view_style_; }

  void setPeerId(std::string id) { id_ = std::move(id); }
  // The canvas area in logical pixels (the session view's size) and the window's device-pixel ratio.
  void setArea(double width, double height, double devicePixelRatio = 1.0);
  // The shown displays' size: the session state's last displays rectangle, 1080 x 720 without one.
  int getDisplayWidth() const;
  int getDisplayHeight() const;

  // Recomputes scale and offset from the core's view style for the session; nothing when the core has none or
  // nothing changed.
  runtime::Task<void> updateViewStyle();
  runtime::Task<void> updateScrollStyle();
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
  double scroll_x_ = 0;
  double scroll_y_ = 0;
  ScrollStyle scroll_style_ = ScrollStyle::scrollauto;
  int edge_thickness_ = 100;
  bool image_overflow_ = false;
  ViewStyle last_view_style_;
  runtime::Observable<uint64_t> changes_{0};
};

}  // namespace velmora::ui::models
