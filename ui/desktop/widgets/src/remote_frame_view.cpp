#include "velmora_ui/desktop/widgets/remote_frame_view.hpp"

#include <QPaintEvent>
#include <QResizeEvent>
#include <QRegion>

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
    : QWidget(parent), images_(images), cursors_(cursors), canvas_(canvas) {
  setAttribute(Qt::WA_OpaquePaintEvent);
  setObjectName(QStringLiteral("RemoteFrameView"));
  pictures_ = images_.listenPictures([this] { update(); });
  if (cursors_ != nullptr) cursor_changes_ = cursors_->listen([this] { update(); });
  if (canvas_ != nullptr) {
    canvas_changes_ = canvas_->listen([this] {
      // The canvas offset is in view pixels; the painter places the frame before its scale.
      const double scale = canvas_->scale() > 0 ? canvas_->scale() : 1;
      x_ = canvas_->x() / scale;
      y_ = canvas_->y() / scale;
      scale_ = scale;
      update();
    });
  }
}

void RemoteFrameView::resizeEvent(QResizeEvent* event) {
  QWidget::resizeEvent(event);
  if (canvas_ != nullptr) canvas_->setArea(width(), height(), devicePixelRatioF());
  if (onResized) onResized();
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
    if (const models::ImageHandle& cursor = cursors_->image()) {
      const QPointF at = cursor_position(*cursors_, x_, y_, scale_);
      ImagePainter{cursor.get(), at.x(), at.y(), 1}.paint(painter);
    }
  }
}

}  // namespace velmora::ui::desktop::widgets
