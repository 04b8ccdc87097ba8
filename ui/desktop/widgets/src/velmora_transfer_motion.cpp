/*
 * Keeps a scrolling panel in the bottom right corner of its area, and animates the change from one
 * view to the next. The dock filters events of both area and panel and computes its box again in
 * place(). For the change, transferMotionFrame() turns progress into opacity and offset, and
 * change() applies those to a picture of the old view and to the new view itself, after ending
 * whatever motion was still running.
 */
#include "velmora/ui/desktop/widgets/velmora_transfer_motion.hpp"

#include <QEasingCurve>
#include <QEvent>
#include <QGraphicsOpacityEffect>
#include <QLabel>
#include <QScrollBar>
#include <algorithm>
#include <cmath>

namespace velmora::ui::desktop::widgets {

VelmoraTransferDock::VelmoraTransferDock(QWidget* area) : QScrollArea(area) {
  setObjectName(QStringLiteral("VelmoraTransferDock"));
  setFrameShape(QFrame::NoFrame);
  setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  setVerticalScrollBarPolicy(Qt::ScrollBarAsNeeded);
  setWidgetResizable(true);
  setAttribute(Qt::WA_TranslucentBackground);
  viewport()->setAutoFillBackground(false);
  setStyleSheet(QStringLiteral("#VelmoraTransferDock{background:transparent;}"));
  if (area != nullptr) area->installEventFilter(this);
  hide();
}

// The clamps start at 0, so an area smaller than its two margins gives an empty box, not a
// negative one. Negative wanted sizes, as in an invalid size hint, count as 0 too.
QRect VelmoraTransferDock::panelBox(QSize area, QSize wanted) {
  const int width = std::clamp(area.width() - 2 * kMargin, 0, kMaxWidth);
  const int height = std::clamp(area.height() - 2 * kMargin, 0, kMaxHeight);
  const QSize shown(std::min(std::max(wanted.width(), 0), width), std::min(std::max(wanted.height(), 0), height));
  return QRect(area.width() - kMargin - shown.width(), area.height() - kMargin - shown.height(), shown.width(),
               shown.height());
}

void VelmoraTransferDock::setPanel(QWidget* panel) {
  if (panel_ == panel) return;
  // takeWidget() hands the old panel back to the dock's caller side, so it can be deleted later.
  // setWidget() would delete it at once, perhaps while one of its own handlers is running.
  if (QWidget* old = takeWidget()) {
    old->removeEventFilter(this);
    old->hide();
    old->deleteLater();
  }
  panel_ = panel;
  if (panel == nullptr) {
    hide();
    return;
  }
  setWidget(panel);
  panel->installEventFilter(this);
  panel->show();
  show();
  raise();
  place();
}

void VelmoraTransferDock::place() {
  QWidget* area = parentWidget();
  if (area == nullptr || panel_.isNull()) return;
  // A panel without a layout has no size hint of its own: its minimum size stands for it.
  const QSize wanted = panel_->sizeHint().expandedTo(panel_->minimumSize());
  QRect box = panelBox(area->size(), wanted);
  // A panel taller than its box scrolls: the bar takes its width from the panel's side, not the panel's.
  if (wanted.height() > box.height() && verticalScrollBar() != nullptr) {
    const int bar = verticalScrollBar()->sizeHint().width();
    // The right edge stays put and the box grows to the left. With left 600, width 300 and a bar
    // of 15, right() is 899, so the left edge becomes 899 + 1 - 315 = 585.
    const int widened = std::min(box.width() + bar, std::clamp(area->width() - 2 * kMargin, 0, kMaxWidth));
    box.setLeft(box.right() + 1 - widened);
  }
  setGeometry(box);
}

// QScrollArea follows its widget through this same filter, so events must go on to the base class
// after placing.
bool VelmoraTransferDock::eventFilter(QObject* watched, QEvent* event) {
  const bool area_changed = watched == parentWidget() && event->type() == QEvent::Resize;
  const bool panel_changed = watched == panel_ && (event->type() == QEvent::LayoutRequest || event->type() == QEvent::Resize);
  if (area_changed || (panel_changed && event->type() == QEvent::LayoutRequest)) place();
  return QScrollArea::eventFilter(watched, event);
}

// Progress outside 0 to 1 is clamped. Entering at 0.5 gives shown = 1 - 0.125 = 0.875, so a view
// 200 high sits 0.125 * 0.18 * 200 = 4.5 below its place. Leaving runs the other way, from shown 1
// to 0.
TransferMotionFrame transferMotionFrame(double progress, bool entering, int viewHeight) {
  const double t = std::clamp(progress, 0.0, 1.0);
  // Ease-out cubic for the way in, ease-in cubic for the way out; `shown` is how far the view is in.
  const double shown = entering ? 1.0 - std::pow(1.0 - t, 3.0) : 1.0 - t * t * t;
  TransferMotionFrame f;
  f.opacity = shown;
  f.offset = (1.0 - shown) * 0.18 * std::max(viewHeight, 0);
  f.height = shown;
  f.scale = 0.97 + 0.03 * shown;
  return f;
}

// Call this while the outgoing view is still visible in its parent: its picture is taken here, and
// afterwards the caller may drop the view.
void VelmoraTransferMotion::change(QWidget* incoming, QWidget* outgoing) {
  // What was still moving ends where it is going; its views go with the change.
  if (enter_) enter_->setCurrentTime(enter_->duration());
  if (leave_) leave_->stop();
  // stop() before the end doesn't emit finished, so the picture has to be deleted here.
  if (leaving_) leaving_->deleteLater();
  enter_ = nullptr;
  leave_ = nullptr;
  leaving_ = nullptr;
  if (reduce_) return;  // shown as it is
  if (outgoing != nullptr && outgoing->parentWidget() != nullptr && outgoing->parentWidget()->isVisible()) {
    // The old view leaves as a picture of its last look, above its place and out of the way of input.
    auto* picture = new QLabel(outgoing->parentWidget());
    picture->setObjectName(QStringLiteral("TransferLeaving"));
    picture->setPixmap(outgoing->grab());
    picture->setGeometry(outgoing->geometry());
    picture->setAttribute(Qt::WA_TransparentForMouseEvents);
    auto* fade = new QGraphicsOpacityEffect(picture);
    picture->setGraphicsEffect(fade);
    picture->show();
    leaving_ = picture;
    const QRect start = outgoing->geometry();
    // Owned by the picture, as is the effect, so deleting the picture ends all three.
    auto* leave = new QVariantAnimation(picture);
    leave->setStartValue(0.0);
    leave->setEndValue(1.0);
    leave->setDuration(kLeaveMs);
    connect(leave, &QVariantAnimation::valueChanged, picture, [picture, fade, start](const QVariant& v) {
      const TransferMotionFrame f = transferMotionFrame(v.toDouble(), false, start.height());
      fade->setOpacity(f.opacity);
      picture->move(start.topLeft() + QPoint(0, static_cast<int>(std::lround(f.offset))));
    });
    connect(leave, &QVariantAnimation::finished, picture, &QObject::deleteLater);
    leave_ = leave;
    leave->start();
  }
  if (incoming != nullptr) {
    auto* fade = new QGraphicsOpacityEffect(incoming);
    fade->setOpacity(0.0);
    incoming->setGraphicsEffect(fade);
    auto* enter = new QVariantAnimation(incoming);
    enter->setStartValue(0.0);
    enter->setEndValue(1.0);
    enter->setDuration(kEnterMs);
    QPointer<QWidget> view(incoming);
    connect(enter, &QVariantAnimation::valueChanged, incoming, [view, fade](const QVariant& v) {
      if (!view) return;
      // The height is read on each step, because the view may not be laid out yet when the motion
      // starts.
      const TransferMotionFrame f = transferMotionFrame(v.toDouble(), true, view->height());
      fade->setOpacity(f.opacity);
      view->setContentsMargins(0, static_cast<int>(std::lround(f.offset)), 0, 0);
    });
    // Jumping to the end in change() comes through here as well, so an interrupted view keeps
    // neither margin nor effect.
    connect(enter, &QVariantAnimation::finished, incoming, [view] {
      if (!view) return;
      view->setContentsMargins(0, 0, 0, 0);
      view->setGraphicsEffect(nullptr);  // drawn plainly again once in
    });
    enter_ = enter;
    enter->start();
  }
}

}  // namespace velmora::ui::desktop::widgets
