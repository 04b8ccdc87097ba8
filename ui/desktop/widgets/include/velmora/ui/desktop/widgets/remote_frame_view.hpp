#pragma once
// The remote screen of a session page: draws the image model's newest frame with an ImagePainter at the place and
// scale it is given, and the rest of its area in the session's black; over it the remote cursor, while the peer's
// remote cursor is shown. It paints every one of its pixels itself, so
// Qt erases nothing before a paint: the frame's bytes are the only ones written to the window's surface.

#include <QImage>
#include <QPainter>
#include <QScrollBar>
#include <QWidget>
#include <cmath>
#include <functional>

#include "velmora/ui/models/canvas_model.hpp"
#include "velmora/ui/models/cursor_model.hpp"
#include "velmora/ui/models/image_model.hpp"
#include "velmora/ui/models/input_model.hpp"
#include "velmora/ui/models/shared_states.hpp"
#include "velmora/platform/ui_engine/key_events.hpp"
#include "velmora/platform/ui_engine/pointer_events.hpp"
#include "velmora/platform/ui_engine/texture_rgba.hpp"
#include "velmora/ui/models/scroll_view.hpp"
#include "velmora/ui/runtime/observable.hpp"
#include "velmora/ui/runtime/task.hpp"

namespace velmora::ui::desktop::widgets {

// How finely a scaled picture is filtered: left as drawn at (nearly) its own size, smoothed when scaled, and the
// finest filter for large magnifications.
enum class FilterQuality { none, medium, high };
FilterQuality filter_quality_for(double scale);

// A view of a decoded picture as a QImage over its bytes (no copy); valid while the picture is held. Frames are
// opaque (their alpha byte is not drawn); cursor images keep their alpha.
QImage qimage_of(const models::DecodedImage& image);

// Draws `image` (held by its owner, not by the painter) at (x, y) after scaling the canvas by `scale`.
// Where the remote cursor's picture is drawn, in view pixels: its hot spot at the cursor's place on the frame.
QPointF cursor_position(const models::CursorModel& cursors, double frameX, double frameY, double scale);

struct ImagePainter {
  const models::DecodedImage* image = nullptr;
  double x = 0;
  double y = 0;
  double scale = 1;

  // Nothing when there is no image or the place is not a number.
  void paint(QPainter& canvas) const;
  bool shouldRepaint(const ImagePainter& old) const { return &old != this; }
};

// A scroll bar of the view as the canvas reads and moves it.
class ScrollBarView final : public models::ScrollView {
 public:
  explicit ScrollBarView(QScrollBar& bar) : bar_(bar) {}
  double offset() const override { return bar_.value(); }
  double maxExtent() const override { return bar_.maximum(); }
  double viewportExtent() const override { return bar_.pageStep(); }
  void jumpTo(double offset) override { bar_.setValue(static_cast<int>(std::lround(offset))); }

 private:
  QScrollBar& bar_;
};

class TouchGestureFeed;

class RemoteFrameView final : public QWidget {
 public:
  // `cursors` may be null (no remote cursor drawn); with a canvas the frame lies where the canvas puts it, and the
  // view's size is the canvas area.
  explicit RemoteFrameView(models::ImageModel& images, models::CursorModel* cursors = nullptr,
                           models::CanvasModel* canvas = nullptr, QWidget* parent = nullptr);
  // The canvas forgets the view's scroll bars and stops scrolling by itself.
  ~RemoteFrameView() override;

  // Where the frame lies in the view (view pixels before the scale) and its scale, for a view without a canvas.
  void setPlacement(double x, double y, double scale);
  // Called after the view's size (the canvas area) changed.
  std::function<void()> onResized;
  // Frames painted so far (for tests and the frame path's benchmark).
  uint64_t paintedFrames() const { return painted_; }
  // Sets the mouse cursor over the view; called with whether the pointer is over it, whenever the pointer enters or
  // leaves and whenever the cursor or canvas model changes. Empty: the view keeps the cursor of its parent.
  std::function<void(QWidget& view, bool over)> chooseCursor;
  void refreshCursor() {
    if (chooseCursor) chooseCursor(*this, over_);
  }
  bool pointerOver() const { return over_; }
  // Runs the canvas's pointer steps that wait (edge scrolling asks the main window); detached when empty.
  std::function<void(runtime::Task<void>)> runTask;
  // The scroll bars of an overflowing image with a scrolling style (shown for "scrollbar", hidden for
  // "scrolledge"); an axis that fits has none.
  QScrollBar* horizontalBar() const { return horizontal_bar_; }
  QScrollBar* verticalBar() const { return vertical_bar_; }
  bool scrollsHorizontally() const { return scrolls_x_; }
  bool scrollsVertically() const { return scrolls_y_; }

  // The session's input: the view's keys (while it has the focus) and its pointer go to the input model, which
  // moves the canvas with the pointer. Null: the view takes no input and the canvas follows the pointer by itself.
  // `window` gives the canvas's edges in the window (border and tab bar), which pointer positions carry.
  void setInput(models::InputModel* input, const models::StateGlobal* window);
  // A camera view: the canvas follows a hovering pointer, and no pointer event reaches the input model otherwise
  // (a press only takes the focus).
  void setCameraView(bool camera) { camera_ = camera; }
  // Touch points over the view go to the session's touch gestures (null: the view takes no touch events).
  void setTouchGestures(std::unique_ptr<TouchGestureFeed> feed);
  TouchGestureFeed* touchGestures() const { return touch_.get(); }
  // Reads the frame of the texture the core writes into for the shown display, as RgbaTexture::readFrame does:
  // calls its argument with the frame, or not at all when there is none. Only a paint reads it; the frame is drawn
  // in place of the image model's picture. Call update() when a texture frame was begun, and when one was written
  // that was not read while it was written (RgbaTexture::writtenFrameRead).
  std::function<void(const platform::ui_engine::TextureFrameUse&)> textureFrame;
  // A gate for keys: when it answers false a key is not taken and goes on to the window. Empty: every key is taken.
  std::function<bool()> keyGate;
  // Told when the view gains (true) or loses (false) the keyboard focus, after the input model was.
  std::function<void(bool focused)> onFocusChanged;
  // False: the page decides when the input model enters and leaves (its keyboard context); the view's focus changes
  // only tell `onFocusChanged`.
  bool inputFollowsFocus = true;
  // Told of a press before it goes to the input model; when set, the view leaves taking the focus to it.
  std::function<void()> onPointerPressed;
  // Keys the view saw go down are treated as released (a new keyboard layout will not report their release).
  void forgetHeldKeys();

 protected:
  void paintEvent(QPaintEvent* event) override;
  void resizeEvent(QResizeEvent* event) override;
  void enterEvent(QEnterEvent* event) override;
  void leaveEvent(QEvent* event) override;
  void mouseMoveEvent(QMouseEvent* event) override;
  void mousePressEvent(QMouseEvent* event) override;
  void mouseReleaseEvent(QMouseEvent* event) override;
  void mouseDoubleClickEvent(QMouseEvent* event) override;
  void wheelEvent(QWheelEvent* event) override;
  void keyPressEvent(QKeyEvent* event) override;
  void keyReleaseEvent(QKeyEvent* event) override;
  void focusInEvent(QFocusEvent* event) override;
  void focusOutEvent(QFocusEvent* event) override;
  bool focusNextPrevChild(bool next) override;
  bool event(QEvent* event) override;

 private:
  models::ImageModel& images_;
  models::CursorModel* cursors_;
  models::CanvasModel* canvas_;
  runtime::Subscription pictures_;
  runtime::Subscription cursor_changes_;
  runtime::Subscription canvas_changes_;
  // The bars' ranges from the canvas: the scaled display against the view, for a scrolling style only.
  void updateScrollViews();
  void placeFrame();
  // Whether anything drawn lies where the canvas places it (the picture, or the remote cursor over it).
  bool drawsPlacedContent() const;
  // Hands one Qt event to the input model; false when the model took nothing of it.
  bool routePointer(const QEvent& event);
  bool routeKey(QKeyEvent& event);
  void context_run(runtime::Task<void> task);
  models::PointerEvent pointerEvent(const platform::ui_engine::EnginePointerEvent& event) const;

  models::InputModel* input_ = nullptr;
  const models::StateGlobal* window_ = nullptr;
  platform::ui_engine::PointerEventMapper pointer_mapper_;
  platform::ui_engine::KeyEventMapper key_mapper_;
  std::shared_ptr<platform::ui_engine::LockKeyState> locks_;

  QScrollBar* horizontal_bar_;
  QScrollBar* vertical_bar_;
  ScrollBarView horizontal_view_;
  ScrollBarView vertical_view_;
  bool over_ = false;
  bool scrolls_x_ = false;
  bool scrolls_y_ = false;
  double x_ = 0;
  double y_ = 0;
  double scale_ = 1;
  uint64_t painted_ = 0;
  bool drew_texture_ = false;  // the last paint drew a texture frame
  bool camera_ = false;
  std::unique_ptr<TouchGestureFeed> touch_;
};

}  // namespace velmora::ui::desktop::widgets
