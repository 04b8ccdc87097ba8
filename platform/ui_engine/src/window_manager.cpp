#include "velmora/platform/ui_engine/window_manager.hpp"

#include <QGuiApplication>
#include <QPointer>
#include <QScreen>
#include <QWindow>

#include "velmora/platform/ui_engine/engine_view.hpp"
#include "velmora/ui/runtime/completer.hpp"

namespace velmora::platform::ui_engine {

void apply_window_options(ManagedWindow& window, const WindowOptions& options) {
  const Qt::WindowStates state = window.windowState();
  if (state & (Qt::WindowFullScreen | Qt::WindowMaximized | Qt::WindowMinimized)) {
    window.setWindowState(state & ~(Qt::WindowFullScreen | Qt::WindowMaximized | Qt::WindowMinimized));
  }
  if (options.size) window.set_size(*options.size);
  if (options.center) center_window(window);
  if (options.always_on_top) window.set_always_on_top(*options.always_on_top);
  window.set_background(options.background);
  window.set_skip_taskbar(options.skip_taskbar);
  window.set_title_bar_style(options.title_bar_style);
}

void center_window(ManagedWindow& window) {
  QScreen* screen = window.screen() ? window.screen() : QGuiApplication::primaryScreen();
  if (screen == nullptr) return;
  QRect frame = window.frameGeometry();
  frame.moveCenter(screen->availableGeometry().center());
  window.place(frame.topLeft());
}

WindowManagerPlugin::WindowManagerPlugin(EngineView& view) : view_(view) {}

ManagedWindow* WindowManagerPlugin::window() const { return view_.host_window(); }

runtime::Task<void> WindowManagerPlugin::wait_until_ready_to_show(WindowOptions options,
                                                                  std::function<runtime::Task<void>()> on_ready) {
  // "Ready" is the next turn of the loop: the view is in its window and laid out by then.
  runtime::Completer<void> ready(view_.scheduler());
  view_.scheduler().post([ready] { ready.complete(); });
  co_await ready.task();
  if (ManagedWindow* target = window()) apply_window_options(*target, options);
  if (on_ready) view_.ui().spawn(on_ready());
}

void WindowManagerPlugin::hide_at_launch() {
  if (ManagedWindow* target = window()) target->hide();
}

void WindowManagerPlugin::show() {
  if (ManagedWindow* target = window()) target->show_restored();
}

void WindowManagerPlugin::hide() {
  if (ManagedWindow* target = window()) target->hide();
}

void WindowManagerPlugin::focus() {
  if (ManagedWindow* target = window()) target->focus();
}

void WindowManagerPlugin::minimize() {
  if (ManagedWindow* target = window()) target->showMinimized();
}

void WindowManagerPlugin::maximize() {
  if (ManagedWindow* target = window()) target->showMaximized();
}

void WindowManagerPlugin::unmaximize() {
  if (ManagedWindow* target = window()) target->unmaximize();
}

void WindowManagerPlugin::restore() {
  if (ManagedWindow* target = window()) target->restore();
}

void WindowManagerPlugin::close() {
  if (ManagedWindow* target = window()) target->close();
}

void WindowManagerPlugin::center() {
  if (ManagedWindow* target = window()) center_window(*target);
}

void WindowManagerPlugin::set_opacity(double opacity) {
  if (ManagedWindow* target = window()) target->setWindowOpacity(opacity);
}

double WindowManagerPlugin::opacity() const {
  ManagedWindow* target = window();
  return target ? target->windowOpacity() : 1.0;
}

void WindowManagerPlugin::set_title(const QString& title) {
  if (ManagedWindow* target = window()) target->setWindowTitle(title);
}

QString WindowManagerPlugin::title() const {
  ManagedWindow* target = window();
  return target ? target->windowTitle() : QString();
}

void WindowManagerPlugin::set_resizable(bool on) {
  if (ManagedWindow* target = window()) target->set_resizable(on);
}

bool WindowManagerPlugin::is_resizable() const {
  ManagedWindow* target = window();
  return target && target->resizable();
}

void WindowManagerPlugin::set_movable(bool on) {
  if (ManagedWindow* target = window()) target->set_movable(on);
}

bool WindowManagerPlugin::is_movable() const {
  ManagedWindow* target = window();
  return target && target->movable();
}

void WindowManagerPlugin::set_prevent_close(bool on) {
  if (ManagedWindow* target = window()) target->set_prevent_close(on);
}

bool WindowManagerPlugin::is_prevent_close() const {
  ManagedWindow* target = window();
  return target && target->prevent_close();
}

void WindowManagerPlugin::set_always_on_top(bool on) {
  if (ManagedWindow* target = window()) target->set_always_on_top(on);
}

bool WindowManagerPlugin::is_always_on_top() const {
  ManagedWindow* target = window();
  return target && target->always_on_top();
}

void WindowManagerPlugin::set_full_screen(bool on) {
  if (ManagedWindow* target = window()) target->set_full_screen(on);
}

bool WindowManagerPlugin::is_full_screen() const {
  ManagedWindow* target = window();
  return target && target->isFullScreen();
}

bool WindowManagerPlugin::is_visible() const {
  ManagedWindow* target = window();
  return target && target->isVisible();
}

bool WindowManagerPlugin::is_minimized() const {
  ManagedWindow* target = window();
  return target && target->isMinimized();
}

bool WindowManagerPlugin::is_maximized() const {
  ManagedWindow* target = window();
  return target && target->isMaximized();
}

bool WindowManagerPlugin::is_focused() const {
  ManagedWindow* target = window();
  return target && target->isActiveWindow();
}

void WindowManagerPlugin::set_size(QSize size) {
  if (ManagedWindow* target = window()) target->set_size(size);
}

void WindowManagerPlugin::set_position(QPoint top_left) {
  if (ManagedWindow* target = window()) target->place(top_left);
}

void WindowManagerPlugin::set_bounds(QRect frame) {
  if (ManagedWindow* target = window()) target->set_frame(frame);
}

void WindowManagerPlugin::start_dragging() {
  if (ManagedWindow* target = window(); target && target->windowHandle()) target->windowHandle()->startSystemMove();
}

QRect WindowManagerPlugin::bounds() const {
  ManagedWindow* target = window();
  return target ? target->frame() : QRect();
}

runtime::Subscription WindowManagerPlugin::listen(std::function<void(WindowEvent)> listener) {
  ManagedWindow* target = window();
  if (target == nullptr) return {};
  QMetaObject::Connection connection =
      QObject::connect(target, &ManagedWindow::window_event, target, std::move(listener));
  return runtime::Subscription([connection] { QObject::disconnect(connection); });
}

}  // namespace velmora::platform::ui_engine
