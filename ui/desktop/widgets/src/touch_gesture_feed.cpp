#include "velmora/ui/desktop/widgets/touch_gesture_feed.hpp"

#include <QPointingDevice>

#include "velmora/ui/models/session_ffi.hpp"

namespace velmora::ui::desktop::widgets {

namespace {
using platform::ui_engine::EnginePointerDevice;
using platform::ui_engine::EnginePointerPhase;
using platform::ui_engine::GestureDetails;

models::PointerKind kindOf(EnginePointerDevice device) {
  switch (device) {
    case EnginePointerDevice::mouse: return models::PointerKind::mouse;
    case EnginePointerDevice::touch: return models::PointerKind::touch;
    case EnginePointerDevice::trackpad: return models::PointerKind::trackpad;
    case EnginePointerDevice::stylus: return models::PointerKind::stylus;
    case EnginePointerDevice::unknown: break;
  }
  return models::PointerKind::unknown;
}

models::Offset offsetOf(QPointF p) { return models::Offset{p.x(), p.y()}; }

models::TouchDetails detailsOf(const GestureDetails& d) {
  models::TouchDetails out;
  out.kind = kindOf(d.device);
  out.local = offsetOf(d.local);
  out.global = offsetOf(d.global);
  out.delta = offsetOf(d.delta);
  return out;
}

EnginePointerDevice deviceOf(const QPointingDevice* device) {
  if (device == nullptr) return EnginePointerDevice::unknown;
  switch (device->type()) {
    case QInputDevice::DeviceType::TouchScreen: return EnginePointerDevice::touch;
    case QInputDevice::DeviceType::TouchPad: return EnginePointerDevice::trackpad;
    case QInputDevice::DeviceType::Stylus:
    case QInputDevice::DeviceType::Airbrush:
    case QInputDevice::DeviceType::Puck: return EnginePointerDevice::stylus;
    case QInputDevice::DeviceType::Mouse: return EnginePointerDevice::mouse;
    default: return EnginePointerDevice::unknown;
  }
}
}  // namespace

TouchGestureFeed::TouchGestureFeed(std::shared_ptr<models::FFI> session, bool isCamera)
    : region_(session, isCamera),
      fingers_(session->context().scheduler, region_),
      tap_(router_, session->context().scheduler),
      double_tap_(router_, session->context().scheduler),
      long_press_(router_, session->context().scheduler),
      hold_drag_(router_, session->context().scheduler),
      two_finger_tap_(router_, session->context().scheduler),
      scale_(router_, session->context().scheduler) {
  tap_.onTapDown = [this](const GestureDetails& d) { region_.onTapDown(detailsOf(d)); };
  tap_.onTapUp = [this](const GestureDetails& d) { region_.onTapUp(detailsOf(d)); };
  tap_.onTap = [] {};
  double_tap_.onDoubleTapDown = [this](const GestureDetails& d) { region_.onDoubleTapDown(detailsOf(d)); };
  double_tap_.onDoubleTap = [this] { region_.onDoubleTap(); };
  long_press_.onLongPressDown = [this](const GestureDetails& d) { region_.onLongPressDown(detailsOf(d)); };
  long_press_.onLongPressUp = [this] { region_.onLongPressUp(); };
  long_press_.onLongPress = [this] { region_.onLongPress(); };
  long_press_.onLongPressMoveUpdate = [this](const GestureDetails& d) {
    region_.onLongPressMoveUpdate(detailsOf(d));
  };
  hold_drag_.onHoldDragStart = [this](const GestureDetails& d) { region_.onHoldDragStart(detailsOf(d)); };
  hold_drag_.onHoldDragUpdate = [](const GestureDetails&) {};
  hold_drag_.onHoldDragEnd = [](const GestureDetails&) {};
  two_finger_tap_.onDoubleFingerTapDown = [this](const GestureDetails& d) {
    region_.onDoubleFingerTapDown(detailsOf(d));
  };
  two_finger_tap_.onDoubleFingerTap = [this](const GestureDetails& d) { region_.onDoubleFingerTap(detailsOf(d)); };
  scale_.onUpdate = [this](const platform::ui_engine::ScaleGestureRecognizer::Update& u) {
    models::MultiFingerRecognizer::Update update;
    update.pointerCount = u.pointerCount;
    update.kind = kindOf(u.device);
    update.focalPoint = offsetOf(u.focalPoint);
    update.localFocalPoint = offsetOf(u.localFocalPoint);
    update.focalPointDelta = offsetOf(u.focalPointDelta);
    update.scale = u.scale;
    fingers_.update(update);
  };
  scale_.onEnd = [this] { fingers_.end(models::Offset{}); };
  scale_.onRejected = [this] { fingers_.rejected(); };
}

TouchGestureFeed::~TouchGestureFeed() {
  // Timers stopped and pointers given up before anything of the region goes.
  scale_.dispose();
  two_finger_tap_.dispose();
  hold_drag_.dispose();
  long_press_.dispose();
  double_tap_.dispose();
  tap_.dispose();
}

bool TouchGestureFeed::touch(const QTouchEvent& event) {
  const QEvent::Type type = event.type();
  if (type != QEvent::TouchBegin && type != QEvent::TouchUpdate && type != QEvent::TouchEnd &&
      type != QEvent::TouchCancel) {
    return false;
  }
  const EnginePointerDevice device = deviceOf(event.pointingDevice());
  for (const QEventPoint& point : event.points()) {
    platform::ui_engine::GesturePointerEvent out;
    out.device = device;
    out.buttons = 1;
    out.local = point.position();
    out.global = point.globalPosition();
    if (type == QEvent::TouchCancel) {
      out.phase = EnginePointerPhase::cancel;
    } else {
      switch (point.state()) {
        case QEventPoint::State::Pressed: out.phase = EnginePointerPhase::down; break;
        case QEventPoint::State::Updated: out.phase = EnginePointerPhase::move; break;
        case QEventPoint::State::Released: out.phase = EnginePointerPhase::up; break;
        default: continue;  // a point standing still says nothing new
      }
    }
    if (out.phase == EnginePointerPhase::down) {
      pointers_[point.id()] = next_pointer_++;
    }
    auto number = pointers_.find(point.id());
    if (number == pointers_.end()) continue;  // a point whose press this view never saw
    out.pointer = number->second;
    if (out.phase == EnginePointerPhase::up || out.phase == EnginePointerPhase::cancel) pointers_.erase(number);
    router_.dispatch(out);
  }
  return true;
}

bool TouchGestureFeed::tablet(const QTabletEvent& event) {
  platform::ui_engine::GesturePointerEvent out;
  switch (event.type()) {
    case QEvent::TabletPress:
      // Another button of a pen already down changes nothing: the gesture has its pointer.
      if (pen_) return true;
      out.phase = EnginePointerPhase::down;
      pen_ = next_pointer_++;
      break;
    case QEvent::TabletMove:
      if (!pen_) return false;
      out.phase = EnginePointerPhase::move;
      break;
    case QEvent::TabletRelease:
      if (!pen_) return false;
      // The pen lifts when its last button goes (the tip, or a barrel button held on after it).
      if (event.buttons() != Qt::NoButton) return true;
      out.phase = EnginePointerPhase::up;
      break;
    default: return false;
  }
  // A pen's eraser end is a pen all the same.
  const EnginePointerDevice device = deviceOf(event.pointingDevice());
  out.device = device == EnginePointerDevice::unknown ? EnginePointerDevice::stylus : device;
  out.buttons = 1;
  out.local = event.position();
  out.global = event.globalPosition();
  out.pointer = *pen_;
  if (out.phase == EnginePointerPhase::up) pen_.reset();
  router_.dispatch(out);
  return true;
}

}  // namespace velmora::ui::desktop::widgets
