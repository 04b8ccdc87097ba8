/*
 * Tells the engine view in a window its lifecycle state again whenever the window may have come
 * back into view. Application activation, window activation, full-screen changes, restores and
 * exposure queue a repair on the main queue, while a left click repairs at once. repair() then
 * decides from the window's state at that moment whether to send kResumed, kInactive or nothing.
 */
#include "velmora/host/app/velmora_window_rendering.hpp"

#include <QApplication>
#include <QMainWindow>
#include <QMouseEvent>
#include <QWidget>
#include <QWindow>
#include <QWindowStateChangeEvent>

#include "velmora/platform/ui_engine/engine_view.hpp"
#include "velmora/ui/runtime/method_channel.hpp"

namespace velmora::host {

namespace ui_engine = velmora::platform::ui_engine;

namespace {

ui_engine::EngineView* engine_of(QWidget& window) {
  // Null for a window that is not a QMainWindow or whose central widget is not an engine view;
  // repair() then does nothing.
  auto* main_window = qobject_cast<QMainWindow*>(&window);
  return main_window == nullptr ? nullptr : qobject_cast<ui_engine::EngineView*>(main_window->centralWidget());
}

// The top-level widget whose native window is `window`.
QWidget* widget_of(const QWindow* window) {
  // A widget without a native window has a null handle and would match a null argument, so callers
  // test the window first.
  for (QWidget* widget : QApplication::topLevelWidgets()) {
    if (widget->windowHandle() == window) return widget;
  }
  return nullptr;
}

}  // namespace

VelmoraWindowRendering::VelmoraWindowRendering(ui::runtime::Scheduler& main_queue) : main_queue_(main_queue) {}

VelmoraWindowRendering::~VelmoraWindowRendering() {
  QObject::disconnect(state_changed_);
  if (installed_ && qApp != nullptr) qApp->removeEventFilter(this);
}

void VelmoraWindowRendering::install(bool product_bundle) {
  // A second call must not connect again, or one activation would repair the windows twice.
  // Without a product bundle neither the filter nor the connection is set up.
  if (!product_bundle || installed_) return;
  installed_ = true;
  qApp->installEventFilter(this);
  state_changed_ = QObject::connect(qApp, &QGuiApplication::applicationStateChanged, this,
                                    [this](Qt::ApplicationState state) {
                                      if (state != Qt::ApplicationActive) return;
                                      // The posted work runs after this handler has returned, when
                                      // the object may be gone; the guarded pointer turns it into
                                      // a no-op then.
                                      QPointer<VelmoraWindowRendering> self = this;
                                      main_queue_.post([self] {
                                        if (self.isNull()) return;
                                        for (QWidget* window : QApplication::topLevelWidgets()) repair(*window);
                                      });
                                    });
}

void VelmoraWindowRendering::repair_later(QWidget* window) {
  // The window can be destroyed before the queue gets to it.
  QPointer<QWidget> target = window;
  main_queue_.post([target] {
    if (!target.isNull()) repair(*target);
  });
}

bool VelmoraWindowRendering::eventFilter(QObject* watched, QEvent* event) {
  switch (event->type()) {
    case QEvent::WindowActivate: {
      // Became key (and main): the window itself receives it.
      auto* widget = qobject_cast<QWidget*>(watched);
      if (widget != nullptr && widget->isWindow()) repair_later(widget);
      break;
    }
    case QEvent::WindowStateChange: {
      auto* widget = qobject_cast<QWidget*>(watched);
      if (widget == nullptr || !widget->isWindow()) break;
      const auto* change = static_cast<QWindowStateChangeEvent*>(event);
      const Qt::WindowStates before = change->oldState();
      const Qt::WindowStates now = widget->windowState();
      const bool full_screen_changed = (before & Qt::WindowFullScreen) != (now & Qt::WindowFullScreen);
      // Compares the minimized bit alone: going from minimized and maximized to maximized counts
      // as restored, while going from normal to maximized does not.
      const bool restored = (before & Qt::WindowMinimized) && !(now & Qt::WindowMinimized);
      if (full_screen_changed || restored) repair_later(widget);
      break;
    }
    case QEvent::Expose: {
      // The window's exposure (its occlusion) changed.
      auto* window = qobject_cast<QWindow*>(watched);
      if (QWidget* widget = window == nullptr ? nullptr : widget_of(window)) repair_later(widget);
      break;
    }
    case QEvent::MouseButtonPress: {
      // Before the click is delivered; the window gets it before any of its widgets.
      auto* window = qobject_cast<QWindow*>(watched);
      const auto* mouse = static_cast<QMouseEvent*>(event);
      if (window != nullptr && mouse->button() == Qt::LeftButton) {
        // Repaired directly and not queued, because a queued message would follow the click it has
        // to precede.
        if (QWidget* widget = widget_of(window)) repair(*widget);
      }
      break;
    }
    default:
      break;
  }
  // The filter observes and never consumes, so events go on to their receivers.
  return false;
}

void VelmoraWindowRendering::repair(QWidget& window) {
  if (QGuiApplication::applicationState() != Qt::ApplicationActive) return;
  if (!window.isVisible() || window.isMinimized()) return;
  // The active window gets kResumed even if it is not reported as exposed. Another window gets
  // kInactive, and just while it is exposed; a hidden or minimized one gets no message.
  const bool key = QApplication::activeWindow() == &window;
  const QWindow* handle = window.windowHandle();
  if (!key && (handle == nullptr || !handle->isExposed())) return;
  ui_engine::EngineView* view = engine_of(window);
  if (view == nullptr) return;
  // A new channel object for each message; nothing is awaited.
  ui::runtime::MethodChannel channel(view->messenger(), ui::runtime::MessengerEnd::kHost, std::string(ui_engine::kLifecycleChannelName));
  channel.invoke_method(key ? kResumed : kInactive, {}, {});
}

}  // namespace velmora::host
