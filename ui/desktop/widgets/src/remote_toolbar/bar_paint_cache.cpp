#include "velmora/ui/desktop/widgets/remote_toolbar/bar_paint_cache.hpp"

#include <QAbstractButton>
#include <QEvent>
#include <QGraphicsEffect>
#include <QHash>
#include <QLabel>
#include <QPainter>
#include <algorithm>

namespace velmora::ui::desktop::widgets {

BarPaintCache::BarPaintCache(QWidget* bar) : QObject(bar), bar_(bar) {}

std::vector<QWidget*> BarPaintCache::parts() const {
  std::vector<QWidget*> found;
  // Menus and tooltips are windows of their own, with their own paint.
  for (QWidget* w : bar_->findChildren<QWidget*>()) {
    if (!w->isWindow() && w->window() == bar_->window()) found.push_back(w);
  }
  return found;
}

std::vector<int64_t> BarPaintCache::signature() const {
  std::vector<int64_t> s{bar_->width(), bar_->height(), static_cast<int64_t>(bar_->devicePixelRatioF() * 1000),
                         generation_};
  for (const QWidget* w : parts()) {
    const QRect g = w->geometry();
    s.insert(s.end(), {static_cast<int64_t>(reinterpret_cast<intptr_t>(w)), g.x(), g.y(), g.width(), g.height(),
                       (w->isVisible() ? 1 : 0) | (w->underMouse() ? 2 : 0) | (w->hasFocus() ? 4 : 0) |
                           (w->isEnabled() ? 8 : 0)});
    if (const auto* b = qobject_cast<const QAbstractButton*>(w)) {
      s.insert(s.end(), {(b->isDown() ? 1 : 0) | (b->isChecked() ? 2 : 0), b->icon().cacheKey(),
                         static_cast<int64_t>(qHash(b->text()))});
    } else if (const auto* l = qobject_cast<const QLabel*>(w)) {
      s.insert(s.end(), {static_cast<int64_t>(qHash(l->text())), l->pixmap().cacheKey()});
    }
  }
  return s;
}

bool BarPaintCache::ensurePicture() {
  const std::vector<QWidget*> now = parts();
  const bool effect = bar_->graphicsEffect() != nullptr ||
                      std::any_of(now.begin(), now.end(), [](const QWidget* w) { return w->graphicsEffect() != nullptr; });
  if (effect) {
    // Painted as usual: the effect needs the widgets' own paint.
    if (active_) setPartsBackgroundsSuppressed(false);
    active_ = false;
    return false;
  }
  std::vector<int64_t> seen = signature();
  if (!active_ || seen != signature_ || picture_.isNull()) {
    drawPicture(now);
    signature_ = std::move(seen);
  }
  return true;
}

void BarPaintCache::paint(QPainter& painter) {
  if (drawing_) return;
  if (ensurePicture() && shown_) painter.drawPixmap(0, 0, picture_);
}

QPixmap BarPaintCache::current() {
  if (drawing_) return picture_;
  return ensurePicture() ? picture_ : QPixmap();
}

void BarPaintCache::setPictureShown(bool shown) {
  if (shown_ == shown) return;
  shown_ = shown;
  bar_->update();
}

void BarPaintCache::drawPicture(const std::vector<QWidget*>& now) {
  for (QWidget* w : now) {
    const bool known = std::any_of(watched_.begin(), watched_.end(), [w](const QPointer<QWidget>& p) { return p == w; });
    if (!known) {
      w->installEventFilter(this);
      watched_.emplace_back(w);
    }
  }
  watched_.erase(std::remove_if(watched_.begin(), watched_.end(), [](const QPointer<QWidget>& p) { return p.isNull(); }),
                 watched_.end());
  const qreal ratio = bar_->devicePixelRatioF();
  QPixmap drawn(bar_->size() * ratio);
  drawn.setDevicePixelRatio(ratio);
  drawn.fill(Qt::transparent);
  setPartsBackgroundsSuppressed(false);
  drawing_ = true;
  // The bar's direct children with theirs, each at its place; the bar itself draws nothing else.
  for (QObject* child : bar_->children()) {
    auto* w = qobject_cast<QWidget*>(child);
    if (w == nullptr || w->isWindow() || !w->isVisible()) continue;
    w->render(&drawn, w->pos(), QRegion(), QWidget::DrawChildren);
  }
  drawing_ = false;
  setPartsBackgroundsSuppressed(true);
  picture_ = drawn;
  active_ = true;
  ++pictures_drawn_;
}

void BarPaintCache::setPartsBackgroundsSuppressed(bool suppressed) {
  // A styled or filled background is drawn before the paint event, which the filter cannot hold back.
  for (const QPointer<QWidget>& w : watched_) {
    if (w.isNull()) continue;
    const bool own = w->property("velmoraBarBackground").toBool();
    if (!own && !w->testAttribute(Qt::WA_StyledBackground) && !w->autoFillBackground()) continue;
    if (!own && w->testAttribute(Qt::WA_NoSystemBackground)) continue;  // not ours to change
    w->setProperty("velmoraBarBackground", true);
    w->setAttribute(Qt::WA_NoSystemBackground, suppressed);
  }
}

bool BarPaintCache::eventFilter(QObject* watched, QEvent* event) {
  switch (event->type()) {
    case QEvent::Paint:
      // The bar's paint drew this widget's part of the picture already.
      if (active_ && !drawing_) return true;
      break;
    case QEvent::StyleChange:
    case QEvent::PaletteChange:
    case QEvent::FontChange:
    case QEvent::EnabledChange:
    case QEvent::ActivationChange:
    case QEvent::LayoutDirectionChange:
    case QEvent::Polish:
      ++generation_;
      bar_->update();
      break;
    default:
      break;
  }
  return QObject::eventFilter(watched, event);
}

}  // namespace velmora::ui::desktop::widgets
