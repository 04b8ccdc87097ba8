#include "velmora/ui/desktop/widgets/remote_frame_view.hpp"

#include <QCursor>
#include <QEnterEvent>
#include <QKeyEvent>
#include <QWheelEvent>
#include <QMouseEvent>
#include <QPaintEvent>
#include <QResizeEvent>
#include <QRegion>
#include <QSignalBlocker>
#include <QStyle>
#include <algorithm>

#include "velmora/ui/desktop/widgets/touch_gesture_feed.hpp"
#include "velmora/ui/runtime/task_util.hpp"

namespace velmora::ui::desktop::widgets {

FilterQuality filter_quality_for(double scale) {
  if (std::abs(scale - 1) <= 0.001) return FilterQuality::none;
  return scale > 10 ? FilterQuality::high : FilterQuality::medium;
}

QImage qimage_of(const models::DecodedImage& image) {
  // RGB32 is 0xffRRGGBB in host order, so blue, green, red, (ignored) alpha in memory: the frame's layout, drawn by
  // a plain row copy onto an RGB32 surface.
  const QImage::Format format =
      image.format() == models::PixelFormat::bgra8888 ? QImage::Format_RGB32 : QImage::Format_RGBA8888;
  return QImage(image.bytes(), image.width(), image.height(), static_cast<qsizetype>(image.strideBytes()), format);
}

void ImagePainter::paint(QPainter& canvas) const {
  if (image == nullptr || std::isnan(x) || std::isnan(y)) return;
  canvas.save();
  canvas.scale(scale, scale);
  // Qt has one smoothing filter: the medium and the high quality both take it.
  canvas.setRenderHint(QPainter::SmoothPixmapTransform, filter_quality_for(scale) != FilterQuality::none);
  canvas.drawImage(QPointF(std::trunc(x), std::trunc(y)), qimage_of(*image));
  canvas.restore();
}

QPointF cursor_position(const models::CursorModel& cursors, double frameX, double frameY, double scale) {
  return QPointF((cursors.x() - cursors.displayOriginX() - cursors.hotx()) * scale + frameX * scale,
                 (cursors.y() - cursors.displayOriginY() - cursors.hoty()) * scale + frameY * scale);
}

RemoteFrameView::RemoteFrameView(models::ImageModel& images, models::CursorModel* cursors,
                                 models::CanvasModel* canvas, QWidget* parent)
    : QWidget(parent),
      images_(images),
      cursors_(cursors),
      canvas_(canvas),
      horizontal_bar_(new QScrollBar(Qt::Horizontal, this)),
      vertical_bar_(new QScrollBar(Qt::Vertical, this)),
      horizontal_view_(*horizontal_bar_),
      vertical_view_(*vertical_bar_) {
  setAttribute(Qt::WA_OpaquePaintEvent);
  setObjectName(QStringLiteral("RemoteFrameView"));
  setMouseTracking(true);
  horizontal_bar_->setObjectName(QStringLiteral("RemoteFrameHorizontalBar"));
  vertical_bar_->setObjectName(QStringLiteral("RemoteFrameVerticalBar"));
  horizontal_bar_->hide();
  vertical_bar_->hide();
  // A new picture repaints the picture's area only: the scroll bars over it stay as they are.
  pictures_ = images_.listenPictures([this] {
    QRegion area(rect());
    for (const QScrollBar* bar : {horizontal_bar_, vertical_bar_}) {
      if (bar->isVisible()) area -= bar->geometry();
    }
    update(area);
  });
  if (cursors_ != nullptr) {
    cursor_changes_ = cursors_->listen([this] {
      refreshCursor();
      update();
    });
  }
  if (canvas_ != nullptr) {
    canvas_changes_ = canvas_->listen([this] {
      updateScrollViews();
      placeFrame();
      refreshCursor();
    });
    // A scroll of either bar moves the frame and gives the canvas its new position.
    for (QScrollBar* bar : {horizontal_bar_, vertical_bar_}) {
      connect(bar, &QScrollBar::valueChanged, this, [this] {
        canvas_->updateScrollPercent();
        placeFrame();
      });
    }
  }
}

RemoteFrameView::~RemoteFrameView() {
  if (canvas_ == nullptr) return;
  canvas_->setScrollViews(nullptr, nullptr);
  canvas_->disableEdgeScroll();
}

void RemoteFrameView::placeFrame() {
  if (canvas_ == nullptr) return;
  // The canvas offset is in view pixels; the painter places the frame before its scale. An axis in a scroll view
  // starts where the view scrolled to.
  const double scale = canvas_->scale() > 0 ? canvas_->scale() : 1;
  setPlacement(scrolls_x_ ? -horizontal_bar_->value() / scale : canvas_->x() / scale,
               scrolls_y_ ? -vertical_bar_->value() / scale : canvas_->y() / scale, scale);
}

void RemoteFrameView::updateScrollViews() {
  const bool scrolling = canvas_->scrollStyle() != models::ScrollStyle::scrollauto;
  const double content_width = canvas_->getDisplayWidth() * canvas_->scale();
  const double content_height = canvas_->getDisplayHeight() * canvas_->scale();
  scrolls_x_ = scrolling && content_width > width();
  scrolls_y_ = scrolling && content_height > height();
  const bool bars_shown = canvas_->scrollStyle() == models::ScrollStyle::scrollbar;
  auto set_up = [](QScrollBar* bar, bool scrolls, bool shown, double content, int viewport) {
    const QSignalBlocker quiet(bar);
    if (scrolls) {
      bar->setRange(0, static_cast<int>(std::ceil(content - viewport)));
      bar->setPageStep(viewport);
      bar->setSingleStep(20);
    } else {
      bar->setRange(0, 0);
    }
    bar->setVisible(scrolls && shown);
  };
  set_up(horizontal_bar_, scrolls_x_, bars_shown, content_width, width());
  set_up(vertical_bar_, scrolls_y_, bars_shown, content_height, height());
  const int thickness = style()->pixelMetric(QStyle::PM_ScrollBarExtent);
  const int beside_vertical = vertical_bar_->isVisible() ? thickness : 0;
  const int above_horizontal = horizontal_bar_->isVisible() ? thickness : 0;
  horizontal_bar_->setGeometry(0, height() - thickness, width() - beside_vertical, thickness);
  vertical_bar_->setGeometry(width() - thickness, 0, thickness, height() - above_horizontal);
  canvas_->setScrollViews(scrolls_x_ ? &horizontal_view_ : nullptr, scrolls_y_ ? &vertical_view_ : nullptr);
}

void RemoteFrameView::resizeEvent(QResizeEvent* event) {
  QWidget::resizeEvent(event);
  if (canvas_ != nullptr) {
    canvas_->setArea(width(), height(), devicePixelRatioF());
    updateScrollViews();
    placeFrame();
  }
  if (onResized) onResized();
}

void RemoteFrameView::enterEvent(QEnterEvent* event) {
  QWidget::enterEvent(event);
  over_ = true;
  if (canvas_ != nullptr) canvas_->rearmEdgeScroll();
  refreshCursor();
}

void RemoteFrameView::leaveEvent(QEvent* event) {
  QWidget::leaveEvent(event);
  over_ = false;
  // The remote pointer is placed at the edge the pointer left by; a camera view moves no remote pointer.
  if (input_ != nullptr && !camera_) {
    const QPointF at = mapFromGlobal(QCursor::pos().toPointF());
    platform::ui_engine::EnginePointerEvent where;
    where.position = at;
    const models::PointerEvent e = pointerEvent(where);
    input_->tryMoveEdgeOnExit(models::Offset{e.x, e.y});
  }
  if (canvas_ != nullptr) canvas_->disableEdgeScroll();
  refreshCursor();
}

void RemoteFrameView::setInput(models::InputModel* input, const models::StateGlobal* window) {
  input_ = input;
  window_ = window;
  setFocusPolicy(input_ != nullptr ? Qt::StrongFocus : Qt::NoFocus);
  if (input_ != nullptr) {
    if (!locks_) locks_ = std::make_shared<platform::ui_engine::LockKeyState>();
    // The model may ask after the view went (the releases a closing window hands over): it holds the reader.
    input_->lockModes = [locks = locks_] { return locks->current(); };
  }
}

models::PointerEvent RemoteFrameView::pointerEvent(const platform::ui_engine::EnginePointerEvent& event) const {
  using platform::ui_engine::EnginePointerDevice;
  models::PointerEvent out;
  switch (event.device) {
    case EnginePointerDevice::mouse: out.kind = models::PointerKind::mouse; break;
    case EnginePointerDevice::touch: out.kind = models::PointerKind::touch; break;
    case EnginePointerDevice::trackpad: out.kind = models::PointerKind::trackpad; break;
    case EnginePointerDevice::stylus: out.kind = models::PointerKind::stylus; break;
    case EnginePointerDevice::unknown: out.kind = models::PointerKind::unknown; break;
  }
  out.buttons = event.buttons;
  out.localX = event.position.x();
  out.localY = event.position.y();
  // The canvas lies inside the window's border and below its tab bar: positions carry them, as the model expects.
  const double border = window_ != nullptr ? window_->windowBorderWidth.get() : 0;
  const double top = window_ != nullptr ? window_->tabBarHeight() + border : 0;
  out.x = out.localX + border;
  out.y = out.localY + top;
  out.scrollDx = event.scrollDelta.x();
  out.scrollDy = event.scrollDelta.y();
  out.panDx = event.panDelta.x();
  out.panDy = event.panDelta.y();
  out.scale = event.scale;
  return out;
}

bool RemoteFrameView::routePointer(const QEvent& event) {
  if (input_ == nullptr) return false;
  const std::optional<platform::ui_engine::EnginePointerEvent> mapped = pointer_mapper_.map(event);
  if (!mapped) return true;
  const models::PointerEvent e = pointerEvent(*mapped);
  using Phase = platform::ui_engine::EnginePointerPhase;
  if (camera_) {
    // The canvas follows the pointer; the answer (the remote point) is for a view that sends it.
    if (mapped->phase == Phase::hover) {
      (void)input_->handlePointerDevicePos(models::PointerKind::mouse, true, "", e.x, std::max(e.y, 0.0));
    }
    return true;
  }
  switch (mapped->phase) {
    case Phase::down: input_->onPointDownImage(e); break;
    case Phase::move: input_->onPointMoveImage(e); break;
    case Phase::up: input_->onPointUpImage(e); break;
    case Phase::hover: input_->onPointHoverImage(e); break;
    case Phase::cancel: context_run(input_->releaseTrackedMouseButtons()); break;
    case Phase::signal: input_->onPointerSignalImage(e); break;
    case Phase::panZoomStart: input_->onPointerPanZoomStart(e); break;
    case Phase::panZoomUpdate: input_->onPointerPanZoomUpdate(e); break;
    case Phase::panZoomEnd: input_->onPointerPanZoomEnd(e); break;
  }
  return true;
}

void RemoteFrameView::context_run(runtime::Task<void> task) {
  if (runTask) {
    runTask(std::move(task));
  } else {
    runtime::start_detached(std::move(task));
  }
}

bool RemoteFrameView::routeKey(QKeyEvent& event) {
  if (input_ == nullptr) return false;
  if (keyGate && !keyGate()) {
    // The mapper still sees what the keys do, so a key released while the gate is shut is not held afterwards.
    (void)key_mapper_.map(event);
    return false;
  }
  if (std::optional<platform::ui_engine::EngineKeyEvent> mapped = key_mapper_.map(event)) {
    models::KeyEvent key;
    using Kind = platform::ui_engine::EngineKeyKind;
    key.kind = mapped->kind == Kind::down ? models::KeyKind::kDown
                                          : (mapped->kind == Kind::repeat ? models::KeyKind::kRepeat : models::KeyKind::kUp);
    key.usbHid = mapped->usbHid;
    key.logicalKey = mapped->logicalKey;
    key.character = std::move(mapped->character);
    key.synthesized = mapped->synthesized;
    key.timeStamp = mapped->timeStamp;
    input_->handleKeyEvent(key);
  }
  event.accept();
  return true;
}

void RemoteFrameView::mousePressEvent(QMouseEvent* event) {
  if (onPointerPressed) {
    onPointerPressed();
  } else if (input_ != nullptr && !hasFocus()) {
    setFocus(Qt::MouseFocusReason);
  }
  if (!routePointer(*event)) QWidget::mousePressEvent(event);
}

void RemoteFrameView::mouseReleaseEvent(QMouseEvent* event) {
  if (!routePointer(*event)) QWidget::mouseReleaseEvent(event);
}

void RemoteFrameView::mouseDoubleClickEvent(QMouseEvent* event) {
  if (!routePointer(*event)) QWidget::mouseDoubleClickEvent(event);
}

void RemoteFrameView::wheelEvent(QWheelEvent* event) {
  if (!routePointer(*event)) QWidget::wheelEvent(event);
}

void RemoteFrameView::keyPressEvent(QKeyEvent* event) {
  if (!routeKey(*event)) QWidget::keyPressEvent(event);
}

void RemoteFrameView::keyReleaseEvent(QKeyEvent* event) {
  if (!routeKey(*event)) QWidget::keyReleaseEvent(event);
}

void RemoteFrameView::focusInEvent(QFocusEvent* event) {
  QWidget::focusInEvent(event);
  if (input_ != nullptr && inputFollowsFocus) input_->enterOrLeave(true);
  if (onFocusChanged) onFocusChanged(true);
}

void RemoteFrameView::focusOutEvent(QFocusEvent* event) {
  QWidget::focusOutEvent(event);
  // Keys released while another widget or window has the focus never reach the mapper.
  key_mapper_.forget_held_keys();
  if (input_ != nullptr && inputFollowsFocus) input_->enterOrLeave(false);
  if (onFocusChanged) onFocusChanged(false);
}

void RemoteFrameView::forgetHeldKeys() { key_mapper_.forget_held_keys(); }

// Tab and Backtab belong to the remote side while the view takes keys.
bool RemoteFrameView::focusNextPrevChild(bool next) {
  if (input_ != nullptr && (!keyGate || keyGate())) return false;
  return QWidget::focusNextPrevChild(next);
}

void RemoteFrameView::setTouchGestures(std::unique_ptr<TouchGestureFeed> feed) {
  touch_ = std::move(feed);
  setAttribute(Qt::WA_AcceptTouchEvents, touch_ != nullptr);
}

bool RemoteFrameView::event(QEvent* event) {
  // Once the handler below returned, the input it queued for the core starts at once (the queues never start a
  // step inside the operation that queued it, and without this they wait for the next turn of the event loop).
  struct StartQueuedInput {
    models::InputModel* input;
    ~StartQueuedInput() {
      if (input != nullptr) input->startQueuedSteps();
    }
  } start_queued_input{input_};
  if (touch_ != nullptr) {
    const QEvent::Type type = event->type();
    if (type == QEvent::TouchBegin || type == QEvent::TouchUpdate || type == QEvent::TouchEnd ||
        type == QEvent::TouchCancel) {
      touch_->touch(static_cast<const QTouchEvent&>(*event));
      event->accept();
      return true;
    }
    if (type == QEvent::TabletPress || type == QEvent::TabletMove || type == QEvent::TabletRelease) {
      // Taken, the pen's events make no mouse events; a hovering pen's do (it moves the pointer as a mouse).
      if (touch_->tablet(static_cast<const QTabletEvent&>(*event))) {
        event->accept();
        return true;
      }
      event->ignore();
      return true;
    }
  }
  if (input_ != nullptr) {
    if (event->type() == QEvent::ShortcutOverride && (!keyGate || keyGate())) {
      // The window's shortcuts do not take keys meant for the remote side.
      event->accept();
      return true;
    }
    if (event->type() == QEvent::NativeGesture) {
      routePointer(*event);
      return true;
    }
  }
  return QWidget::event(event);
}

void RemoteFrameView::mouseMoveEvent(QMouseEvent* event) {
  if (routePointer(*event)) return;
  QWidget::mouseMoveEvent(event);
  if (canvas_ == nullptr) return;
  const QPointF at = event->position();
  if (canvas_->scrollStyle() == models::ScrollStyle::scrolledge) {
    runtime::Task<void> scrolling = canvas_->edgeScrollMouse(at.x(), at.y());
    if (runTask) {
      runTask(std::move(scrolling));
    } else {
      runtime::start_detached(std::move(scrolling));
    }
  } else {
    canvas_->moveDesktopMouse(at.x(), at.y());
  }
  canvas_->updateLocalCursor();
}

void RemoteFrameView::setPlacement(double x, double y, double scale) {
  // A moved or rescaled frame shows another part of the picture: until the next paint says which, the next frame
  // is copied whole (a part copied for the old placement left the rest of a fitted picture from the frame before).
  const bool moved = x != x_ || y != y_ || scale != scale_;
  if (moved) images_.showPart(std::nullopt);
  x_ = x;
  y_ = y;
  scale_ = scale;
  // Before the first picture (and with no remote cursor over it) the view is all background wherever the canvas
  // lies: a pan that follows the pointer then repaints nothing, and the pointer's next event is not held up by it.
  if (moved && drawsPlacedContent()) update();
}

bool RemoteFrameView::drawsPlacedContent() const {
  const models::ImageHandle& image = images_.image();
  if (image != nullptr && image->bytes() != nullptr) return true;
  // A texture's frame is read by paints only (a read while it is written holds up the writer).
  if (drew_texture_) return true;
  return cursors_ != nullptr && cursors_->showsRemoteCursor() && cursors_->x() != models::CursorModel::kNoPosition;
}

void RemoteFrameView::paintEvent(QPaintEvent* event) {
  QPainter painter(this);
  const bool placed = !std::isnan(x_) && !std::isnan(y_);
  // The view's pixels a picture of that size covers whole, or at all (`touched`: its partly covered edges too).
  auto covered = [&](int picture_width, int picture_height, bool touched = false) {
    const double left = std::trunc(x_) * scale_;
    const double top = std::trunc(y_) * scale_;
    const double right = left + picture_width * scale_;
    const double bottom = top + picture_height * scale_;
    auto pixel = [](double edge) { return static_cast<int>(edge); };
    if (touched) {
      return QRect(QPoint(pixel(std::floor(left)), pixel(std::floor(top))),
                   QPoint(pixel(std::ceil(right)) - 1, pixel(std::ceil(bottom)) - 1));
    }
    return QRect(QPoint(pixel(std::ceil(left)), pixel(std::ceil(top))),
                 QPoint(pixel(std::floor(right)) - 1, pixel(std::floor(bottom)) - 1));
  };
  // The rest of the region gets the background, the partly covered pixels too (first).
  auto fill_around = [&](const QRect& picture) {
    for (const QRect& rect : event->region() - picture) painter.fillRect(rect, Qt::black);
  };
  // A texture the core writes into takes the place of the decoded frames. Its frame is drawn inside the read: it
  // may be the core's own bytes, there only until the read ends.
  bool from_texture = false;
  if (textureFrame && placed) {
    textureFrame([&](const QImage& texture) {
      from_texture = true;
      const QRect picture = covered(texture.width(), texture.height());
      fill_around(picture);
      painter.save();
      painter.scale(scale_, scale_);
      painter.setRenderHint(QPainter::SmoothPixmapTransform, filter_quality_for(scale_) != FilterQuality::none);
      painter.drawImage(QPointF(std::trunc(x_), std::trunc(y_)), texture);
      painter.restore();
      // Drawn whole when the paint took in all of the frame that shows (a partial repaint leaves some of the last).
      QRegion shows(covered(texture.width(), texture.height(), true) & rect());
      for (const QScrollBar* bar : {horizontal_bar_, vertical_bar_}) {
        if (bar->isVisible()) shows -= bar->geometry();
      }
      return (shows - event->region()).isEmpty();
    });
  }
  drew_texture_ = from_texture;
  const models::ImageHandle& image = images_.image();
  // A picture without bytes was shown from the core's memory and had to forget it.
  const bool drawn_image = !from_texture && placed && image != nullptr && image->bytes() != nullptr;
  if (from_texture) {
    ++painted_;
  } else if (drawn_image) {
    fill_around(covered(image->width(), image->height()));
    ImagePainter{image.get(), x_, y_, scale_}.paint(painter);
    ++painted_;
    // The part of the frame in the view: a scrolled picture larger than the view needs only that part refreshed.
    if (scale_ > 0) {
      const double frame_x = std::trunc(x_);
      const double frame_y = std::trunc(y_);
      const int left = std::clamp(static_cast<int>(std::floor(-frame_x)), 0, image->width());
      const int top = std::clamp(static_cast<int>(std::floor(-frame_y)), 0, image->height());
      const int right = std::clamp(static_cast<int>(std::ceil(width() / scale_ - frame_x)), left, image->width());
      const int bottom = std::clamp(static_cast<int>(std::ceil(height() / scale_ - frame_y)), top, image->height());
      images_.showPart(models::FramePart{left, top, right - left, bottom - top});
    }
  } else {
    for (const QRect& rect : event->region()) painter.fillRect(rect, Qt::black);
  }
  // The remote cursor over the frame, at its own size (the pictures of the default cursors are not drawn here).
  if (cursors_ != nullptr && cursors_->showsRemoteCursor() && cursors_->x() != models::CursorModel::kNoPosition) {
    models::ImageHandle cursor = cursors_->image();
    double hotx = cursors_->hotx();
    double hoty = cursors_->hoty();
    if (cursor == nullptr) {
      // No picture of the remote side's yet: the default cursor, held at its middle.
      cursor = cursors_->defaultPicture();
      if (cursor != nullptr) {
        hotx = cursor->width() / 2.0;
        hoty = cursor->height() / 2.0;
      }
    }
    if (cursor != nullptr) {
      const double rx = cursors_->x() - cursors_->displayOriginX() - hotx;
      const double ry = cursors_->y() - cursors_->displayOriginY() - hoty;
      if (canvas_ != nullptr && canvas_->lastViewStyle().style == "original") {
        // One remote pixel on one physical pixel: the cursor is scaled with the frame.
        ImagePainter{cursor.get(), rx + x_, ry + y_, scale_}.paint(painter);
      } else {
        ImagePainter{cursor.get(), rx * scale_ + x_ * scale_, ry * scale_ + y_ * scale_, 1}.paint(painter);
      }
    }
  }
  // Drawn from the core's memory: what no copier thread took yet of its copy is the UI thread's to do now.
  if (drawn_image) images_.pictureDrawn();
}

}  // namespace velmora::ui::desktop::widgets
