#include "velmora/ui/desktop/widgets/remote_frame_view.hpp"

#include <QEnterEvent>
#include <QMouseEvent>
#include <QPaintEvent>
#include <QResizeEvent>
#include <QRegion>
#include <QSignalBlocker>
#include <QStyle>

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
  pictures_ = images_.listenPictures([this] { update(); });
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
  x_ = scrolls_x_ ? -horizontal_bar_->value() / scale : canvas_->x() / scale;
  y_ = scrolls_y_ ? -vertical_bar_->value() / scale : canvas_->y() / scale;
  scale_ = scale;
  update();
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
  if (canvas_ != nullptr) canvas_->disableEdgeScroll();
  refreshCursor();
}

void RemoteFrameView::mouseMoveEvent(QMouseEvent* event) {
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
  x_ = x;
  y_ = y;
  scale_ = scale;
  update();
}

void RemoteFrameView::paintEvent(QPaintEvent* event) {
  QPainter painter(this);
  const models::ImageHandle& image = images_.image();
  const bool drawn = image != nullptr && !std::isnan(x_) && !std::isnan(y_);
  QRegion background = event->region();
  if (drawn) {
    // The pixels the picture covers whole; the partly covered ones at its edges get the background first.
    const double left = std::trunc(x_) * scale_;
    const double top = std::trunc(y_) * scale_;
    const double right = left + image->width() * scale_;
    const double bottom = top + image->height() * scale_;
    const QRect inner(QPoint(static_cast<int>(std::ceil(left)), static_cast<int>(std::ceil(top))),
                      QPoint(static_cast<int>(std::floor(right)) - 1, static_cast<int>(std::floor(bottom)) - 1));
    background -= inner;
  }
  for (const QRect& rect : background) painter.fillRect(rect, Qt::black);
  if (drawn) {
    ImagePainter{image.get(), x_, y_, scale_}.paint(painter);
    ++painted_;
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
}

}  // namespace velmora::ui::desktop::widgets
