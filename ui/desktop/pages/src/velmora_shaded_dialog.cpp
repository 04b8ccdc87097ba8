#include "velmora/ui/desktop/pages/velmora_shaded_dialog.hpp"

#include <QApplication>
#include <QKeyEvent>
#include <QMouseEvent>
#include <QPainter>
#include <QWheelEvent>

namespace velmora::ui::desktop::pages {

namespace {

bool shaded_dialog_holds(const QWidget* widget, const QWidget* ancestor) {
  for (const QWidget* w = widget; w != nullptr; w = w->parentWidget()) {
    if (w == ancestor) return true;
  }
  return false;
}

// Whether `widget` lies under `shade` (a child of the same window stacked below it, or inside one): what stands
// above the shade (a question the content asked, drawn by the window's dialog layer) keeps its focus.
bool shaded_dialog_covers(QWidget* widget, QWidget* shade) {
  const QWidget* window = shade->parentWidget();
  QWidget* sibling = widget;
  while (sibling != nullptr && sibling->parentWidget() != window) sibling = sibling->parentWidget();
  if (sibling == nullptr) return false;
  const QObjectList& stack = window->children();  // bottom to top
  return stack.indexOf(sibling) < stack.indexOf(shade);
}

}  // namespace

VelmoraShadedDialog::VelmoraShadedDialog(QWidget* window, const common::ThemeData& theme, runtime::Scheduler& scheduler,
                                         QWidget* content, std::function<QSize(QSize)> fit)
    : QWidget(window), dark_(theme.brightness == common::Brightness::dark), content_(content), fit_(std::move(fit)),
      done_(scheduler) {
  setObjectName(QStringLiteral("velmoraShadedDialog"));
  setAttribute(Qt::WA_NoMousePropagation);
  setFocusPolicy(Qt::StrongFocus);
  focus_before_ = QApplication::focusWidget();
  content_->setParent(this);
  window->installEventFilter(this);
  // Focus that would land behind the shade (Tab, a click that got through before) comes back to the content.
  qApp->installEventFilter(this);
  place();
  show();
  raise();
  content_->show();
  if (QWidget* first = content_->nextInFocusChain(); first != nullptr && shaded_dialog_holds(first, content_)) {
    first->setFocus(Qt::OtherFocusReason);
  } else {
    setFocus(Qt::OtherFocusReason);
  }
}

VelmoraShadedDialog::~VelmoraShadedDialog() {
  qApp->removeEventFilter(this);
  done_.complete();
}

void VelmoraShadedDialog::closeDialog() {
  if (closed_) return;
  closed_ = true;
  qApp->removeEventFilter(this);
  if (parentWidget() != nullptr) parentWidget()->removeEventFilter(this);
  hide();
  if (focus_before_) focus_before_->setFocus(Qt::OtherFocusReason);
  // Deleted once the press that closed it has returned (the close button lies inside).
  deleteLater();
  done_.complete();
}

runtime::Task<void> VelmoraShadedDialog::closed() { return done_.task(); }

void VelmoraShadedDialog::place() {
  QWidget* window = parentWidget();
  if (window == nullptr) return;
  setGeometry(window->rect());
  const QSize room(std::max(width() - 32, 0), std::max(height() - 32, 0));
  const QSize size = fit_ ? fit_(window->size()) : content_->sizeHint().boundedTo(room);
  content_->setGeometry((width() - size.width()) / 2, (height() - size.height()) / 2, size.width(), size.height());
}

bool VelmoraShadedDialog::eventFilter(QObject* watched, QEvent* event) {
  if (watched == parentWidget() && event->type() == QEvent::Resize) {
    place();
  } else if (event->type() == QEvent::FocusIn && !closed_) {
    auto* widget = qobject_cast<QWidget*>(watched);
    if (widget != nullptr && widget != this && widget->window() == window() && !shaded_dialog_holds(widget, this) &&
        shaded_dialog_covers(widget, this)) {
      content_->setFocus(Qt::OtherFocusReason);
      if (!shaded_dialog_holds(QApplication::focusWidget(), this)) setFocus(Qt::OtherFocusReason);
    }
  }
  return QWidget::eventFilter(watched, event);
}

void VelmoraShadedDialog::paintEvent(QPaintEvent*) {
  QPainter painter(this);
  QColor shade(Qt::black);
  shade.setAlphaF(shadeOpacity(dark_));
  painter.fillRect(rect(), shade);
}

// What reaches the shade itself is meant for what lies behind it: it goes no further.
void VelmoraShadedDialog::mousePressEvent(QMouseEvent* event) { event->accept(); }
void VelmoraShadedDialog::wheelEvent(QWheelEvent* event) { event->accept(); }
void VelmoraShadedDialog::keyPressEvent(QKeyEvent* event) { event->accept(); }

}  // namespace velmora::ui::desktop::pages
