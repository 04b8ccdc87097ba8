#include "velmora/ui/desktop/widgets/remote_toolbar/cached_tool_button.hpp"

#include <QEvent>
#include <QPainter>
#include <QStyle>
#include <QStyleOptionToolButton>

namespace velmora::ui::desktop::widgets {

CachedToolButton::FaceKey CachedToolButton::faceKey() const {
  const int state = (underMouse() ? 1 : 0) | (isDown() ? 2 : 0) | (isChecked() ? 4 : 0) | (isEnabled() ? 8 : 0) |
                    (hasFocus() ? 16 : 0);
  return FaceKey{size(), devicePixelRatioF(), icon().cacheKey(), text(), state};
}

void CachedToolButton::paintEvent(QPaintEvent*) {
  const FaceKey key = faceKey();
  if (!(key == face_key_) || face_.isNull()) {
    // Drawn as the plain tool button draws itself, into the kept face.
    const qreal ratio = devicePixelRatioF();
    QPixmap drawn(size() * ratio);
    drawn.setDevicePixelRatio(ratio);
    drawn.fill(Qt::transparent);
    QStyleOptionToolButton option;
    initStyleOption(&option);
    QPainter face_painter(&drawn);
    style()->drawComplexControl(QStyle::CC_ToolButton, &option, &face_painter, this);
    face_painter.end();
    face_ = drawn;
    face_key_ = key;
    ++faces_drawn_;
  }
  QPainter painter(this);
  painter.drawPixmap(0, 0, face_);
}

void CachedToolButton::changeEvent(QEvent* event) {
  // A new style, palette or font draws another face.
  if (event->type() == QEvent::StyleChange || event->type() == QEvent::PaletteChange ||
      event->type() == QEvent::FontChange) {
    face_key_ = FaceKey{};
  }
  QToolButton::changeEvent(event);
}

}  // namespace velmora::ui::desktop::widgets
