/*
 * Remembers the available size of a top-level window's screen from the moment that window enters
 * full screen. The filter on the application sees state changes and passes a switch into full
 * screen to record(). size_for() then answers from the map, with nullopt for a window that has not
 * made the switch.
 */
#include "velmora/host/app/work_area_cache.hpp"

#include <QApplication>
#include <QScreen>
#include <QWidget>
#include <QWindowStateChangeEvent>

namespace velmora::host {

WorkAreaCache::WorkAreaCache() { QApplication::instance()->installEventFilter(this); }

WorkAreaCache::~WorkAreaCache() {
  if (QCoreApplication* app = QApplication::instance()) app->removeEventFilter(this);
}

std::optional<QSizeF> WorkAreaCache::size_for(const QWidget* window) const {
  auto it = sizes_.find(window);
  if (it == sizes_.end()) return std::nullopt;
  return it->second;
}

void WorkAreaCache::record(QWidget& window) {
  QScreen* screen = window.screen();
  if (screen == nullptr) return;
  // Read before the assignment below inserts the key, so destroyed is connected once per window
  // and later switches only overwrite the size.
  const bool first = sizes_.count(&window) == 0;
  sizes_[&window] = QSizeF(screen->availableGeometry().size());
  if (first) {
    connect(&window, &QObject::destroyed, this, [this](QObject* gone) { sizes_.erase(gone); });
  }
}

bool WorkAreaCache::eventFilter(QObject* watched, QEvent* event) {
  // The frame is read as the window switches to full screen; the screen's work area does not change with it.
  if (event->type() == QEvent::WindowStateChange && watched->isWidgetType()) {
    auto* widget = static_cast<QWidget*>(watched);
    const auto old_state = static_cast<QWindowStateChangeEvent*>(event)->oldState();
    if (widget->isWindow() && widget->windowState().testFlag(Qt::WindowFullScreen) &&
        !old_state.testFlag(Qt::WindowFullScreen)) {
      record(*widget);
    }
  }
  return QObject::eventFilter(watched, event);
}

}  // namespace velmora::host
