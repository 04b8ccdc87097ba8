#include "ui_engine/managed_window.hpp"

#include <QCloseEvent>
#include <QPointer>
#include <QTimer>
#include <QWindowStateChangeEvent>

namespace ui_engine {

ManagedWindow::ManagedWindow(QWidget* parent) : QMainWindow(parent) {}

void ManagedWindow::close_now() {
  closing_now_ = true;
  close();
  closing_now_ = false;
}

bool ManagedWindow::move_if_movable(const QPoint& top_left) {
  if (!movable_) return false;
  move(top_left);
  return true;
}

void ManagedWindow::set_resizable(bool on) {
  resizable_ = on;
  if (on) {
    setMinimumSize(0, 0);
    setMaximumSize(QWIDGETSIZE_MAX, QWIDGETSIZE_MAX);
  } else {
    setFixedSize(size());
  }
}

void ManagedWindow::set_always_on_top(bool on) {
  if (always_on_top() == on) return;
  const bool was_visible = isVisible();
  setWindowFlag(Qt::WindowStaysOnTopHint, on);
  // Changing a window flag hides the window; bring it back as it was.
  if (was_visible) show();
}

bool ManagedWindow::always_on_top() const { return windowFlags().testFlag(Qt::WindowStaysOnTopHint); }

void ManagedWindow::restore() {
  if (isMinimized()) showNormal();
}

void ManagedWindow::show_restored() {
  restore();
  show();
}

void ManagedWindow::focus() {
  raise();
  activateWindow();
}

void ManagedWindow::unmaximize() {
  if (isMaximized()) showNormal();
}

void ManagedWindow::set_full_screen(bool on) {
  if (on) {
    showFullScreen();
  } else if (isFullScreen()) {
    showNormal();
  }
}

void ManagedWindow::set_size(QSize size) {
  if (resizable_) {
    resize(size);
  } else {
    setFixedSize(size);
  }
}

void ManagedWindow::set_frame(QRect frame) {
  set_size(frame.size());
  place(frame.topLeft());
}

void ManagedWindow::place(QPoint top_left) {
  move(top_left);
  const bool decorations_known = frameGeometry().topLeft() != geometry().topLeft();
  if (isVisible() && decorations_known) {
    pending_place_.reset();
    return;
  }
  pending_place_ = top_left;
  place_attempts_ = 0;
  if (isVisible()) settle_placement();
}

void ManagedWindow::settle_placement() {
  // The decorations arrive with the window manager's reparenting, a little after the first show (on a busy machine
  // well over half a second after it); a window system without decorations never reports any, and the window then
  // stays where it was put.
  constexpr int kAttempts = 150;
  constexpr int kIntervalMs = 20;
  if (!pending_place_) return;
  if (frameGeometry().topLeft() != geometry().topLeft()) {
    if (frameGeometry().topLeft() != *pending_place_) move(*pending_place_);
    pending_place_.reset();
    return;
  }
  if (++place_attempts_ > kAttempts) {
    pending_place_.reset();
    return;
  }
  QPointer<ManagedWindow> self(this);
  QTimer::singleShot(kIntervalMs, this, [self] {
    if (self) self->settle_placement();
  });
}

void ManagedWindow::set_background(std::optional<QColor> colour) {
  background_ = colour;
  setAttribute(Qt::WA_TranslucentBackground, colour && colour->alpha() == 0);
}

void ManagedWindow::closeEvent(QCloseEvent* event) {
  if (prevent_close_ && !closing_now_) {
    event->ignore();
    Q_EMIT window_event(WindowEvent::kCloseRequested);
    return;
  }
  event->accept();
  Q_EMIT window_event(WindowEvent::kClosed);
}

void ManagedWindow::changeEvent(QEvent* event) {
  QMainWindow::changeEvent(event);
  if (event->type() == QEvent::ActivationChange) {
    Q_EMIT window_event(isActiveWindow() ? WindowEvent::kFocus : WindowEvent::kBlur);
  } else if (event->type() == QEvent::WindowStateChange) {
    const auto old_state = static_cast<QWindowStateChangeEvent*>(event)->oldState();
    const auto state = windowState();
    if (state.testFlag(Qt::WindowFullScreen) != old_state.testFlag(Qt::WindowFullScreen)) {
      Q_EMIT window_event(state.testFlag(Qt::WindowFullScreen) ? WindowEvent::kEnterFullScreen
                                                               : WindowEvent::kLeaveFullScreen);
    }
    if (state.testFlag(Qt::WindowMinimized) && !old_state.testFlag(Qt::WindowMinimized)) {
      Q_EMIT window_event(WindowEvent::kMinimize);
    } else if (!state.testFlag(Qt::WindowMinimized) && old_state.testFlag(Qt::WindowMinimized)) {
      Q_EMIT window_event(WindowEvent::kRestore);
    }
    if (state.testFlag(Qt::WindowMaximized) != old_state.testFlag(Qt::WindowMaximized)) {
      Q_EMIT window_event(state.testFlag(Qt::WindowMaximized) ? WindowEvent::kMaximize : WindowEvent::kUnmaximize);
    }
  }
}

void ManagedWindow::showEvent(QShowEvent* event) {
  QMainWindow::showEvent(event);
  if (pending_place_) {
    place_attempts_ = 0;
    settle_placement();
  }
  Q_EMIT window_event(WindowEvent::kShow);
}

void ManagedWindow::hideEvent(QHideEvent* event) {
  QMainWindow::hideEvent(event);
  Q_EMIT window_event(WindowEvent::kHide);
}

void ManagedWindow::resizeEvent(QResizeEvent* event) {
  QMainWindow::resizeEvent(event);
  Q_EMIT window_event(WindowEvent::kResize);
}

void ManagedWindow::moveEvent(QMoveEvent* event) {
  QMainWindow::moveEvent(event);
  Q_EMIT window_event(WindowEvent::kMove);
}

}  // namespace ui_engine
