/*
 * Sends key presses made with Meta held straight to the engine view of the active window, ahead of
 * Qt shortcuts and menus. set() keeps one route per window and installs an application-wide event
 * filter on first use. The filter asks route_target() whether a key belongs to an engine, and
 * deliver() hands over a copy. The view that took a press is remembered by scan code, so that the
 * matching release goes to the same place. Chords that complete the window's voice shortcut are
 * left to Qt.
 */
#include "velmora/host/app/velmora_remote_command_routing.hpp"

#include <QApplication>
#include <QKeyEvent>
#include <QMainWindow>
#include <memory>

#include "velmora/host/app/voice_shortcut.hpp"
#include "velmora/host/platform/mac_virtual_keys.hpp"
#include "velmora/platform/ui_engine/engine_view.hpp"

namespace velmora::host {

namespace ui_engine = velmora::platform::ui_engine;

namespace {

// Keys that only change modifiers: the platform reports them as flag changes, never as key-downs.
bool is_modifier_key(int key) {
  switch (key) {
    case Qt::Key_Shift:
    case Qt::Key_Control:
    case Qt::Key_Meta:
    case Qt::Key_Alt:
    case Qt::Key_AltGr:
    case Qt::Key_CapsLock:
    case Qt::Key_NumLock:
    case Qt::Key_Super_L:
    case Qt::Key_Super_R:
    case Qt::Key_Hyper_L:
    case Qt::Key_Hyper_R:
    case Qt::Key_Mode_switch:
      return true;
    default:
      return false;
  }
}

bool inside(const QWidget& view, const QObject* object) {
  const auto* widget = qobject_cast<const QWidget*>(object);
  return widget != nullptr && (widget == &view || view.isAncestorOf(widget));
}

}  // namespace

VelmoraRemoteCommandRouting::VelmoraRemoteCommandRouting(KeyState& keys) : keys_(keys) {}

VelmoraRemoteCommandRouting::~VelmoraRemoteCommandRouting() {
  for (auto& [window, connection] : window_destroyed_) QObject::disconnect(connection);
  // qApp is null if the application object was destroyed first, and there is then no filter left
  // to remove.
  if (monitor_installed_ && qApp != nullptr) qApp->removeEventFilter(this);
}

void VelmoraRemoteCommandRouting::set(QWidget* window, const std::string& owner, bool enabled, bool voice_enabled,
                                      const std::string& voice_json) {
  if (window == nullptr) return;
  if (!enabled) {
    // Disabling works just for the owner that set the route; a late call from an earlier owner
    // leaves a newer route in place. Enabling replaces the route whoever owned it.
    const auto found = routes_.find(window);
    if (found != routes_.end() && found->second.owner == owner) routes_.erase(found);
    return;
  }
  routes_[window] = Route{owner, voice_keys(voice_enabled, voice_json)};
  // The connection outlives a disabled route, so enabling the same window again must not connect a
  // second time.
  if (window_destroyed_.find(window) == window_destroyed_.end()) {
    // The table holds its windows weakly: a route ends with its window.
    window_destroyed_[window] = QObject::connect(window, &QObject::destroyed, this, [this, window] {
      routes_.erase(window);
      window_destroyed_.erase(window);
    });
  }
  if (!monitor_installed_) {
    qApp->installEventFilter(this);
    monitor_installed_ = true;
  }
}

const VelmoraRemoteCommandRouting::Route* VelmoraRemoteCommandRouting::route(const QWidget* window) const {
  const auto found = routes_.find(window);
  return found == routes_.end() ? nullptr : &found->second;
}

bool VelmoraRemoteCommandRouting::voice_held(const Route& route, const QKeyEvent& key) const {
  if (route.voice.empty()) return false;
  // The event's own key counts as held without asking the key state. With voice keys {49, 55} and
  // an event that maps to 49, just 55 is looked up; if it is down, the chord is the voice
  // shortcut. A scan code with no mapping leaves both keys to be looked up.
  const std::optional<std::uint16_t> own = mac_key_for_x_keycode(key.nativeScanCode());
  for (const std::uint16_t voice_key : route.voice) {
    if (own && *own == voice_key) continue;
    if (!keys_.is_pressed(voice_key)) return false;
  }
  return true;
}

ui_engine::EngineView* VelmoraRemoteCommandRouting::route_target(QObject* receiver, const QKeyEvent& key) const {
  if (QGuiApplication::applicationState() != Qt::ApplicationActive) return nullptr;
  auto* widget = qobject_cast<QWidget*>(receiver);
  if (widget == nullptr) return nullptr;
  QWidget* window = widget->window();
  if (window == nullptr || window != QApplication::activeWindow()) return nullptr;
  const Route* found = route(window);
  if (found == nullptr) return nullptr;
  auto* main_window = qobject_cast<QMainWindow*>(window);
  auto* view = main_window == nullptr ? nullptr : qobject_cast<ui_engine::EngineView*>(main_window->centralWidget());
  if (view == nullptr) return nullptr;
  // Meta pressed alone is not routed, nor is another modifier added to it.
  if (!(key.modifiers() & Qt::MetaModifier) || is_modifier_key(key.key())) return nullptr;
  if (voice_held(*found, key)) return nullptr;
  return view;
}

void VelmoraRemoteCommandRouting::deliver(ui_engine::EngineView& view, QKeyEvent& key) {
  QWidget* target = QApplication::focusWidget();
  // Focus may lie outside the engine view or nowhere at all; the view's root widget takes the key
  // then, and the view itself if it has no root.
  if (!inside(view, target)) target = view.root_widget();
  if (target == nullptr) target = &view;
  // A copy is sent so that the receiver's accept or ignore does not alter the event Qt is still
  // processing.
  std::unique_ptr<QKeyEvent> copy(key.clone());
  // sendEvent() passes through this same application filter. The mark makes eventFilter() treat
  // the copy as a delivery in progress and not route it again, so it must be set before the call
  // and cleared right after.
  delivering_to_ = &view;
  QCoreApplication::sendEvent(target, copy.get());
  delivering_to_ = nullptr;
}

bool VelmoraRemoteCommandRouting::eventFilter(QObject* watched, QEvent* event) {
  const QEvent::Type type = event->type();
  if (type != QEvent::KeyPress && type != QEvent::KeyRelease && type != QEvent::ShortcutOverride) return false;
  if (!watched->isWidgetType()) return false;  // the window gets key events before its widgets
  auto* key = static_cast<QKeyEvent*>(event);

  if (delivering_to_ != nullptr) {
    // Qt asks shortcuts first for a key event it did not get from the window system: the engine takes it.
    if (type == QEvent::ShortcutOverride) {
      event->accept();
      return true;
    }
    // A routed key that its engine did not take stops at the engine: the window and its menus never see it.
    return !inside(*delivering_to_, watched);
  }

  if (type == QEvent::KeyRelease) {
    // A release is matched by scan code, not by modifiers or focus. If Meta+K is pressed and Meta
    // is let go first, the release of K no longer carries Meta but still reaches the engine that
    // saw the press.
    const auto routed = routed_keys_.find(key->nativeScanCode());
    if (routed == routed_keys_.end()) return false;
    QPointer<ui_engine::EngineView> view = routed->second;
    // An auto-repeat release comes while the key is still down, so the entry stays for the real
    // one.
    if (!key->isAutoRepeat()) routed_keys_.erase(routed);
    if (view.isNull()) return false;
    deliver(*view, *key);
    return true;
  }

  ui_engine::EngineView* view = route_target(watched, *key);
  if (view == nullptr) return false;
  if (type == QEvent::ShortcutOverride) {
    // Taken by the engine: no shortcut or menu entry runs for it.
    event->accept();
    return true;
  }
  routed_keys_[key->nativeScanCode()] = view;
  deliver(*view, *key);
  return true;
}

}  // namespace velmora::host
