#include "velmora/platform/ui_engine/managed_window.hpp"

#include <QCloseEvent>
#include <QPointer>
#include <QTimer>
#include <QWindow>
#include <QWindowStateChangeEvent>

#include "x11_frame.hpp"

namespace velmora::platform::ui_engine {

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

QRect ManagedWindow::frame() const { return QRect(frame_now().frame_top_left, size()); }

ManagedWindow::FrameNow ManagedWindow::frame_now() const {
  // Only a shown window is framed: a hidden one is back on the root window with its content where its frame was
  // shown, and Qt's place for it is the one to keep.
  if (isVisible()) {
    if (const std::optional<WindowSystemFrame> x = window_system_frame(*this)) {
      return FrameNow{x->decorated, x->frame_top_left, x->content_top_left};
    }
  }
  const QPoint frame_corner = frameGeometry().topLeft();
  const QPoint content_corner = geometry().topLeft();
  return FrameNow{frame_corner != content_corner, frame_corner, content_corner};
}

void ManagedWindow::move_frame_to(QPoint top_left, const FrameNow& now) {
  // The content's corner goes where the frame's corner plus the decorations (as the window system has them) puts
  // the frame; QWidget::move takes a frame corner by Qt's own, possibly stale, idea of the decorations, so that
  // idea is taken off again. Asking for an absolute place keeps a repeated request harmless.
  const QPoint content = top_left + (now.content_top_left - now.frame_top_left);
  // Let the platform window read the decorations afresh, so that it translates the request for the gravity it
  // gave the window manager.
  if (QWindow* handle = windowHandle()) (void)handle->frameMargins();
  move(content - (geometry().topLeft() - pos()));
}

void ManagedWindow::place(QPoint top_left) {
  pending_place_ = top_left;
  place_attempts_ = 0;
  place_moves_ = 0;
  // A hidden window is moved by Qt alone (the window system is asked nothing until it is shown).
  const FrameNow before = frame_now();
  if (isVisible() && before.decorated) {
    move_frame_to(top_left, before);
    place_moves_ = 1;
  } else {
    move(top_left);
  }
  if (isVisible()) settle_placement();
}

void ManagedWindow::settle_placement() {
  // The decorations arrive with the window manager's reparenting, a little after the first show (on a busy machine
  // well over half a second after it); a window system without decorations never reports any, and the window then
  // stays where it was put. Once decorated, the frame is checked where the window system has it and the content
  // moved so that the frame's corner lands on the place asked for; the window manager may take a while to carry a
  // move out, so the request is repeated a few times only, and a window that is then moved by its user stays put.
  constexpr int kAttempts = 150;
  constexpr int kIntervalMs = 20;
  constexpr int kMoves = 3;
  constexpr int kAttemptsPerMove = 15;
  if (!pending_place_ || !isVisible()) {
    pending_place_.reset();
    return;
  }
  const FrameNow now = frame_now();
  if (now.decorated) {
    if (now.frame_top_left == *pending_place_) {
      pending_place_.reset();
      return;
    }
    if (place_moves_ == 0 || (place_attempts_ % kAttemptsPerMove == 0 && place_moves_ < kMoves)) {
      move_frame_to(*pending_place_, now);
      ++place_moves_;
    }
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

void ManagedWindow::setVisible(bool visible) {
  if (visible && !isVisible()) {
    // Taken before Qt asks for the map, so that every unmap the window hears of after it is someone else's.
    shown_mark_ = window_system_mark();
    maps_again_ = 0;
  } else if (!visible) {
    shown_mark_.reset();
  }
  QMainWindow::setVisible(visible);
}

bool ManagedWindow::nativeEvent(const QByteArray& event_type, void* message, qintptr* result) {
  if (shown_mark_ && isVisible() && unmapped_since(*this, event_type, message, *shown_mark_) && !map_check_running_) {
    map_check_running_ = true;
    map_checks_ = 0;
    QPointer<ManagedWindow> self(this);
    QTimer::singleShot(0, this, [self] {
      if (self) self->keep_mapped();
    });
  }
  return QMainWindow::nativeEvent(event_type, message, result);
}

void ManagedWindow::keep_mapped() {
  // The window manager releases a window it withdraws (back onto the root window) a moment after the unmap; one it
  // iconifies stays in its frame. Checked for a while, and mapped again a few times per show at most, so that a
  // manager that keeps refusing the window is not asked forever.
  constexpr int kChecks = 150;
  constexpr int kIntervalMs = 20;
  constexpr int kMapsPerShow = 3;
  if (!isVisible() || isMinimized() || !shown_mark_) {
    map_check_running_ = false;
    return;
  }
  const MapStanding standing = map_standing(*this);
  if (standing == MapStanding::kReleased && maps_again_ < kMapsPerShow) {
    std::vector<std::string_view> states;
    if (windowFlags().testFlag(Qt::WindowStaysOnTopHint)) states.push_back("_NET_WM_STATE_ABOVE");
    if (windowFlags().testFlag(Qt::WindowStaysOnBottomHint)) states.push_back("_NET_WM_STATE_BELOW");
    if (isFullScreen()) {
      states.push_back("_NET_WM_STATE_FULLSCREEN");
    } else if (isMaximized()) {
      states.push_back("_NET_WM_STATE_MAXIMIZED_VERT");
      states.push_back("_NET_WM_STATE_MAXIMIZED_HORZ");
    }
    if (isModal()) states.push_back("_NET_WM_STATE_MODAL");
    map_again(*this, states);
    ++maps_again_;
    map_check_running_ = false;
    return;
  }
  if (standing == MapStanding::kMapped || standing == MapStanding::kUnknown || ++map_checks_ > kChecks) {
    map_check_running_ = false;
    return;
  }
  QPointer<ManagedWindow> self(this);
  QTimer::singleShot(kIntervalMs, this, [self] {
    if (self) self->keep_mapped();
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
    place_moves_ = 0;
    // Checked on a later turn: the window system is not asked about the window while its map is still on the way
    // (a window shown again right after a hide was then seen to stay unmapped).
    QPointer<ManagedWindow> self(this);
    QTimer::singleShot(0, this, [self] {
      if (self) self->settle_placement();
    });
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

}  // namespace velmora::platform::ui_engine
